// The module SimbrookQuote: the class SimbrookQuote, the simulator's quote
// subscriber.
#include <pybind11/pybind11.h>

#include "common/pyclass.hpp"
#include "quote/simbrook_quote.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace sq = toolkit::simbrook_quote;

PYBIND11_MODULE(SimbrookQuote, m) {
    m.attr("subprocess") = py::module_::import("subprocess");

    toolkit::ClassBuilder(m, "SimbrookQuote")
        .def("__init__", &sq::init, "self"_a)
        .def("ReceiveMQ", &sq::receive_mq, "self"_a)
        .def("Describe", &sq::describe, "self"_a, "broker"_a, "table"_a, "prod"_a)
        .def("EndDescribe", &sq::end_describe, "self"_a)
        .def("DescribeLast", &sq::describe_last, "self"_a, "broker"_a, "table"_a, "prod"_a)
        .build();
}
