// The simulator's quote topics: three table names stand for the
// simulator's own topics, every other value passes unchanged.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::quote {

namespace py = pybind11;

// "match" -> "I020", "commission" -> "I030", "updn5" -> "I080" (exact,
// case-sensitive equality); anything else is returned as it is.
py::object simulator_topic(const py::object& table);

}  // namespace toolkit::quote
