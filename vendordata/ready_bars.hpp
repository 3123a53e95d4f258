// Ready-made bars of the vendor web service (`_GetTAKBar`): one reply line
// per bar, returned column by column as a dictionary of NumPy arrays.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace toolkit::ready_bars {

namespace py = pybind11;

// _GetTAKBar(...): "0" without a login, "-1" when the service has no bars,
// else {"time", "product", "open", "high", "low", "close", "volume",
// "amount"} as arrays built with the module's `np`.
py::object get_ta_kbar(const py::dict& globals, const py::object& sdate, const py::object& edate,
                       const py::object& product, const py::object& kind, const py::object& dn,
                       const py::object& cycle);

// The bar dictionary of a reply body, built with `np` of `globals`; "-1"
// when the service has no bars.
py::object read_bars(const py::dict& globals, std::string_view body);

}  // namespace toolkit::ready_bars
