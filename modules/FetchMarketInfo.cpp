// The module FetchMarketInfo: its own vendor web login and login-status
// check, and the vendor's market-information tables.
#include <pybind11/pybind11.h>

#include "common/module.hpp"
#include "vendordata/form_post.hpp"
#include "vendordata/market_info.hpp"
#include "vendordata/vendor_login.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace login = toolkit::vendor_login;

TOOLKIT_MODULE(FetchMarketInfo, m) {
    toolkit::form_post_init();
    m.attr("_email") = "";
    m.attr("_passwd") = "";

    py::dict g = m.attr("__dict__");
    m.def("Login", [g](py::object email, py::object passwd) { return login::login(g, email, passwd); },
          "email"_a, "passwd"_a);
    m.def("GetStatus", [g]() { return login::get_status(g, login::StatusReading::BareOne); });
    m.def("FetchMarketInfo",
          [g](py::object table, py::object arg1, py::object arg2, py::object arg3) {
              return toolkit::market_info::fetch_market_info(g, table, arg1, arg2, arg3);
          },
          "table"_a, "arg1"_a, "arg2"_a = "", "arg3"_a = "");
}
