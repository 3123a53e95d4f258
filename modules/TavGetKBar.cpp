// The module TavGetKBar: the vendor web login, the login-status query and the
// vendor's K-bar and indicator downloads.
#include <pybind11/pybind11.h>

#include "common/module.hpp"
#include "vendordata/form_post.hpp"
#include "vendordata/kbar_data.hpp"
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
    kd::register_types(m);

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
    // _GetTAKBar, GetTAKBar, _CreateData and _DownloadTick (ready-made bars and
    // the minute-data cache) are registered here next, over the same globals.
}
