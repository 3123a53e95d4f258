// The one form of reply line that the back-test client stores: a single-row
// insert into `Ruzaru`, such as
//
//     INSERT INTO Ruzaru VALUES (NULL,'TXF','20240102','090000',17000,...);
//     insert into ruzaru (ITEM, OPrice) values ('MXF', -12.5)
//
// Reading a line never runs it. The reader recognises exactly this form and
// hands back the columns, spelt as the table spells them, and the values to
// bind; the text of the line itself never reaches the database.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toolkit::trade_row_insert {

namespace py = pybind11;

struct TradeRow {
    // Names from trade_table::kColumns: all fifteen in table order when the
    // line names no columns, otherwise the line's columns in its order.
    std::vector<std::string_view> columns;
    // One per column: the UTF-8 text to bind, or nothing for NULL (the word
    // NULL and the empty quoted text '').
    std::vector<std::optional<std::string>> values;
};

// Whether the str `line` is empty or holds only white space (str.isspace).
bool is_blank(const py::handle& line);

// The row that the str `line` inserts, or nothing when the line has any
// other form. Around the statement, white space and one final ";" may stand.
// Between its parts white space may stand, and must between two words;
// keywords, the table name and the column names match in any letter case.
// A value is NULL, a number ([+-]digits[.digits]) or a text in single quotes
// that holds no single quote.
std::optional<TradeRow> read(const py::handle& line);

}  // namespace toolkit::trade_row_insert
