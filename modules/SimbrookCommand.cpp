// The module SimbrookCommand: the class SimbrookCommand, the simulator's
// command client.
#include <pybind11/pybind11.h>

#include "command/simbrook_command.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace sc = toolkit::simbrook_command;

PYBIND11_MODULE(SimbrookCommand, m) {
    m.attr("socket") = py::module_::import("socket");
    m.attr("subprocess") = py::module_::import("subprocess");

    toolkit::ClassBuilder(m, "SimbrookCommand")
        .def("__init__", &sc::init, "self"_a)
        .def("__SendMsg", &sc::send_msg, "self"_a, "msg"_a, "flag"_a)
        .def("__IsMatchType", &sc::is_match_type, "self"_a, "ot"_a, "tt"_a)
        .def("Test_Order", &sc::order, "self"_a, "broker"_a, "prodid"_a, "bs"_a, "price"_a,
             "qty"_a, "timetype"_a, "ordertype"_a, "daytrade"_a = "0")
        .def("Test_Delete", &sc::delete_order, "self"_a, "broker"_a, "orderid"_a)
        .def("Test_MayDay", &sc::may_day, "self"_a, "broker"_a, "orderid"_a)
        .def("Test_CancelALL", &sc::cancel_all, "self"_a, "broker"_a, "orderid"_a)
        .def("Test_GetAccount", &sc::get_account, "self"_a, "broker"_a, "orderid"_a)
        .def("Test_FutureRights", &sc::future_rights, "self"_a, "broker"_a)
        .def("Test_GetInStock", &sc::get_in_stock, "self"_a, "broker"_a)
        .def("Test_GetUnfinished", &sc::get_unfinished, "self"_a, "broker"_a, "orderid"_a)
        .def("Test_MatchAccount", &sc::match_account, "self"_a, "broker"_a, "orderid"_a)
        .def("Test_AddQuote", &sc::add_quote, "self"_a, "broker"_a, "orderid"_a)
        .build();
}
