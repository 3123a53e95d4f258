// The module SimbrookCommand: the class SimbrookCommand, the simulator's
// command client.
#include <pybind11/pybind11.h>

#include <string>

#include "command/simbrook_command.hpp"
#include "command/client_docs.hpp"
#include "common/module.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace docs = toolkit::client_docs;
namespace sc = toolkit::simbrook_command;

// Builds the module m in order: its doc string, the socket and subprocess attributes, then the
// class SimbrookCommand from one ClassBuilder chain ending in build(). The attributes are set
// before the class is built, so they are already in m by the time any method can run.
TOOLKIT_MODULE(SimbrookCommand, m) {
    m.doc() =
        "Orders, cancels and account queries to the simulator Simbrook (UDP 127.0.0.1:10005), "
        "through the class SimbrookCommand. Every argument is text.";
    // py::module_::import throws error_already_set (an ImportError in Python) when the import
    // fails, so the whole module fails to load rather than loading without socket.
    m.attr("socket") = py::module_::import("socket");
    // Having subprocess here lets callers catch subprocess.CalledProcessError, which the __init__
    // doc names, as SimbrookCommand.subprocess.CalledProcessError without importing it themselves.
    m.attr("subprocess") = py::module_::import("subprocess");

    // Each .def names its Python parameters with _a literals. A parameter without a default is
    // required, so broker must be passed to every Test_ method even though it is unused. The only
    // default is Test_Order's daytrade, the Python str "0". Test_Order's doc is a temporary
    // std::string made from its own text plus docs::kOrderFields and docs::kOrderRule, the same
    // pieces TavCommand's Order uses. That temporary, like the one from
    // docs::send_msg("Simbrook"), lasts until the end of this whole chain statement, so its
    // c_str() pointer is still valid while .def runs.
    toolkit::ClassBuilder(
        m, "SimbrookCommand",
        "The simulator's command client: each method sends one command to Simbrook and "
        "returns its reply.\n\n"
        "broker, the first argument of every method, is taken and not used. The others are "
        "text (numbers too, e.g. \"17000\").")
        .def("__init__", &sc::init,
             "Runs the process listing for Simbrook.exe; the object is made whether or not "
             "Simbrook runs. Raises subprocess.CalledProcessError only when the listing "
             "command itself fails.",
             "self"_a)
        .def("__SendMsg", &sc::send_msg, docs::send_msg("Simbrook").c_str(), "self"_a, "msg"_a,
             "flag"_a)
        .def("__IsMatchType", &sc::is_match_type, docs::kIsMatchType, "self"_a, "ot"_a,
             "tt"_a)
        .def("Test_Order", &sc::order,
             (std::string("Sends an order; returns Simbrook's reply text.\n\n"
                          "broker: not used. prodid: product code, e.g. \"TXF\".\n"
                          "bs: side, \"B\" buys; any other value sells.\n") +
              docs::kOrderFields +
              "daytrade: day-trade flag, default \"0\" (sent to Simbrook as \"1\", and \"1\" "
              "as \"0\").\n" +
              docs::kOrderRule)
                 .c_str(),
             "self"_a, "broker"_a, "prodid"_a, "bs"_a, "price"_a, "qty"_a, "timetype"_a,
             "ordertype"_a, "daytrade"_a = "0")
        .def("Test_Delete", &sc::delete_order,
             "Cancels an order; returns Simbrook's reply text.\n\n"
             "broker: not used. orderid: the order's id, as Test_Order returned it.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("Test_MayDay", &sc::may_day,
             "Sends \"MayDay\" with orderid (e.g. \"All\"): cancels working orders and closes "
             "positions at market; returns Simbrook's reply text.\n\n"
             "broker: not used.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("Test_CancelALL", &sc::cancel_all,
             "Sends \"CancelALL\" with orderid (e.g. \"All\"): cancels working orders; returns "
             "Simbrook's reply text.\n\n"
             "broker: not used.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("Test_GetAccount", &sc::get_account,
             "Returns the account's record lines (a list of text).\n\n"
             "broker: not used. orderid: an order id, keeping the lines whose first field is "
             "that id; \"All\" keeps every line.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("Test_FutureRights", &sc::future_rights,
             "Returns Simbrook's reply text to the equity query.\n\n"
             "broker: not used.",
             "self"_a, "broker"_a)
        .def("Test_GetInStock", &sc::get_in_stock,
             "Returns the open-interest lines (a list of text), every reply line.\n\n"
             "broker: not used.",
             "self"_a, "broker"_a)
        .def("Test_GetUnfinished", &sc::get_unfinished,
             "Returns the working-order lines (a list of text), every reply line.\n\n"
             "broker: not used. orderid: sent after \"GetUnfinished\", e.g. \"All\" or an "
             "order id.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("Test_MatchAccount", &sc::match_account,
             "Returns the fill lines (a list of text), every reply line.\n\n"
             "broker: not used. orderid: sent after \"MatchAccount\", e.g. \"All\" or an "
             "order id.",
             "self"_a, "broker"_a, "orderid"_a)
        .def("Test_AddQuote", &sc::add_quote,
             "Has Simbrook quote products; returns the reply lines (a list of text).\n\n"
             "broker: not used. orderid: the product codes joined by \",\", sent unchanged.",
             "self"_a, "broker"_a, "orderid"_a)
        .build();
}
