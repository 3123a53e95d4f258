// The name and the columns of the trade table `Ruzaru`, for code that reads
// or writes its rows without opening a database (and without Python).
#pragma once

#include <array>

namespace toolkit::trade_table {

constexpr const char* kTable = "Ruzaru";

// The column names in table order.
constexpr std::array<const char*, 15> kColumns = {
    "SerialNumber", "ITEM", "ODate", "OTime",   "OPrice", "BorS", "Number", "CDate",
    "CTime",        "CPrice", "Comment", "Tax", "Fee",    "PID",  "ID"};

}  // namespace toolkit::trade_table
