// The module TavQuote: the table broker_port and the class TavQuote, the
// live quote subscriber.
#include <pybind11/pybind11.h>

#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "quote/broker_ports.hpp"
#include "quote/live_phase.hpp"
#include "quote/tav_quote.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace tq = toolkit::tav_quote;

// Builds the module m: its doc string, four imported modules, the broker_port dict, the class
// TavQuote, and last the registration of its ReceiveMQ entry, which needs the finished class.
TOOLKIT_MODULE(TavQuote, m) {
    m.doc() =
        "Last quotes (UDP) and live quote rows (ZeroMQ) of the trading application Tavrin, "
        "through the class TavQuote; broker_port maps broker names to quote ports. Every "
        "argument is text.";
    // All four imports run at load; if any fails, the module does not load.
    m.attr("socket") = py::module_::import("socket");
    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("threading") = py::module_::import("threading");
    m.attr("time") = py::module_::import("time");
    // make_broker_port returns a new dict, so this attribute is the module's own mutable table.
    // broker_quote_port reads broker_port from a module dict at each call, so editing or replacing
    // this attribute changes the ports looked up through it afterwards.
    m.attr("broker_port") = toolkit::quote::make_broker_port();

    // The live module dict, captured by the three lambdas that pass globals to tq code: __init__,
    // Describe and DescribeLast.
    py::object globals = m.attr("__dict__");
    // cls keeps the object that build() returns, for the step after the chain. __CheckLeaving's
    // context defaults to None, made by py::none(). Subscribe and SubscribeLast are bound to their
    // own tq functions, but EndSubscribe reuses tq::end_describe, the same function behind
    // EndDescribe.
    py::object cls =
        toolkit::ClassBuilder(
            m, "TavQuote",
            "The live quote subscriber: last quotes and live quote rows of Tavrin.\n\n"
            "broker: a broker name of the module's broker_port (e.g. \"Capital_Future\"), "
            "which chooses the quote port. table: the name of a quote table of Tavrin (e.g. "
            "\"match\"). A quote row is a list of text fields, the product code at index 1.")
        .def("__init__", [globals](py::object self) { tq::init(self, globals); },
             "Checks that Tavrin runs (if not, prints \"Tavrin尚未開啟\" and raises "
             "SystemExit with status -1); sets the attribute context to None.",
             "self"_a)
        .def("__CheckLeaving", &tq::check_leaving,
             "The watcher of a live subscription: tests is_quote once a second and, once it "
             "is false, ends the messaging context given (the object's context when None); "
             "returns None.",
             "self"_a, "context"_a = py::none())
        .def("ReceiveMQ", &tq::receive_mq,
             "Returns a generator of the live quote rows (lists of text) of the products in "
             "prod_list, from the port and table that Describe set; ends after EndDescribe.",
             "self"_a)
        .def("__GetLast", &tq::get_last,
             "Sends key (text, table \"_\" product) to the UDP port (an integer) and returns "
             "the reply text.",
             "self"_a, "port"_a, "key"_a)
        .def("Describe",
             [globals](py::object self, py::object broker, py::object table, py::object prod) {
                 return tq::describe(self, globals, broker, table, prod);
             },
             "Returns a generator of quote rows: each product's last quote, then the live "
             "rows, until EndDescribe.\n\n"
             "broker: broker name. table: quote table name. prod: product codes joined by "
             "\",\", e.g. \"TXFF6,MXFF6\".",
             "self"_a, "broker"_a, "table"_a, "prod"_a)
        .def("Subscribe", &tq::subscribe,
             "The same as Describe(broker, table, prod); returns its generator.", "self"_a,
             "broker"_a, "table"_a, "prod"_a)
        .def("EndDescribe", &tq::end_describe,
             "Ends the subscription, from any thread: the live rows stop within about a "
             "second; returns None.",
             "self"_a)
        .def("EndSubscribe", &tq::end_describe, "The same as EndDescribe; returns None.",
             "self"_a)
        .def("DescribeLast",
             [globals](py::object self, py::object broker, py::object table, py::object prod) {
                 return tq::describe_last(self, globals, broker, table, prod);
             },
             "Returns the last quote row of one product, as a list of text.\n\n"
             "broker: broker name (KeyError when not in broker_port). table: quote table name. "
             "prod: one product code.",
             "self"_a, "broker"_a, "table"_a, "prod"_a)
        .def("SubscribeLast", &tq::subscribe_last,
             "The same as DescribeLast(broker, table, prod); returns its row.", "self"_a,
             "broker"_a, "table"_a, "prod"_a)
        .build();
    // Runs after build(), once the class exists. Indexing the class __dict__ (a mapping proxy)
    // yields the object stored in the class as is, without attribute lookup or descriptor binding;
    // that object is what remember_receive_mq gets.
    toolkit::quote::remember_receive_mq(cls.attr("__dict__")["ReceiveMQ"]);
}
