// The module TavGetKBar: the vendor web login, the login-status query, the
// vendor's K-bar, indicator and ready-made bar downloads, and the minute-data
// cache that the outside bar builder `kbar` reads.
#include <pybind11/pybind11.h>

#include "common/module.hpp"
#include "vendordata/archive.hpp"
#include "vendordata/form_post.hpp"
#include "vendordata/kbar_data.hpp"
#include "vendordata/minute_cache.hpp"
#include "vendordata/ready_bars.hpp"
#include "vendordata/vendor_login.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace login = toolkit::vendor_login;
namespace kd = toolkit::kbar_data;

TOOLKIT_MODULE(TavGetKBar, m) {
    toolkit::form_post_init();
    m.attr("np") = py::module_::import("numpy");
    m.attr("kbar") = py::module_::import("velmora.Tavrin.kbar");
    m.attr("_email") = "";
    m.attr("_passwd") = "";

    py::dict g = m.attr("__dict__");
    m.def("Login", [g](py::object email, py::object passwd) { return login::login(g, email, passwd); },
          "email"_a, "passwd"_a);
    m.def("GetStatus", [g]() { return login::get_status(g); });
    m.def("GetKBar",
          [g](py::object numbers, py::object product, py::object type, py::object day_night,
              py::object ktype) {
              return kd::get_kbar(g, numbers, product, type, day_night, ktype);
          },
          "numbers"_a, "product"_a, "type"_a, "day_night"_a, "ktype"_a = "D");
    m.def("GetIndicator",
          [g](py::object numbers, py::object product, py::object type, py::object day_night,
              py::object ktype, py::object spar, py::object par1, py::object par2,
              py::object par3) {
              return kd::get_indicator(g, numbers, product, type, day_night, ktype, spar, par1,
                                       par2, par3);
          },
          "numbers"_a, "product"_a, "type"_a, "day_night"_a, "ktype"_a = "D", "spar"_a = "",
          "par1"_a = "", "par2"_a = "", "par3"_a = "");
    m.def("_GetTAKBar",
          [g](py::object sdate, py::object edate, py::object product, py::object kind,
              py::object dn, py::object cycle) {
              return toolkit::ready_bars::get_ta_kbar(g, sdate, edate, product, kind, dn, cycle);
          },
          "sdate"_a, "edate"_a, "product"_a, "kind"_a, "dn"_a, "cycle"_a);
    m.def("GetTAKBar",
          [g](py::object sdate, py::object edate, py::object product, py::object kind,
              py::object dn, py::object cycle) {
              return toolkit::minute_cache::get_ta_kbar(g, sdate, edate, product, kind, dn,
                                                        cycle);
          },
          "sdate"_a, "edate"_a, "product"_a, "kind"_a, "dn"_a, "cycle"_a);
    m.def("_CreateData",
          [](py::object path, py::object fname) { toolkit::archive::create_data(path, fname); },
          "path"_a, "fname"_a);
    m.def("_DownloadTick",
          [g](py::object kind) { return toolkit::minute_cache::download_tick(g, kind); },
          "kind"_a);
}
