// A TavQuote subscription (`Describe`): the last quote of each product,
// then the live phase while the subscription is still wanted.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::quote {

namespace py = pybind11;

// The generator of a subscription of `self`; nothing is looked up, set or
// sent before its first row. `module_globals` holds `broker_port`.
py::object subscription_rows(const py::object& self, const py::object& module_globals,
                             const py::object& broker, const py::object& table,
                             const py::object& prod);

}  // namespace toolkit::quote
