// The live rows of a SimbrookQuote object (`ReceiveMQ`): a SUB socket on
// the object's `port` with its `table` as topic. The first step's failures
// reach the script; a message that cannot be received or read is dropped
// and receiving goes on; the flag is tested before every receive.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::quote {

namespace py = pybind11;

// The generator of live rows of `self`; nothing runs before its first row.
py::object simulator_rows(const py::object& self);

}  // namespace toolkit::quote
