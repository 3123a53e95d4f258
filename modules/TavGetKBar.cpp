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

// Sets up the module m: form posting, numpy and the kbar module, the empty _email and _passwd,
// then each function. Each lambda that needs the module dict captures g, so the vendordata code
// receives that dict on every call.
TOOLKIT_MODULE(TavGetKBar, m) {
    m.doc() =
        "Vendor web login and status; K-bars, indicators and ready-made bars over HTTPS; the "
        "minute-data cache that kbar (velmora.Tavrin.kbar, imported with the module) reads. "
        "Every argument is text; the data functions answer \"0\" when not logged in.";
    // Runs before any function below is defined, so it has already run by the time any of them can
    // be called.
    toolkit::form_post_init();
    m.attr("np") = py::module_::import("numpy");
    // Importing the kbar module here makes the module fail to load when kbar is missing. Once
    // loaded, kbar is reachable as a module attribute.
    m.attr("kbar") = py::module_::import("velmora.Tavrin.kbar");
    // Both start as empty str; as module attributes they live in g, which the login and data
    // functions receive.
    m.attr("_email") = "";
    m.attr("_passwd") = "";

    // The module's __dict__ already is a dict, so py::dict holds it without copying. Values set on
    // the module after import, such as _email or _passwd, are therefore seen by every lambda
    // below.
    py::dict g = m.attr("__dict__");
    login::def_login(m);
    // GetStatus takes no Python arguments; the lambda supplies g as the only input to get_status.
    def_function(
        m, "GetStatus", [g]() { return login::get_status(g); },
        "Returns \"1\" when logged in (Tavrin reports a login and its e-mail and password "
        "are kept, or the kept web login is accepted again), else the service's message, or "
        "\"-1\" after printing \"請先登入或開啟Tavrin\" (no login).");
    def_function(
        m, "GetKBar",
        [g](py::object numbers, py::object product, py::object type, py::object day_night,
            py::object ktype) {
            // All five arguments are passed on unchanged as Python objects. ktype's default is the
            // Python str "D".
            return kd::get_kbar(g, numbers, product, type, day_night, ktype);
        },
        "Downloads K-bars; returns the reply lines (a list of text, one bar a line), or \"0\" "
        "when not logged in.\n\n"
        "numbers: how many bars, e.g. \"5\". product: product code, e.g. \"TXF\".\n"
        "type, day_night: the service's codes for the kind of product and the session (day "
        "or night), e.g. \"F\" and \"0\", sent unchanged.\n"
        "ktype: \"D\" daily bars (the default) or \"M\" minute bars.",
        "numbers"_a, "product"_a, "type"_a, "day_night"_a, "ktype"_a = "D");
    // Shares GetKBar's first five parameters and defaults, and adds spar and par1 to par3, each
    // defaulting to "". A call naming only numbers, product, type and day_night therefore sends
    // ktype "D" and spar "".
    def_function(
        m, "GetIndicator",
        [g](py::object numbers, py::object product, py::object type, py::object day_night,
            py::object ktype, py::object spar, py::object par1, py::object par2,
            py::object par3) {
            return kd::get_indicator(g, numbers, product, type, day_night, ktype, spar, par1,
                                     par2, par3);
        },
        "Returns a generator of an indicator's series over the bars of GetKBar: one text of "
        "values (SMA, WMA, EMA, RSI), lists of text (KD, MACD, BBANDS), or \"0\" when not "
        "logged in.\n\n"
        "numbers, product, type, day_night, ktype: as for GetKBar.\n"
        "spar: the indicator's name, \"KD\", \"MACD\", \"BBANDS\", \"SMA\", \"WMA\", \"EMA\" "
        "or \"RSI\".\n"
        "par1, par2, par3: up to three parameters of the indicator (periods), e.g. \"5\"; "
        "default empty.",
        "numbers"_a, "product"_a, "type"_a, "day_night"_a, "ktype"_a = "D", "spar"_a = "",
        "par1"_a = "", "par2"_a = "", "par3"_a = "");
    // _GetTAKBar and GetTAKBar take the same six required parameters but call different code:
    // ready_bars for this one, minute_cache for the next. The leading underscore is only a naming
    // mark; the function is still callable as TavGetKBar._GetTAKBar.
    def_function(
        m, "_GetTAKBar",
        [g](py::object sdate, py::object edate, py::object product, py::object kind,
            py::object dn, py::object cycle) {
            return toolkit::ready_bars::get_ta_kbar(g, sdate, edate, product, kind, dn, cycle);
        },
        "Downloads ready-made bars; returns a dict of NumPy arrays (\"time\", \"product\", "
        "\"open\", \"high\", \"low\", \"close\", \"volume\", \"amount\"), \"-1\" when the "
        "service has none, or \"0\" when not logged in.\n\n"
        "sdate, edate: first and last day, \"YYYYMMDD\". product: product code.\n"
        "kind, dn: the kind of data and the session, in the service's codes. cycle: minutes "
        "per bar, e.g. \"60\".",
        "sdate"_a, "edate"_a, "product"_a, "kind"_a, "dn"_a, "cycle"_a);
    def_function(
        m, "GetTAKBar",
        [g](py::object sdate, py::object edate, py::object product, py::object kind,
            py::object dn, py::object cycle) {
            return toolkit::minute_cache::get_ta_kbar(g, sdate, edate, product, kind, dn, cycle);
        },
        "Refreshes the minute-data cache of the kind (as _DownloadTick), then returns what "
        "kbar.getTAKBar(sdate, edate, product, kind, dn, cycle) returns.\n\n"
        "sdate, edate: first and last day, \"YYYYMMDD\". product: product code.\n"
        "kind: the kind of minute data, e.g. \"future\". dn: the bar builder's session code, "
        "e.g. \"0\". cycle: minutes per bar, e.g. \"60\".",
        "sdate"_a, "edate"_a, "product"_a, "kind"_a, "dn"_a, "cycle"_a);
    // This lambda does not capture g: create_data receives only path and fname. The lambda returns
    // void, so Python gets None.
    def_function(
        m, "_CreateData",
        [](py::object path, py::object fname) { toolkit::tar::create_data(path, fname); },
        "Unpacks an archive of the minute-data cache, the archives nested in it too; returns "
        "None.\n\n"
        "path: the directory to unpack into. fname: the archive's file name inside path.",
        "path"_a, "fname"_a);
    // download_tick receives g like the data functions, and its result is returned as is, so per
    // the doc the Python value may be an int or the str "0".
    def_function(
        m, "_DownloadTick",
        [g](py::object kind) { return toolkit::minute_cache::download_tick(g, kind); },
        "Brings the kind's minute-data cache ($TMP/velmora) up to date; returns 1 (a new "
        "archive unpacked), 2 (nothing newer), -1 (the download failed), or \"0\" when not "
        "logged in.\n\n"
        "kind: the kind of minute data, e.g. \"future\".",
        "kind"_a);
}
