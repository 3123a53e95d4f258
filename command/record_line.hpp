// Record lines of a command reply: comma-separated fields whose first field
// is the order id.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit {

namespace py = pybind11;

// True when `orderid` is "All" or equals the line's first comma-separated
// field (the whole line when it holds no comma). Exact, case-sensitive.
bool matches_order(const py::handle& line, const py::handle& orderid);

}  // namespace toolkit
