// The module SimbrookCommand: the class SimbrookCommand, the simulator's
// command client.
#include <pybind11/pybind11.h>

#include "command/simbrook_command.hpp"
#include "common/module.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace sc = toolkit::simbrook_command;

TOOLKIT_MODULE(SimbrookCommand, m) {
    m.doc() = "Orders, cancels and account queries to the simulator Simbrook (UDP 10005).";
    m.attr("socket") = py::module_::import("socket");
    m.attr("subprocess") = py::module_::import("subprocess");

    toolkit::ClassBuilder(m, "SimbrookCommand",
                          "The simulator's command client: each method sends one command.")
        .def("__init__", &sc::init,
             "Checks that Simbrook runs; raises subprocess.CalledProcessError if not.", "self"_a)
        .def("__SendMsg", &sc::send_msg, "self"_a, "msg"_a, "flag"_a)
        .def("__IsMatchType", &sc::is_match_type, "self"_a, "ot"_a, "tt"_a)
        .def("Test_Order", &sc::order,
             "Sends an order; returns the reply text, or the order-type rule's text unsent.",
             "self"_a, "broker"_a, "prodid"_a, "bs"_a, "price"_a, "qty"_a, "timetype"_a,
             "ordertype"_a, "daytrade"_a = "0")
        .def("Test_Delete", &sc::delete_order, "Cancels an order; returns the reply text.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("Test_MayDay", &sc::may_day, "Sends MayDay for the order; returns the reply text.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("Test_CancelALL", &sc::cancel_all, "Sends CancelALL; returns the reply text.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("Test_GetAccount", &sc::get_account,
             "Returns the account lines of the order id (\"All\": every one).", "self"_a,
             "broker"_a, "orderid"_a)
        .def("Test_FutureRights", &sc::future_rights,
             "Returns the reply text of the equity query.", "self"_a, "broker"_a)
        .def("Test_GetInStock", &sc::get_in_stock, "Returns the open-interest reply lines.",
             "self"_a, "broker"_a)
        .def("Test_GetUnfinished", &sc::get_unfinished,
             "Returns the reply lines of the open-order query.", "self"_a, "broker"_a,
             "orderid"_a)
        .def("Test_MatchAccount", &sc::match_account,
             "Returns the reply lines of the filled-order query.", "self"_a, "broker"_a,
             "orderid"_a)
        .def("Test_AddQuote", &sc::add_quote,
             "Asks Simbrook to quote the symbols given as orderid; returns the reply lines.",
             "self"_a, "broker"_a, "orderid"_a)
        .build();
}
