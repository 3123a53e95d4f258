// The last-quote request: one datagram to the application's last-quote port
// on 127.0.0.1, sent without connecting, and its one reply.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::quote {

namespace py = pybind11;

// Sends `key` (str) as one UTF-8 datagram to 127.0.0.1:`port` from a fresh
// unconnected socket, reads one reply of up to 4096 bytes without a
// time-out, closes the socket and returns the reply decoded as UTF-8,
// untouched. A refused port fails with ConnectionRefusedError.
py::str last_quote(const py::handle& port, const py::handle& key);

}  // namespace toolkit::quote
