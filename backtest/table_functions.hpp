// The table functions that both back-test modules offer over their own
// module global `db_path`: create_db, insert and set_db_path.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace toolkit::table_functions {

namespace py = pybind11;

// The UTF-8 text of argument `name` of `function`; TypeError when it is not
// a str.
std::string_view text_argument(const char* function, const char* name, const py::handle& value);

// The file named by the module's `db_path`, read now.
std::string db_file(const py::dict& globals);

void create_db(const py::object& path);
void insert(const py::dict& globals, const py::object& cmd);
void set_db_path(const py::dict& globals, const py::object& path);

// Registers create_db and then insert, over the module's own db_path.
void def_create_db_and_insert(py::module_ m);
// Registers set_db_path over the module's own db_path.
void def_set_db_path(py::module_ m);

}  // namespace toolkit::table_functions
