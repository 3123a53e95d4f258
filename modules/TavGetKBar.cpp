// The module TavGetKBar: the vendor web login, the login-status query, the
// vendor's K-bar, indicator and ready-made bar downloads, and the minute-data
// cache that the outside bar builder `kbar` reads.
#include <pybind11/pybind11.h>

#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "transport/form_post.hpp"
#include "vendordata/archive.hpp"
#include "vendordata/kbar_data.hpp"
#include "vendordata/minute_cache.hpp"
#include "vendordata/ready_bars.hpp"
#include "vendordata/vendor_login.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace login = toolkit::vendor_login;
namespace kd = toolkit::kbar_data;
using toolkit::def_function;

TOOLKIT_MODULE(TavGetKBar, m) {
    m.doc() =
        "Vendor web login and status; K-bars, indicators and ready-made bars over HTTPS; the "
        "minute-data cache that kbar reads.";
    toolkit::form_post_init();
    m.attr("np") = py::module_::import("numpy");
    m.attr("kbar") = py::module_::import("velmora.Tavrin.kbar");
    m.attr("_email") = "";
    m.attr("_passwd") = "";

    py::dict g = m.attr("__dict__");
    login::def_login(m);
    def_function(
        m, "GetStatus", [g]() { return login::get_status(g); },
        "Returns \"1\" when logged in (Tavrin or the kept web login), else \"-1\" or why not.");
    def_function(
        m, "GetKBar",
        [g](py::object numbers, py::object product, py::object type, py::object day_night,
            py::object ktype) {
            return kd::get_kbar(g, numbers, product, type, day_night, ktype);
        },
        "Downloads K-bars; returns the reply lines, or \"0\" when not logged in.", "numbers"_a,
        "product"_a, "type"_a, "day_night"_a, "ktype"_a = "D");
    def_function(
        m, "GetIndicator",
        [g](py::object numbers, py::object product, py::object type, py::object day_night,
            py::object ktype, py::object spar, py::object par1, py::object par2,
            py::object par3) {
            return kd::get_indicator(g, numbers, product, type, day_night, ktype, spar, par1,
                                     par2, par3);
        },
        "Returns a generator of an indicator's series (\"0\" when not logged in).", "numbers"_a,
        "product"_a, "type"_a, "day_night"_a, "ktype"_a = "D", "spar"_a = "", "par1"_a = "",
        "par2"_a = "", "par3"_a = "");
    def_function(
        m, "_GetTAKBar",
        [g](py::object sdate, py::object edate, py::object product, py::object kind,
            py::object dn, py::object cycle) {
            return toolkit::ready_bars::get_ta_kbar(g, sdate, edate, product, kind, dn, cycle);
        },
        "Downloads ready-made bars; returns a dictionary of NumPy arrays, or \"0\".", "sdate"_a,
        "edate"_a, "product"_a, "kind"_a, "dn"_a, "cycle"_a);
    def_function(
        m, "GetTAKBar",
        [g](py::object sdate, py::object edate, py::object product, py::object kind,
            py::object dn, py::object cycle) {
            return toolkit::minute_cache::get_ta_kbar(g, sdate, edate, product, kind, dn, cycle);
        },
        "Refreshes the kind's minute-data cache; returns what kbar.getTAKBar returns.",
        "sdate"_a, "edate"_a, "product"_a, "kind"_a, "dn"_a, "cycle"_a);
    def_function(
        m, "_CreateData",
        [](py::object path, py::object fname) { toolkit::tar::create_data(path, fname); },
        "Unpacks the archive fname in the directory path, nested archives too; returns None.",
        "path"_a, "fname"_a);
    def_function(
        m, "_DownloadTick",
        [g](py::object kind) { return toolkit::minute_cache::download_tick(g, kind); },
        "Brings the kind's minute-data cache up to date; returns \"0\" when not logged in.",
        "kind"_a);
}
