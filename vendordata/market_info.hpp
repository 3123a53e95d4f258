// Market-information tables from the vendor web service, for a module whose
// globals hold its login and its `GetStatus`.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace toolkit::market_info {

namespace py = pybind11;

// FetchMarketInfo: the reply as a list of rows, each a list of its
// comma-separated fields; "0" without a login, sending nothing.
py::object fetch_market_info(const py::dict& globals, const py::object& table,
                             const py::object& arg1, const py::object& arg2,
                             const py::object& arg3);

// The rows of a reply body, `body.decode().strip("\n").split("\n")` with
// each line split at ",".
py::list read_rows(std::string_view body);

}  // namespace toolkit::market_info
