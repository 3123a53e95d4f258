// SQLite failures raised as the exception classes of Python's `sqlite3`
// module, chosen from the result code as that module chooses them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace toolkit::sqlite {

namespace py = pybind11;

// The `sqlite3` class for a (possibly extended) result code:
// "OperationalError", "IntegrityError", "ProgrammingError", ...
const char* error_class(int code);

// Raises that class with `message`, its `sqlite_errorcode` set to `code` and
// its `sqlite_errorname` to the code's name, as `sqlite3` does.
[[noreturn]] void raise_error(int code, const std::string& message);

// Raises sqlite3.ProgrammingError(message): misuse found before SQLite runs.
[[noreturn]] void raise_programming_error(const std::string& message);

}  // namespace toolkit::sqlite
