// The module TavCommand: the class TavCommand, the live command client.
#include <pybind11/pybind11.h>

#include <string>

#include "command/tav_command.hpp"
#include "command/client_docs.hpp"
#include "common/module.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace docs = toolkit::client_docs;
namespace tc = toolkit::tav_command;

// Builds the module m: its doc string, the socket and subprocess attributes, then the class
// TavCommand. The module's own dict is captured for __init__, so tc::init receives it along with
// self.
TOOLKIT_MODULE(TavCommand, m) {
    m.doc() =
        "Orders, cancels and account queries to the trading application Tavrin (UDP "
        "127.0.0.1:5656), through the class TavCommand. Every argument is text except "
        "AddQuote's append.";
    // A failed import throws error_already_set, so TavCommand fails to load instead of loading
    // without socket or subprocess.
    m.attr("socket") = py::module_::import("socket");
    m.attr("subprocess") = py::module_::import("subprocess");

    // This is a new reference to m's own __dict__, the live dict and not a copy. The lambda below
    // keeps it alive and sees any later change to the module's attributes.
    py::object globals = m.attr("__dict__");
    // __init__ is a lambda because tc::init takes the module globals as a second argument that
    // Python callers never pass; it captures globals by value, one shared reference. Order has two
    // defaults, daytrade "0" and anc "", and GetInStock defaults prodid to "". AddQuote's append
    // defaults to the C++ bool false, which pybind11 turns into Python False, the one default that
    // is not text. Order's doc is built as in SimbrookCommand, with "Under the rule, " placed
    // before kOrderRule; the temporary string lasts to the end of the chain, past the .def call.
    toolkit::ClassBuilder(
        m, "TavCommand",
        "The live command client: each method sends one command to Tavrin and returns its "
        "reply.\n\n"
        "broker, the first argument of every method, names the brokerage connection inside "
        "Tavrin (text, e.g. \"Capital_Future\"). Every argument is text (numbers too, e.g. "
        "\"17000\"), except AddQuote's append.")
        .def("__init__", [globals](py::object self) { tc::init(self, globals); },
             "Checks that Tavrin runs; if not, prints \"Tavrin尚未開啟\" and raises "
             "SystemExit with status -1.",
             "self"_a)
        .def("__SendMsg", &tc::send_msg, docs::send_msg("Tavrin").c_str(), "self"_a, "msg"_a,
             "flag"_a)
        .def("__IsMatchType", &tc::is_match_type, docs::kIsMatchType, "self"_a, "ot"_a,
             "tt"_a)
        .def("Order", &tc::order,
             (std::string("Sends an order; returns Tavrin's reply text.\n\n"
                          "broker: broker name; under the order-type rule when it contains "
                          "\"Future\" or is \"Simulator\".\n"
                          "prodid: product code, e.g. \"TXF\".\n"
                          "bs: side, \"B\" buy or \"S\" sell.\n") +
              docs::kOrderFields +
              "daytrade: day-trade flag, default \"0\".\n"
              "anc: one more order field, sent last, default empty.\n"
              "Under the rule, " + docs::kOrderRule)
                 .c_str(),
             "self"_a, "broker"_a, "prodid"_a, "bs"_a, "price"_a, "qty"_a, "timetype"_a,
             "ordertype"_a, "daytrade"_a = "0", "anc"_a = "")
        .def("Delete", &tc::delete_order,
             "Cancels an order; returns Tavrin's reply text.\n\n"
             "broker: broker name. orderid: the order's id, as Order returned it.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("GetAccount", &tc::get_account,
             "Returns the account's record lines (a list of text), those before the line "
             "\"over\".\n\n"
             "broker: broker name. orderid: an order id, keeping the lines whose first "
             "field is that id; \"All\" keeps every line.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("MatchAccount", &tc::match_account,
             "Returns the fill lines (those containing \"成交\") as a list of text.\n\n"
             "broker: broker name. orderid: an order id, keeping the lines whose first "
             "field is that id; \"All\" keeps every fill line.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("GetUnfinished", &tc::get_unfinished,
             "Returns the working-order lines (those containing \"委託\") as a list of "
             "text.\n\n"
             "broker: broker name. orderid: an order id, keeping the lines whose first "
             "field is that id; \"All\" keeps every such line.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("GetInStock", &tc::get_in_stock,
             "Returns the position lines (a list of text), all those before the line "
             "\"over\".\n\n"
             "broker: broker name. prodid: a product code, sent as \"broker-prodid\"; the "
             "default \"\" sends the broker name alone.",
             "self"_a, "broker"_a, "prodid"_a = "")
        .def("FutureRights", &tc::future_rights,
             "Returns Tavrin's reply text to the equity query of a futures account.\n\n"
             "broker: broker name.",
             "self"_a, "broker"_a)
        .def("AddQuote", &tc::add_quote,
             "Has Tavrin quote products; waits for its answer and returns None.\n\n"
             "broker: broker name. symbols: product codes joined by \",\" (blanks are "
             "removed).\n"
             "append: any value, taken by its truth: True adds the symbols to Tavrin's "
             "quote list, False (the default) replaces the list.",
             "self"_a, "broker"_a, "symbols"_a, "append"_a = false)
        .build();
}
