// An IPv4 datagram socket on the loopback address, owned by one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/fd.hpp"

namespace toolkit {

constexpr std::size_t kDatagramBuffer = 4096;

class UdpSocket {
public:
    UdpSocket();  // raises the OSError of socket()

    // Fixes the peer to 127.0.0.1:port.
    void connect(std::uint16_t port);
    // Sends one datagram to the connected peer.
    void send(std::string_view data);
    // Sends one datagram to 127.0.0.1:port without connecting.
    void send_to(std::uint16_t port, std::string_view data);
    // Asks the system to report errors (a refused port) on this socket even
    // when it is not connected.
    void report_errors();
    // Waits without limit (lock released, Ctrl-C honoured) for one datagram
    // and reads it into `buffer`; returns the bytes read.
    std::string_view receive(char (&buffer)[kDatagramBuffer]);
    // Releases the socket; safe to call twice.
    void close() { fd_.close(); }

private:
    Fd fd_;
};

}  // namespace toolkit
