#include "backtest/table_functions.hpp"

#include "backtest/trade_table.hpp"
#include "common/errors.hpp"
#include "common/globals.hpp"
#include "common/text.hpp"

namespace toolkit::table_functions {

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
    std::string_view sql = text_argument("insert", "cmd", cmd);
    trade_table::run_statement(db_file(globals), sql);
}

void set_db_path(const py::dict& globals, const py::object& path) {
    globals["db_path"] = path;
}

}  // namespace toolkit::table_functions
