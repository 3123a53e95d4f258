// The module Backlane: back-test strategies on the back-test server, their
// trades kept in the table Ruzaru of the script's database file, and tick
// text from the tick file server.
#include <pybind11/pybind11.h>

#include <string>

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
        "Back-test strategies on the back-test server (HTTP), their trades kept in the table "
        "Ruzaru of the script's database file; tick text of the tick file server. Every "
        "argument is text, except Backlane's type.";
    toolkit::form_post_init();
    // The import runs when the module loads, so a Python without sqlite3 fails the import of
    // Backlane itself, with the ImportError raised here.
    m.attr("sqlite3") = py::module_::import("sqlite3");
    // The path starts as empty text and is a module attribute, so it is one value shared by every
    // Backlane object.
    m.attr("db_path") = "";

    // This is the module's own dictionary, not a copy: every lambda below that captures it sees
    // module attributes as they are at the call, including ones rebound after import.
    py::dict globals = m.attr("__dict__");
    // The Python names date, table and product map in order onto the parameters of gettick.
    def_function(m, "gettick", &sc::gettick,
                 "Returns the tick file server's text for a day, one tick a line.\n\n"
                 "date: the day, \"YYYYMMDD\". table, product: the tick table and the product "
                 "code, e.g. \"TXF\", \"TXF\".",
                 "date"_a, "table"_a, "product"_a);
    // These define the module functions create_db and set_db_path, which the methods of the same
    // names below reach by name at each call.
    tf::def_create_db_and_insert(m);
    tf::def_set_db_path(m);

    // The methods create_db and set_db_path call the module functions of
    // those names as the module holds them at the call.
    auto call_global = [globals](const char* name) {
        // The name is a string literal, so the captured pointer stays valid for the life of the
        // method; self is taken only to fit the method's signature.
        return [globals, name](const py::object&, const py::object& path) {
            // The lookup happens on every call, so rebinding the module function changes what the
            // method runs; the result is dropped and the method returns None.
            toolkit::module_global(globals, name)(path);
        };
    };
    // Each strategy's docstring is this shared text with its own parameter lines appended.
    auto strategy = [](const char* own_parameters) {
        return std::string(
                   "Runs the strategy on the back-test server over the period; returns None. "
                   "In the local mode the server's trades are printed and stored in Ruzaru of "
                   "db_path.\n\n"
                   "user: the user name. product: the product code, e.g. \"TXF\".\n"
                   "time_start, time_end: the period's first and last day, \"YYYYMMDD\".\n"
                   "The strategy's own parameters go to the server unchanged, in its "
                   "vocabulary:\n") +
               own_parameters;
    };
    // The strings that strategy(...) returns are temporaries that last to the end of this whole
    // statement, so their c_str() pointers stay valid through build(); splitting the chain into
    // separate statements would end them earlier.
    toolkit::ClassBuilder(
        m, "Backlane",
        "Back-test strategy client.\n\n"
        "type: True for the local mode (the server sends the trades back, to be printed and "
        "stored), anything else for the server mode (the trades stay on the server).")
        .def("__init__", &sc::init,
             "Keeps type, the mode, as the attribute type_: True (the default) for the local "
             "mode, anything else for the server mode.",
             "self"_a, "type"_a = true)
        .def("strategy3_1", &sc::strategy3_1,
             strategy("judge_start: a time of day, \"HHMM\". ma: a moving-average length. "
                      "loss: a loss limit.")
                 .c_str(),
             "self"_a, "user"_a, "product"_a,
             "time_start"_a, "time_end"_a, "judge_start"_a, "ma"_a, "loss"_a)
        .def("strategy2", &sc::strategy2,
             strategy("judge_start, judge_end: times of day, \"HHMM\". trend: a trend word, "
                      "e.g. \"up\". loss: a loss limit.")
                 .c_str(),
             "self"_a, "user"_a, "product"_a,
             "time_start"_a, "time_end"_a, "judge_start"_a, "judge_end"_a, "trend"_a, "loss"_a)
        .def("strategy1", &sc::strategy1,
             strategy("judge_start, judge_end: times of day, \"HHMM\". loss: a loss limit.")
                 .c_str(),
             "self"_a, "user"_a, "product"_a,
             "time_start"_a, "time_end"_a, "judge_start"_a, "judge_end"_a, "loss"_a)
        .def("strategy3_2", &sc::strategy3_2,
             strategy("rate_time1, rate_time2, rate_time3: times of day, \"HHMM\". ma: a "
                      "moving-average length. loss: a loss limit.")
                 .c_str(),
             "self"_a, "user"_a, "product"_a,
             "time_start"_a, "time_end"_a, "rate_time1"_a, "rate_time2"_a, "rate_time3"_a,
             "ma"_a, "loss"_a)
        .def("__add_column",
             [globals](const py::object& self, const py::object& rec) {
                 // add_column gets the module's dictionary itself, so it works with the module's
                 // state as it stands at the call.
                 sc::add_column(globals, self, rec);
             },
             "Prints the lines of rec (a list of text, the reply of a local-mode strategy) and "
             "stores the trade rows among them in Ruzaru of db_path; returns None.",
             "self"_a, "rec"_a)
        .def("create_db", call_global("create_db"),
             "Calls the module function create_db(path): creates the table Ruzaru in the "
             "database file path; returns None.",
             "self"_a, "path"_a)
        .def("set_db_path", call_global("set_db_path"),
             "Calls the module function set_db_path(path): the database file of the trades, "
             "for every object; returns None.",
             "self"_a, "path"_a)
        .build();
}
