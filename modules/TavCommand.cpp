// The module TavCommand: the class TavCommand, the live command client.
#include <pybind11/pybind11.h>

#include "command/tav_command.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace tc = toolkit::tav_command;

PYBIND11_MODULE(TavCommand, m) {
    m.attr("socket") = py::module_::import("socket");
    m.attr("subprocess") = py::module_::import("subprocess");

    py::object globals = m.attr("__dict__");
    toolkit::ClassBuilder(m, "TavCommand")
        .def("__init__", [globals](py::object self) { tc::init(self, globals); }, "self"_a)
        .def("__SendMsg", &tc::send_msg, "self"_a, "msg"_a, "flag"_a)
        .def("__IsMatchType", &tc::is_match_type, "self"_a, "ot"_a, "tt"_a)
        .def("Order", &tc::order, "self"_a, "broker"_a, "prodid"_a, "bs"_a, "price"_a, "qty"_a,
             "timetype"_a, "ordertype"_a, "daytrade"_a = "0", "anc"_a = "")
        .def("Delete", &tc::delete_order, "self"_a, "broker"_a, "orderid"_a)
        .def("GetAccount", &tc::get_account, "self"_a, "broker"_a, "orderid"_a)
        .def("MatchAccount", &tc::match_account, "self"_a, "broker"_a, "orderid"_a)
        .def("GetUnfinished", &tc::get_unfinished, "self"_a, "broker"_a, "orderid"_a)
        .def("GetInStock", &tc::get_in_stock, "self"_a, "broker"_a, "prodid"_a = "")
        .def("FutureRights", &tc::future_rights, "self"_a, "broker"_a)
        .def("AddQuote", &tc::add_quote, "self"_a, "broker"_a, "symbols"_a, "append"_a = false)
        .build();
}
