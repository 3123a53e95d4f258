/*
 * Offers create_db, insert and set_db_path to Python over a module's own `db_path` global.
 * set_db_path stores the object as given, and it is converted to a file name only when insert
 * runs, so a bad path is reported by insert. The registration functions capture each module's
 * dict.
 */
#include "backtest/table_functions.hpp"

#include "backtest/trade_table.hpp"
#include "common/errors.hpp"
#include "common/globals.hpp"
#include "common/pyclass.hpp"
#include "common/text.hpp"

namespace toolkit::table_functions {

// PyUnicode_Check also accepts str subclasses; the message names both the function and the
// argument.
std::string_view text_argument(const char* function, const char* name, const py::handle& value) {
    if (!PyUnicode_Check(value.ptr())) {
        raise_builtin(PyExc_TypeError, std::string(function) + "() argument '" + name +
                                           "' must be str, not " + Py_TYPE(value.ptr())->tp_name);
    }
    return utf8_view(value);
}

std::string db_file(const py::dict& globals) {
    return sqlite::file_name(module_global(globals, "db_path"));
}

void create_db(const py::object& path) {
    trade_table::create(sqlite::file_name(path));
}

void insert(const py::dict& globals, const py::object& cmd) {
    // The type check on `cmd` runs before `db_path` is read or converted, so a non-str `cmd`
    // raises its TypeError first.
    std::string_view sql = text_argument("insert", "cmd", cmd);
    trade_table::run_statement(db_file(globals), sql);
}

void set_db_path(const py::dict& globals, const py::object& path) {
    // No conversion here: any object is stored and only turned into a file name when a later call
    // reads it.
    globals["db_path"] = path;
}

void def_create_db_and_insert(py::module_ m) {
    using namespace pybind11::literals;
    // Captured by the lambdas below, so each registered function reads the `db_path` of the module
    // it was added to.
    py::dict globals = m.attr("__dict__");
    def_function(m, "create_db", &create_db,
                 "Creates the trade table Ruzaru in a SQLite database file (made when "
                 "missing); returns None. Does not set db_path.\n\n"
                 "path: the database file's name.",
                 "path"_a);
    def_function(
        m, "insert", [globals](const py::object& cmd) { insert(globals, cmd); },
        "Runs one SQL statement on the database file db_path and commits it; returns "
        "None.\n\n"
        "cmd: the statement (text), e.g. an INSERT INTO Ruzaru.",
        "cmd"_a);
}

void def_set_db_path(py::module_ m) {
    using namespace pybind11::literals;
    py::dict globals = m.attr("__dict__");
    def_function(
        m, "set_db_path", [globals](const py::object& path) { set_db_path(globals, path); },
        "Sets db_path, the database file that the module's trade rows go to; returns "
        "None.\n\n"
        "path: the database file's name (text); nothing is opened.",
        "path"_a);
}

}  // namespace toolkit::table_functions
