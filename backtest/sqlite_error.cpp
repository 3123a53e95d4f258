/*
 * Turns an SQLite result code into an exception of Python's `sqlite3` module. `error_class` picks
 * the class from the code's low byte, and `error_name` finds the code's symbolic name.
 * `raise_error` builds the instance, sets `sqlite_errorcode` and `sqlite_errorname` on it and
 * raises it. Out-of-memory codes become MemoryError instead.
 */
#include "backtest/sqlite_error.hpp"

#include <sqlite3.h>

#include "common/errors.hpp"

namespace toolkit::sqlite {

namespace {

// Covers primary codes only; any other value gives null, which error_name turns into None.
const char* primary_name(int primary) {
    switch (primary) {
        case SQLITE_ERROR: return "SQLITE_ERROR";
        case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
        case SQLITE_PERM: return "SQLITE_PERM";
        case SQLITE_ABORT: return "SQLITE_ABORT";
        case SQLITE_BUSY: return "SQLITE_BUSY";
        case SQLITE_LOCKED: return "SQLITE_LOCKED";
        case SQLITE_NOMEM: return "SQLITE_NOMEM";
        case SQLITE_READONLY: return "SQLITE_READONLY";
        case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
        case SQLITE_IOERR: return "SQLITE_IOERR";
        case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
        case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
        case SQLITE_FULL: return "SQLITE_FULL";
        case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
        case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
        case SQLITE_EMPTY: return "SQLITE_EMPTY";
        case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
        case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
        case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
        case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
        case SQLITE_MISUSE: return "SQLITE_MISUSE";
        case SQLITE_NOLFS: return "SQLITE_NOLFS";
        case SQLITE_AUTH: return "SQLITE_AUTH";
        case SQLITE_FORMAT: return "SQLITE_FORMAT";
        case SQLITE_RANGE: return "SQLITE_RANGE";
        case SQLITE_NOTADB: return "SQLITE_NOTADB";
        case SQLITE_NOTICE: return "SQLITE_NOTICE";
        case SQLITE_WARNING: return "SQLITE_WARNING";
        default: return nullptr;
    }
}

// The name of an extended code is the `sqlite3` module's constant of that
// value under the primary code's name ("SQLITE_CONSTRAINT_UNIQUE").
py::object error_name(int code) {
    // The low byte is the primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) is 19 + 8*256, so its
    // primary is 19, SQLITE_CONSTRAINT.
    const char* primary = primary_name(code & 0xff);
    if (primary == nullptr) return py::none();
    // A code with no extended bits is its own primary, so the module is not searched.
    if (code == (code & 0xff)) return py::str(primary);
    std::string prefix = std::string(primary) + "_";
    py::module_ sqlite3 = py::module_::import("sqlite3");
    // Matches by value among the names that carry the primary's prefix; when the running `sqlite3`
    // module has no such constant, the loop ends and the primary's name is returned.
    for (const py::handle& name : sqlite3.attr("__dict__")) {
        std::string text = py::str(name);
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        py::object value = sqlite3.attr(name);
        // PyLong_Check comes first so that an attribute with the prefix that is not an int is
        // skipped rather than failing the cast.
        if (PyLong_Check(value.ptr()) && value.cast<long>() == code) return py::str(text);
    }
    return py::str(primary);
}

}  // namespace

const char* error_class(int code) {
    // Only the low byte counts, so every extended code falls into its primary's class; unlisted
    // codes such as SQLITE_NOTADB or SQLITE_FORMAT give DatabaseError.
    switch (code & 0xff) {
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND:
            return "InternalError";
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return "OperationalError";
        case SQLITE_CORRUPT:
            return "DatabaseError";
        case SQLITE_TOOBIG:
            return "DataError";
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            return "IntegrityError";
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            return "InterfaceError";
        default:
            return "DatabaseError";
    }
}

void raise_error(int code, const std::string& message) {
    // MemoryError instead of a `sqlite3` class, so nothing is built from the message.
    if ((code & 0xff) == SQLITE_NOMEM) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    py::object error = py::module_::import("sqlite3").attr(error_class(code))(message);
    // Set on the instance after construction, since the message is the constructor's only
    // argument.
    error.attr("sqlite_errorcode") = code;
    error.attr("sqlite_errorname") = error_name(code);
    raise_instance(error);
}

void raise_programming_error(const std::string& message) {
    raise_python("sqlite3", "ProgrammingError", py::make_tuple(message));
}

}  // namespace toolkit::sqlite
