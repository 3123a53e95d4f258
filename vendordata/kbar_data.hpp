// K-bars and indicator series from the vendor web service, for a module whose
// globals hold its login and its `GetStatus`.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::kbar_data {

namespace py = pybind11;

// GetKBar: the reply lines, or "0" without a login.
py::object get_kbar(const py::dict& globals, const py::object& numbers, const py::object& product,
                    const py::object& type, const py::object& day_night, const py::object& ktype);

// GetIndicator: a generator that does nothing until its first item.
py::object get_indicator(const py::dict& globals, const py::object& numbers,
                         const py::object& product, const py::object& type,
                         const py::object& day_night, const py::object& ktype,
                         const py::object& spar, const py::object& par1, const py::object& par2,
                         const py::object& par3);

}  // namespace toolkit::kbar_data
