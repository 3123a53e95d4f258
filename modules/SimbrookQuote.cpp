// The module SimbrookQuote: the class SimbrookQuote, the simulator's quote
// subscriber.
#include <pybind11/pybind11.h>

#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "quote/simbrook_quote.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace sq = toolkit::simbrook_quote;

// Builds the module m: its doc string, the subprocess attribute, then the class SimbrookQuote from
// one ClassBuilder chain. Unlike SimbrookCommand, no socket module is attached.
TOOLKIT_MODULE(SimbrookQuote, m) {
    m.doc() =
        "Live quote rows of the simulator Simbrook (ZeroMQ, 127.0.0.1:7788), through the class "
        "SimbrookQuote. Every argument is text.";
    // The import runs at load, so a failure stops the module from loading. Once loaded,
    // subprocess.CalledProcessError, which __init__ raises per its doc, can be caught through
    // SimbrookQuote.subprocess.
    m.attr("subprocess") = py::module_::import("subprocess");

    // Only Describe and DescribeLast take broker, table and prod, and all three are required.
    // ReceiveMQ and EndDescribe take only self, and ReceiveMQ's doc says it reads the port and
    // table that Describe set, so ReceiveMQ is called after Describe.
    toolkit::ClassBuilder(
        m, "SimbrookQuote",
        "The simulator's quote subscriber: live rows of a table's products.\n\n"
        "broker is taken and not used. table: \"match\", \"commission\" or \"updn5\" (the "
        "simulator's topics \"I020\", \"I030\", \"I080\"), any other name used as the topic. A "
        "quote row is a list of text fields, the product code at index 1.")
        .def("__init__", &sq::init,
             "Checks that Simbrook runs (\"tasklist | findstr Simbrook\"); raises "
             "subprocess.CalledProcessError if not.",
             "self"_a)
        .def("ReceiveMQ", &sq::receive_mq,
             "Returns a generator of the live quote rows (lists of text) of the products in "
             "prod_list, on the port and table that Describe set.",
             "self"_a)
        .def("Describe", &sq::describe,
             "Returns a generator of the live rows of the products, until EndDescribe.\n\n"
             "broker: not used. table: quote table name. prod: product codes joined by \",\", "
             "e.g. \"TXFF6,MXFF6\".",
             "self"_a, "broker"_a, "table"_a, "prod"_a)
        .def("EndDescribe", &sq::end_describe,
             "Ends the subscriptions: each generator ends before its next receive (one in "
             "progress is not interrupted); returns None.",
             "self"_a)
        .def("DescribeLast", &sq::describe_last,
             "Returns the first live quote row of the products (a list of text), or None.\n\n"
             "broker: not used. table: quote table name. prod: product codes joined by "
             "\",\".",
             "self"_a, "broker"_a, "table"_a, "prod"_a)
        .build();
}
