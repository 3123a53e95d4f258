// The module FetchMarketInfo: its own vendor web login and login-status
// check, and the vendor's market-information tables.
#include <pybind11/pybind11.h>

#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "transport/form_post.hpp"
#include "vendordata/market_info.hpp"
#include "vendordata/vendor_login.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace login = toolkit::vendor_login;
using toolkit::def_function;

TOOLKIT_MODULE(FetchMarketInfo, m) {
    m.doc() = "Vendor web login and status; market-information tables of the vendor over HTTPS.";
    toolkit::form_post_init();
    m.attr("_email") = "";
    m.attr("_passwd") = "";

    py::dict g = m.attr("__dict__");
    def_function(
        m, "Login",
        [g](py::object email, py::object passwd) { return login::login(g, email, passwd); },
        "Logs in to the vendor web service and keeps the login; returns its status text.",
        "email"_a, "passwd"_a);
    def_function(
        m, "GetStatus", [g]() { return login::get_status(g, login::StatusReading::BareOne); },
        "Returns \"1\" when Tavrin reports a login, else \"-1\" or the kept web login's result.");
    def_function(
        m, "FetchMarketInfo",
        [g](py::object table, py::object arg1, py::object arg2, py::object arg3) {
            return toolkit::market_info::fetch_market_info(g, table, arg1, arg2, arg3);
        },
        "Downloads a market-information table; returns its rows of fields, or \"0\".",
        "table"_a, "arg1"_a, "arg2"_a = "", "arg3"_a = "");
}
