// The trade table `Ruzaru` in a database file: its fixed creating statement,
// its columns, and the operations that open the file, do one thing on it,
// commit and close it. No connection outlives a call.
#pragma once

#include <sys/stat.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/database.hpp"
#include "backtest/trade_table_layout.hpp"

namespace toolkit::trade_table {

// The statement that creates the table, as the file's schema keeps it.
extern const std::string kCreateStatement;

// Creates `Ruzaru` in `filename` (the file is created when absent); fails
// with sqlite3.OperationalError when the table exists, leaving it untouched.
void create(const std::string& filename);

// Runs one statement on `filename`, `params` bound to its parameters in
// order, and commits it.
void run_statement(const std::string& filename, std::string_view sql,
                   const std::vector<sqlite::Value>& params = {});

// Adds one row: `values[i]` (text or NULL) goes to the column `columns[i]`.
// The values are bound, never part of the text.
void insert_row(const std::string& filename, const std::vector<Column>& columns,
                const std::vector<sqlite::Value>& values);

// Adds rows one at a time, as insert_row does: each row is one insert that
// is committed before `insert` returns, so a failure leaves every earlier row
// stored and other connections see each row as soon as it is added. Between
// the rows of one file the connection stays open, which spares the open and
// the reading of the schema, as long as the name still names the very file
// that was opened (same device, inode, mode and owner) and that file is a file
// of its own (not a temporary or in-memory database). No connection outlives
// the writer.
class RowWriter {
public:
    RowWriter() = default;
    ~RowWriter() = default;
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    void insert(const std::string& filename, const std::vector<Column>& columns,
                const std::vector<sqlite::Value>& values);

    // Closes the connection, raising a failure of the close.
    void close();

private:
    bool still_open_on(const std::string& filename) const;

    std::unique_ptr<sqlite::Database> db_;
    std::string filename_;
    struct stat file_{};
    std::vector<Column> columns_;
    std::string sql_;
};

}  // namespace toolkit::trade_table
