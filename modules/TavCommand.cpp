// The module TavCommand: the class TavCommand, the live command client.
#include <pybind11/pybind11.h>

#include "command/tav_command.hpp"
#include "common/module.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace tc = toolkit::tav_command;

TOOLKIT_MODULE(TavCommand, m) {
    m.doc() = "Orders, cancels and account queries to the trading application Tavrin (UDP 5656).";
    m.attr("socket") = py::module_::import("socket");
    m.attr("subprocess") = py::module_::import("subprocess");

    py::object globals = m.attr("__dict__");
    toolkit::ClassBuilder(m, "TavCommand",
                          "The live command client: each method sends one command to Tavrin.")
        .def("__init__", [globals](py::object self) { tc::init(self, globals); },
             "Checks that Tavrin runs; if not, prints a message and exits with status -1.",
             "self"_a)
        .def("__SendMsg", &tc::send_msg, "self"_a, "msg"_a, "flag"_a)
        .def("__IsMatchType", &tc::is_match_type, "self"_a, "ot"_a, "tt"_a)
        .def("Order", &tc::order,
             "Sends an order; returns the reply text, or the order-type rule's text unsent.",
             "self"_a, "broker"_a, "prodid"_a, "bs"_a, "price"_a, "qty"_a, "timetype"_a,
             "ordertype"_a, "daytrade"_a = "0", "anc"_a = "")
        .def("Delete", &tc::delete_order, "Cancels an order; returns the reply text.", "self"_a,
             "broker"_a, "orderid"_a)
        .def("GetAccount", &tc::get_account,
             "Returns the account lines before \"over\" of the order id (\"All\": every one).",
             "self"_a, "broker"_a, "orderid"_a)
        .def("MatchAccount", &tc::match_account,
             "Returns the account lines of filled orders of the order id (\"All\": every one).",
             "self"_a, "broker"_a, "orderid"_a)
        .def("GetUnfinished", &tc::get_unfinished,
             "Returns the account lines of open orders of the order id (\"All\": every one).",
             "self"_a, "broker"_a, "orderid"_a)
        .def("GetInStock", &tc::get_in_stock,
             "Returns the position lines, of one product if prodid is given.", "self"_a,
             "broker"_a, "prodid"_a = "")
        .def("FutureRights", &tc::future_rights,
             "Returns the reply text of the equity query of a futures account.", "self"_a,
             "broker"_a)
        .def("AddQuote", &tc::add_quote,
             "Adds the symbols to Tavrin's quotes (or replaces them); returns None.", "self"_a,
             "broker"_a, "symbols"_a, "append"_a = false)
        .build();
}
