// The name and the columns of the trade table `Ruzaru`, for code that reads
// or writes its rows without opening a database (and without Python).
#pragma once

#include <array>
#include <cstddef>
#include <numeric>
#include <vector>

namespace toolkit::trade_table {

constexpr const char* kTable = "Ruzaru";

// The column names in table order.
constexpr std::array<const char*, 15> kColumns = {
    "SerialNumber", "ITEM", "ODate", "OTime",   "OPrice", "BorS", "Number", "CDate",
    "CTime",        "CPrice", "Comment", "Tax", "Fee",    "PID",  "ID"};

// A column by its place in kColumns.
using Column = std::size_t;

// Every column, in table order.
inline std::vector<Column> every_column() {
    std::vector<Column> all(kColumns.size());
    std::iota(all.begin(), all.end(), Column{0});
    return all;
}

}  // namespace toolkit::trade_table
