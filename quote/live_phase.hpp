// The live phase of a TavQuote subscription (`ReceiveMQ`): a SUB socket on
// the object's `port` with its `table` as topic, a watcher, and the rows of
// the products in `prod_list`.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "common/steps.hpp"

namespace toolkit::quote {

namespace py = pybind11;

// The generator of the live phase of `self`; nothing runs before its first row.
py::object live_rows(const py::object& self);

// The native steps behind that generator. A subscription whose `ReceiveMQ`
// is the class's own runs them directly (wrap_steps), one generator layer
// fewer on every row.
std::unique_ptr<Steps> live_steps(const py::object& self);

// Records the class's own `ReceiveMQ` (the function stored on the class) and
// tells whether a bound `ReceiveMQ` of an object is still it.
void remember_receive_mq(const py::handle& class_function);
bool is_own_receive_mq(const py::handle& bound);

}  // namespace toolkit::quote
