// The module SimbrookQuote: the class SimbrookQuote, the simulator's quote
// subscriber.
#include <pybind11/pybind11.h>

#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "quote/simbrook_quote.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace sq = toolkit::simbrook_quote;

TOOLKIT_MODULE(SimbrookQuote, m) {
    m.doc() = "Live quote rows of the simulator Simbrook (ZeroMQ, 127.0.0.1:7788).";
    m.attr("subprocess") = py::module_::import("subprocess");

    toolkit::ClassBuilder(m, "SimbrookQuote",
                          "The simulator's quote subscriber: live rows of a table's products.")
        .def("__init__", &sq::init,
             "Checks that Simbrook runs; raises subprocess.CalledProcessError if not.", "self"_a)
        .def("ReceiveMQ", &sq::receive_mq,
             "Returns a generator of live quote rows (lists of text) of port and table.",
             "self"_a)
        .def("Describe", &sq::describe,
             "Sets table and products (joined by \",\"); returns a generator of their rows.",
             "self"_a, "broker"_a, "table"_a, "prod"_a)
        .def("EndDescribe", &sq::end_describe,
             "Ends the subscription: its generator stops; returns None.", "self"_a)
        .def("DescribeLast", &sq::describe_last,
             "Returns the first live quote row of the products (a list of text), or None.",
             "self"_a, "broker"_a, "table"_a, "prod"_a)
        .build();
}
