/*
 * Sends one UDP request to a local port and reads either a single datagram or a run of datagrams
 * ending in "over", joined with newlines before stripping.
 */
#include "transport/exchange.hpp"

#include <string>
#include <string_view>

#include "common/text.hpp"
#include "transport/udp.hpp"

namespace toolkit {

ReplyForm reply_mode(const py::handle& flag) {
    int equal = PyObject_RichCompareBool(flag.ptr(), py::int_(0).ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal ? ReplyForm::Single : ReplyForm::Listed;
}

py::str exchange(std::uint16_t port, const py::handle& msg, ReplyForm reply) {
    return exchange(port, utf8_view(msg), reply);
}

py::str exchange(std::uint16_t port, std::string_view request, ReplyForm reply) {
    UdpSocket socket;
    socket.connect(port);
    socket.send(request);

    char buffer[kDatagramBuffer];
    if (reply == ReplyForm::Single) return decode_utf8_stripped(socket.receive(buffer), '\n');

    std::string joined;
    for (;;) {
        std::string_view datagram = socket.receive(buffer);
        // Each datagram is decoded only to validate it, so one that splits a multi-byte character
        // fails even if the joined text would be valid.
        decode_utf8(datagram);  // each datagram must be valid UTF-8 by itself
        // The "over" datagram is kept in the result: "a" then "over" gives "a\nover".
        joined.append(datagram).push_back('\n');
        if (datagram == "over") break;
    }
    return decode_utf8_stripped(joined, '\n');
}

py::list reply_lines(const py::handle& text) { return Utf8Text(utf8_view(text)).lines(); }

}  // namespace toolkit
