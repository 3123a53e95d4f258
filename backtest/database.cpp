#include "backtest/database.hpp"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <climits>

#include "backtest/sqlite_error.hpp"
#include "common/errors.hpp"
#include "common/wait.hpp"

namespace toolkit::sqlite {

namespace {

// Where SQLite would read a second statement: `sql` with leading white
// space and comments skipped, or empty when nothing else is left.
std::string_view skip_blank_sql(std::string_view sql) {
    std::size_t pos = 0;
    while (pos < sql.size()) {
        char c = sql[pos];
        if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
            ++pos;
        } else if (sql.compare(pos, 2, "--") == 0) {
            std::size_t end = sql.find('\n', pos + 2);
            if (end == std::string_view::npos) return {};
            pos = end + 1;
        } else if (sql.compare(pos, 2, "/*") == 0) {
            std::size_t end = sql.find("*/", pos + 2);
            if (end == std::string_view::npos) return {};
            pos = end + 2;
        } else {
            return sql.substr(pos);
        }
    }
    return {};
}

// The slices of the busy wait, in ms: short at first, so that a lock held
// briefly costs little, then the last one repeated.
constexpr int kBusySlicesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};

// Owns one prepared statement.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() {
        if (stmt != nullptr) sqlite3_finalize(stmt);
    }
};

}  // namespace

std::string file_name(const py::handle& path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(bytes);
}

Database::Database(const std::string& filename) {
    // The system's SQLite may read "file:" names as URIs; a relative name
    // that starts so is given a "./" to stay a plain file name.
    std::string name = filename.compare(0, 5, "file:") == 0 ? "./" + filename : filename;
    int rc = without_lock([&] {
        int opened = sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                     nullptr);
        if (opened != SQLITE_OK) return opened;
        return sqlite3_busy_handler(db_, &Database::on_busy, this);
    });
    if (rc != SQLITE_OK) {
        if (db_ == nullptr) raise_error(SQLITE_NOMEM, "out of memory");
        // A failed open still leaves a handle, and the destructor does not
        // run for a constructor that throws: release it here.
        int code = sqlite3_extended_errcode(db_);
        std::string message = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        raise_error(code, message);
    }
}

Database::~Database() {
    if (db_ == nullptr) return;
    without_lock([this] { sqlite3_close_v2(db_); });
    db_ = nullptr;
    if (interrupted_) PyErr_Clear();  // nobody is left to raise it
}

int Database::on_busy(void* self, int count) {
    auto* database = static_cast<Database*>(self);
    if (count == 0) database->waited_ms_ = 0;  // a new wait for a lock
    int left = kBusyTimeoutMs - database->waited_ms_;
    if (left <= 0) return 0;
    constexpr int kSlices = sizeof kBusySlicesMs / sizeof kBusySlicesMs[0];
    int slice = std::min(kBusySlicesMs[std::min(count, kSlices - 1)], left);
    timespec pause{0, static_cast<long>(slice) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0) {
    }
    database->waited_ms_ += slice;
    // SQLite calls this without the interpreter lock: take it for the signal
    // check. An error a handler raises stays pending in this thread until
    // the failed call raises it.
    bool raised = with_lock([] { return PyErr_CheckSignals() != 0; });
    if (raised) {
        database->interrupted_ = true;
        return 0;
    }
    return 1;
}

void Database::raise_last_error() {
    if (interrupted_) {
        interrupted_ = false;
        throw py::error_already_set();
    }
    int code = sqlite3_extended_errcode(db_);
    std::string message = sqlite3_errmsg(db_);
    if (code == SQLITE_OK) code = SQLITE_ERROR;
    raise_error(code, message);
}

void Database::execute(std::string_view sql, const std::vector<Value>& params) {
    // sqlite3's checks, in its order: the length SQLite takes, then the text.
    if (sql.size() > static_cast<std::size_t>(sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, -1))) {
        raise_python("sqlite3", "DataError", py::make_tuple("query string is too large"));
    }
    if (sql.find('\0') != std::string_view::npos) {
        raise_programming_error("the query contains a null character");
    }
    Statement statement;
    const char* tail = nullptr;
    int rc = without_lock([&] {
        return sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement.stmt,
                                  &tail);
    });
    if (rc != SQLITE_OK) raise_last_error();
    std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    if (!skip_blank_sql(rest).empty()) {
        raise_programming_error("You can only execute one statement at a time.");
    }
    if (statement.stmt == nullptr) return;  // nothing but white space and comments

    int expected = sqlite3_bind_parameter_count(statement.stmt);
    if (expected != static_cast<int>(params.size())) {
        raise_programming_error("Incorrect number of bindings supplied. The current statement uses " +
                                std::to_string(expected) + ", and there are " +
                                std::to_string(params.size()) + " supplied.");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        if (params[i] && params[i]->size() > static_cast<std::size_t>(INT_MAX)) {
            raise_builtin(PyExc_OverflowError, "string longer than INT_MAX bytes");
        }
        rc = params[i] ? sqlite3_bind_text(statement.stmt, index, params[i]->data(),
                                           static_cast<int>(params[i]->size()), SQLITE_STATIC)
                       : sqlite3_bind_null(statement.stmt, index);
        if (rc != SQLITE_OK) raise_last_error();
    }

    rc = without_lock([&] {
        // A query is started and its rows left unread; any other statement
        // runs to its end, so that all of its changes are made.
        bool read_only = sqlite3_stmt_readonly(statement.stmt) != 0;
        int stepped;
        do {
            stepped = sqlite3_step(statement.stmt);
        } while (stepped == SQLITE_ROW && !read_only);
        return stepped;
    });
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) raise_last_error();
}

void Database::commit() {
    if (sqlite3_get_autocommit(db_)) return;  // each statement committed itself
    execute("COMMIT");
}

bool Database::file_moved() {
    int moved = 1;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
    return moved != 0;
}

void Database::close() {
    if (db_ == nullptr) return;
    int rc = without_lock([this] { return sqlite3_close(db_); });
    if (rc != SQLITE_OK) raise_last_error();  // the destructor closes it for good
    db_ = nullptr;
}

}  // namespace toolkit::sqlite
