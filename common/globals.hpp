// Module globals read at the call, so that a script that assigns or deletes
// one changes what the next call does.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit {

namespace py = pybind11;

// The module global `name` in `globals`, read now; NameError ("name '...' is
// not defined") when the script deleted it.
py::object module_global(const py::dict& globals, const char* name);

}  // namespace toolkit
