// The module Backlane: back-test strategies on the back-test server, their
// trades kept in the table Ruzaru of the script's database file, and tick
// text from the tick file server.
#include <pybind11/pybind11.h>

#include "backtest/strategy_client.hpp"
#include "backtest/table_functions.hpp"
#include "common/globals.hpp"
#include "common/pyclass.hpp"
#include "vendordata/form_post.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace sc = toolkit::strategy_client;
namespace tf = toolkit::table_functions;

PYBIND11_MODULE(Backlane, m) {
    toolkit::form_post_init();
    m.attr("sqlite3") = py::module_::import("sqlite3");
    m.attr("db_path") = "";

    py::dict globals = m.attr("__dict__");
    m.def("gettick", &sc::gettick, "date"_a, "table"_a, "product"_a);
    m.def("create_db", &tf::create_db, "path"_a);
    m.def("insert", [globals](const py::object& cmd) { tf::insert(globals, cmd); }, "cmd"_a);
    m.def("set_db_path", [globals](const py::object& path) { tf::set_db_path(globals, path); },
          "path"_a);

    // The methods create_db and set_db_path call the module functions of
    // those names as the module holds them at the call.
    auto call_global = [globals](const char* name) {
        return [globals, name](const py::object&, const py::object& path) {
            toolkit::module_global(globals, name)(path);
        };
    };
    toolkit::ClassBuilder(m, "Backlane")
        .def("__init__", &sc::init, "self"_a, "type"_a = true)
        .def("strategy3_1", &sc::strategy3_1, "self"_a, "user"_a, "product"_a, "time_start"_a,
             "time_end"_a, "judge_start"_a, "ma"_a, "loss"_a)
        .def("strategy2", &sc::strategy2, "self"_a, "user"_a, "product"_a, "time_start"_a,
             "time_end"_a, "judge_start"_a, "judge_end"_a, "trend"_a, "loss"_a)
        .def("strategy1", &sc::strategy1, "self"_a, "user"_a, "product"_a, "time_start"_a,
             "time_end"_a, "judge_start"_a, "judge_end"_a, "loss"_a)
        .def("strategy3_2", &sc::strategy3_2, "self"_a, "user"_a, "product"_a, "time_start"_a,
             "time_end"_a, "rate_time1"_a, "rate_time2"_a, "rate_time3"_a, "ma"_a, "loss"_a)
        .def("__add_column",
             [globals](const py::object& self, const py::object& rec) {
                 sc::add_column(globals, self, rec);
             },
             "self"_a, "rec"_a)
        .def("create_db", call_global("create_db"), "self"_a, "path"_a)
        .def("set_db_path", call_global("set_db_path"), "self"_a, "path"_a)
        .build();
}
