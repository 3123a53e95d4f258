// The live phase of a TavQuote subscription (`ReceiveMQ`): a SUB socket on
// the object's `port` with its `table` as topic, a watcher, and the rows of
// the products in `prod_list`.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::quote {

namespace py = pybind11;

// The generator of the live phase of `self`; nothing runs before its first row.
py::object live_rows(const py::object& self);

}  // namespace toolkit::quote
