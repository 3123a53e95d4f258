// The broker-to-port table of the trading application's quote publishers.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::quote {

namespace py = pybind11;

// A fresh `broker_port` dictionary: the eleven broker names, in order.
py::dict make_broker_port();

// `broker_port[broker]`, the table looked up in `module_globals` at the
// call (NameError when it is gone; KeyError with the name for an unknown
// broker).
py::object broker_quote_port(const py::handle& module_globals, const py::handle& broker);

}  // namespace toolkit::quote
