// The command exchange: one request datagram to a local application and its
// reply, either one datagram (single reply) or datagrams up to one whose
// whole text is "over" (listed reply).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

namespace toolkit {

namespace py = pybind11;

enum class ReplyForm { Single, Listed };

// Sends `msg` (a str) as one UTF-8 datagram to 127.0.0.1:port on a fresh
// connected socket and returns the reply text with "\n" removed from both
// ends. Socket and decoding errors reach the caller.
py::str exchange(std::uint16_t port, const py::handle& msg, ReplyForm reply);
// The same for a request already encoded as UTF-8.
py::str exchange(std::uint16_t port, std::string_view request, ReplyForm reply);

// The reply mode of `flag`: single when `flag == 0` by the interpreter's
// value equality (0, False, 0.0), listed otherwise ("0", None, 1, True).
ReplyForm reply_mode(const py::handle& flag);

// `text.strip("\n").split("\n")`: the lines of a reply (a str).
py::list reply_lines(const py::handle& text);

}  // namespace toolkit
