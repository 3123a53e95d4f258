// The simulator quote client: the methods of the class `SimbrookQuote`,
// which read the quotes that the simulator publishes on port 7788.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::simbrook_quote {

namespace py = pybind11;

constexpr int kPort = 7788;

void init(const py::object& self);
py::object receive_mq(const py::object& self);
py::object describe(const py::object& self, const py::object& broker, const py::object& table,
                    const py::object& prod);
void end_describe(const py::object& self);
py::object describe_last(const py::object& self, const py::object& broker,
                         const py::object& table, const py::object& prod);

}  // namespace toolkit::simbrook_quote
