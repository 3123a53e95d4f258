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
    m.doc() =
        "Vendor web login and status; market-information tables of the vendor over HTTPS. "
        "Every argument is text.";
    toolkit::form_post_init();
    // The credentials start as empty text; they live in the module's dictionary, which both
    // functions below receive as g.
    m.attr("_email") = "";
    m.attr("_passwd") = "";

    // This is the module's own dictionary, not a copy; each lambda captures it by value, which
    // holds a reference to the same dictionary, so _email and _passwd are read as they are at each
    // call.
    py::dict g = m.attr("__dict__");
    login::def_login(m);
    // GetStatus takes no Python arguments; the reading mode is fixed here.
    def_function(
        m, "GetStatus", [g]() { return login::get_status(g, login::StatusReading::BareOne); },
        "Returns \"1\" when Tavrin reports a login, else the kept web login's result (\"1\" "
        "or the service's message), or \"-1\" after printing \"請先登入或開啟Tavrin\" when "
        "no web login is kept.");
    def_function(
        m, "FetchMarketInfo",
        [g](py::object table, py::object arg1, py::object arg2, py::object arg3) {
            // The four values pass on as Python objects; arg2 and arg3 arrive as empty text when
            // the caller leaves them out.
            return toolkit::market_info::fetch_market_info(g, table, arg1, arg2, arg3);
        },
        "Downloads a market-information table; returns its rows (each a list of text "
        "fields), or \"0\" when not logged in.\n\n"
        "table: the table's name in the service, e.g. \"institutional\".\n"
        "arg1, arg2, arg3: the table's arguments (a date, a product, ...), sent unchanged; "
        "arg2 and arg3 default to empty.",
        "table"_a, "arg1"_a, "arg2"_a = "", "arg3"_a = "");
}
