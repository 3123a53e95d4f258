/*
 * Wraps one IPv4 datagram socket on 127.0.0.1. The constructor sets a receive time-out of one
 * slice, so receive() blocks in short slices with the interpreter lock released and checks for
 * signals between them. The send paths retry an interrupted send only after checking signals, so
 * Ctrl-C can end the call.
 */
#include "transport/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/time.h>

#include <cerrno>

#include "common/errors.hpp"
#include "common/wait.hpp"

namespace toolkit {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

UdpSocket::UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_.get() < 0) raise_os_error(errno);
    // A receive blocks one slice at a time (see receive()): a receive time-out
    // costs one system call per socket, where waiting in poll() first would
    // cost one per datagram.
    timeval slice{0, kSliceMs * 1000};
    // With this time-out, recv() returns EAGAIN after kSliceMs, which is what lets receive() check
    // for signals between slices.
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
        raise_os_error(errno);
    }
}

void UdpSocket::connect(std::uint16_t port) {
    sockaddr_in address = loopback(port);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        raise_os_error(errno);
    }
}

void UdpSocket::send(std::string_view data) {
    while (::send(fd_.get(), data.data(), data.size(), 0) < 0) {
        if (errno != EINTR) raise_os_error(errno);
        check_signals();
    }
}

void UdpSocket::send_to(std::uint16_t port, std::string_view data) {
    sockaddr_in address = loopback(port);
    while (::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) < 0) {
        if (errno != EINTR) raise_os_error(errno);
        check_signals();
    }
}

void UdpSocket::report_errors() {
    int on = 1;
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) raise_os_error(errno);
}

std::string_view UdpSocket::receive(char (&buffer)[kDatagramBuffer]) {
    for (;;) {
        int error = 0;
        // errno is copied inside the lambda, before the lock is taken back, since retaking it may
        // change errno.
        ssize_t n = without_lock([&] {
            ssize_t got = ::recv(fd_.get(), buffer, kDatagramBuffer, 0);
            error = errno;
            return got;
        });
        // A zero-length datagram gives an empty view, not an end of stream.
        if (n >= 0) return {buffer, static_cast<std::size_t>(n)};
        // EAGAIN or EWOULDBLOCK only means the slice passed with no datagram, so the loop waits
        // again.
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) raise_os_error(error);
        check_signals();
    }
}

}  // namespace toolkit
