#include "backtest/trade_table.hpp"

namespace toolkit::trade_table {

namespace {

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

std::string create_statement() {
    std::string sql = std::string("CREATE TABLE ") + kTable + " (\n";
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        if (i > 0) sql += ",\n";
        sql += std::string(8, ' ') + kColumns[i] + " " + kDeclarations[i];
    }
    return sql + "\n    )";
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

void insert_row(const std::string& filename, const std::vector<std::string_view>& columns,
                const std::vector<sqlite::Value>& values) {
    std::string sql = std::string("INSERT INTO ") + kTable + " (";
    std::string marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) {
            sql += ", ";
            marks += ", ";
        }
        sql += columns[i];
        marks += "?";
    }
    sql += ") VALUES (" + marks + ")";
    run_statement(filename, sql, values);
}

}  // namespace toolkit::trade_table
