/*
 * Builds the SQL for the Ruzaru table from kColumns and runs it through sqlite::Database. create
 * and insert_row both go through run_statement, which opens the file, runs one statement, commits
 * and closes it. RowWriter keeps one connection across inserts and reuses it only while the file
 * name still stats to the file recorded when it was opened. It also caches the insert statement
 * for the last column list it saw.
 */
#include "backtest/trade_table.hpp"

#include "common/wait.hpp"

namespace toolkit::trade_table {

namespace {

// One declaration per column, in kColumns order; create_statement pairs the two arrays by index,
// so both must keep the same length and order.
constexpr std::array<const char*, 15> kDeclarations = {
    "INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT",
    "VARCHAR(20) NULL DEFAULT NULL",
    "DATE NULL DEFAULT NULL",
    "TIME NULL DEFAULT NULL",
    "INT NULL DEFAULT NULL",
    "CHAR NULL DEFAULT NULL",
    "INT NULL DEFAULT NULL",
    "DATE NULL DEFAULT NULL",
    "TIME NULL DEFAULT NULL",
    "INT NULL DEFAULT NULL",
    "VARCHAR(50) NULL DEFAULT NULL",
    "INT NULL DEFAULT NULL",
    "INT NULL DEFAULT NULL",
    "VARCHAR(20) NULL DEFAULT NULL",
    "VARCHAR(20) NULL DEFAULT NULL",
};

// For example, the first column line is eight spaces then "SerialNumber INTEGER NOT NULL PRIMARY
// KEY AUTOINCREMENT"; lines are joined by ",\n" and the text ends with "\n    )".
std::string create_statement() {
    std::string sql = std::string("CREATE TABLE ") + kTable + " (\n";
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        if (i > 0) sql += ",\n";
        sql += std::string(8, ' ') + kColumns[i] + " " + kDeclarations[i];
    }
    return sql + "\n    )";
}

// The statement of insert_row: fixed by the column names alone.
std::string insert_statement(const std::vector<Column>& columns) {
    // For example, columns {1, 4} give "INSERT INTO Ruzaru (ITEM, OPrice) VALUES (?, ?)"; values
    // are only ever bound to the marks.
    std::string sql = std::string("INSERT INTO ") + kTable + " (";
    std::string marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) {
            sql += ", ";
            marks += ", ";
        }
        sql += kColumns[columns[i]];
        marks += "?";
    }
    return sql + ") VALUES (" + marks + ")";
}

// Size and times are left out, so rows written between two checks do not make the file count as a
// different one.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

// stat(2) without the interpreter lock: a network file system may be slow to answer.
bool stat_unlocked(const std::string& filename, struct stat& info) {
    return without_lock([&] { return ::stat(filename.c_str(), &info) == 0; });
}

}  // namespace

const std::string kCreateStatement = create_statement();

void create(const std::string& filename) { run_statement(filename, kCreateStatement); }

void run_statement(const std::string& filename, std::string_view sql,
                   const std::vector<sqlite::Value>& params) {
    sqlite::Database db(filename);
    db.execute(sql, params);
    db.commit();
    db.close();
}

void insert_row(const std::string& filename, const std::vector<Column>& columns,
                const std::vector<sqlite::Value>& values) {
    run_statement(filename, insert_statement(columns), values);
}

bool RowWriter::still_open_on(const std::string& filename) const {
    struct stat now;
    return filename == filename_ && stat_unlocked(filename, now) && same_file(now, file_);
}

void RowWriter::insert(const std::string& filename, const std::vector<Column>& columns,
                       const std::vector<sqlite::Value>& values) {
    // A kept connection is dropped when the name differs from the recorded one or no longer stats
    // to the recorded file, for example after the file was replaced or removed.
    if (db_ && !still_open_on(filename)) close();
    bool kept = db_ != nullptr;
    if (!kept) db_ = std::make_unique<sqlite::Database>(filename);
    // The statement text is rebuilt only when the column list changes, so rows with the same
    // columns reuse sql_.
    if (columns != columns_) {
        sql_ = insert_statement(columns);
        columns_ = columns;
    }
    db_->execute(sql_, values);
    db_->commit();
    // A reused connection was already checked against the name; only a fresh one needs its file
    // recorded.
    if (kept) return;
    // The file just opened, as its name names it now; the connection is kept
    // for the next row only when that is the file the connection holds.
    if (filename.empty() || !stat_unlocked(filename, file_) || db_->file_moved()) {
        close();
        return;
    }
    filename_ = filename;
}

void RowWriter::close() {
    if (!db_) return;
    // db_ is emptied before the close, so even if close throws, the next insert opens a new
    // connection.
    std::unique_ptr<sqlite::Database> db = std::move(db_);
    db->close();
}

}  // namespace toolkit::trade_table
