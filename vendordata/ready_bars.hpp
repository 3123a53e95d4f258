// Ready-made bars of the vendor web service (`_GetTAKBar`): one reply line
// per bar, returned column by column as a dictionary of NumPy arrays.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::ready_bars {

namespace py = pybind11;

// _GetTAKBar(...): "0" without a login, "-1" when the service has no bars,
// else {"time", "product", "open", "high", "low", "close", "volume",
// "amount"} as arrays built with the module's `np`.
py::object get_ta_kbar(const py::dict& globals, const py::object& sdate, const py::object& edate,
                       const py::object& product, const py::object& kind, const py::object& dn,
                       const py::object& cycle);

}  // namespace toolkit::ready_bars
