// One connection to an SQLite database file, owned for the length of one call.
//
// The file is opened for reading and writing and created when absent; its
// name is a plain file name, never a URI. A writer that finds the file locked
// waits up to `kBusyTimeoutMs` for the lock, in short slices: a signal whose
// handler raises (Ctrl-C) ends the wait, and the call raises what the handler
// raised. Every SQLite call that can block
// (opening, preparing, stepping, closing) runs without the interpreter lock;
// failures are raised as Python's `sqlite3` exceptions. A connection that is
// released without `commit()` keeps nothing of an open transaction.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace toolkit::sqlite {

namespace py = pybind11;

constexpr int kBusyTimeoutMs = 5000;

// A bound parameter: text, or SQL NULL.
using Value = std::optional<std::string_view>;

// The file-system name of a path object (str, bytes or os.PathLike), as
// os.fsencode gives it; TypeError for anything else.
std::string file_name(const py::handle& path);

class Database {
public:
    // Opens `filename` ("" gives SQLite's private temporary database).
    explicit Database(const std::string& filename);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `sql`, which must hold one statement at most: text after the first
    // statement (other than white space and comments) is refused with
    // sqlite3.ProgrammingError before anything runs. The `params` are bound
    // to the statement's parameters in order. Rows a query yields are not read.
    void execute(std::string_view sql, const std::vector<Value>& params = {});

    // Commits the transaction that a statement left open, if any.
    void commit();

    // Whether the database file may no longer be the one that the name passed
    // to the constructor names now (removed, renamed or replaced since the
    // open). True when that cannot be told, as for a temporary or in-memory
    // database, which has no file of its own to look at.
    bool file_moved();

    // Closes the connection; raises when SQLite reports a failure. Safe to
    // call twice; the destructor calls it and swallows the failure.
    void close();

private:
    // SQLite's busy handler: sleeps one slice and returns non-zero to try
    // again, or 0 to give up (the time is over or a signal handler raised).
    static int on_busy(void* self, int count);

    // Raises the error of the call that just failed: the pending Python
    // error when a signal handler raised during the busy wait, SQLite's
    // error otherwise.
    [[noreturn]] void raise_last_error();

    sqlite3* db_ = nullptr;
    int waited_ms_ = 0;
    bool interrupted_ = false;
};

}  // namespace toolkit::sqlite
