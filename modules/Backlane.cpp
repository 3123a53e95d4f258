// The module Backlane: back-test strategies on the back-test server, their
// trades kept in the table Ruzaru of the script's database file, and tick
// text from the tick file server.
#include <pybind11/pybind11.h>

#include "backtest/strategy_client.hpp"
#include "backtest/table_functions.hpp"
#include "common/globals.hpp"
#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "transport/form_post.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace sc = toolkit::strategy_client;
namespace tf = toolkit::table_functions;
using toolkit::def_function;

TOOLKIT_MODULE(Backlane, m) {
    m.doc() =
        "Back-test strategies on the back-test server, their trades kept in the table Ruzaru; "
        "tick text of the tick file server.";
    toolkit::form_post_init();
    m.attr("sqlite3") = py::module_::import("sqlite3");
    m.attr("db_path") = "";

    py::dict globals = m.attr("__dict__");
    def_function(m, "gettick", &sc::gettick,
                 "Returns the tick file server's text for the date, table and product.", "date"_a,
                 "table"_a, "product"_a);
    tf::def_create_db_and_insert(m);
    tf::def_set_db_path(m);

    // The methods create_db and set_db_path call the module functions of
    // those names as the module holds them at the call.
    auto call_global = [globals](const char* name) {
        return [globals, name](const py::object&, const py::object& path) {
            toolkit::module_global(globals, name)(path);
        };
    };
    const char* strategy =
        "Runs the strategy on the back-test server; the local mode prints and stores its trades. "
        "Returns None.";
    toolkit::ClassBuilder(m, "Backlane",
                          "Back-test strategy client; the local mode (type True) keeps the trades.")
        .def("__init__", &sc::init, "Keeps type as type_: True for the local mode.", "self"_a,
             "type"_a = true)
        .def("strategy3_1", &sc::strategy3_1, strategy, "self"_a, "user"_a, "product"_a,
             "time_start"_a, "time_end"_a, "judge_start"_a, "ma"_a, "loss"_a)
        .def("strategy2", &sc::strategy2, strategy, "self"_a, "user"_a, "product"_a,
             "time_start"_a, "time_end"_a, "judge_start"_a, "judge_end"_a, "trend"_a, "loss"_a)
        .def("strategy1", &sc::strategy1, strategy, "self"_a, "user"_a, "product"_a,
             "time_start"_a, "time_end"_a, "judge_start"_a, "judge_end"_a, "loss"_a)
        .def("strategy3_2", &sc::strategy3_2, strategy, "self"_a, "user"_a, "product"_a,
             "time_start"_a, "time_end"_a, "rate_time1"_a, "rate_time2"_a, "rate_time3"_a,
             "ma"_a, "loss"_a)
        .def("__add_column",
             [globals](const py::object& self, const py::object& rec) {
                 sc::add_column(globals, self, rec);
             },
             "self"_a, "rec"_a)
        .def("create_db", call_global("create_db"),
             "Calls the module function create_db; returns None.", "self"_a, "path"_a)
        .def("set_db_path", call_global("set_db_path"),
             "Calls the module function set_db_path; returns None.", "self"_a, "path"_a)
        .build();
}
