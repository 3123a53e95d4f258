// The live quote client: the methods of the class `TavQuote`, which read
// the quotes that the trading application publishes on the local machine.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::tav_quote {

namespace py = pybind11;

// `module_globals` is the module's namespace: where `exit` is looked up
// first by the check and where `broker_port` is read at each call.
void init(const py::object& self, const py::object& module_globals);
void check_leaving(const py::object& self, const py::object& context);
py::object receive_mq(const py::object& self);
py::str get_last(const py::object& self, const py::object& port, const py::object& key);
py::object describe(const py::object& self, const py::object& module_globals,
                    const py::object& broker, const py::object& table, const py::object& prod);
py::object subscribe(const py::object& self, const py::object& broker, const py::object& table,
                     const py::object& prod);
void end_describe(const py::object& self);
py::object describe_last(const py::object& self, const py::object& module_globals,
                         const py::object& broker, const py::object& table,
                         const py::object& prod);
py::object subscribe_last(const py::object& self, const py::object& broker,
                          const py::object& table, const py::object& prod);

}  // namespace toolkit::tav_quote
