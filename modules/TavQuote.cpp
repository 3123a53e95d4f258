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

TOOLKIT_MODULE(TavQuote, m) {
    m.doc() =
        "Last quotes (UDP) and live quote rows (ZeroMQ) of Tavrin; broker_port maps broker "
        "names to quote ports.";
    m.attr("socket") = py::module_::import("socket");
    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("threading") = py::module_::import("threading");
    m.attr("time") = py::module_::import("time");
    m.attr("broker_port") = toolkit::quote::make_broker_port();

    py::object globals = m.attr("__dict__");
    py::object cls =
        toolkit::ClassBuilder(m, "TavQuote",
                              "The live quote subscriber: last quotes and live quote rows.")
        .def("__init__", [globals](py::object self) { tq::init(self, globals); },
             "Checks that Tavrin runs (if not, exits with status -1); sets context to None.",
             "self"_a)
        .def("__CheckLeaving", &tq::check_leaving, "self"_a, "context"_a = py::none())
        .def("ReceiveMQ", &tq::receive_mq,
             "Returns a generator of the live quote rows (lists of text) of the subscription.",
             "self"_a)
        .def("__GetLast", &tq::get_last, "self"_a, "port"_a, "key"_a)
        .def("Describe",
             [globals](py::object self, py::object broker, py::object table, py::object prod) {
                 return tq::describe(self, globals, broker, table, prod);
             },
             "Returns a generator: each product's last quote row, then the live rows.", "self"_a,
             "broker"_a, "table"_a, "prod"_a)
        .def("Subscribe", &tq::subscribe, "Calls Describe; returns its generator.", "self"_a,
             "broker"_a, "table"_a, "prod"_a)
        .def("EndDescribe", &tq::end_describe,
             "Ends the subscription: the live rows stop; returns None.", "self"_a)
        .def("EndSubscribe", &tq::end_describe, "The same as EndDescribe; returns None.",
             "self"_a)
        .def("DescribeLast",
             [globals](py::object self, py::object broker, py::object table, py::object prod) {
                 return tq::describe_last(self, globals, broker, table, prod);
             },
             "Returns the last quote row of one product as a list of text.", "self"_a,
             "broker"_a, "table"_a, "prod"_a)
        .def("SubscribeLast", &tq::subscribe_last, "Calls DescribeLast; returns its row.",
             "self"_a, "broker"_a, "table"_a, "prod"_a)
        .build();
    toolkit::quote::remember_receive_mq(cls.attr("__dict__")["ReceiveMQ"]);
}
