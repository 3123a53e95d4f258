// The one form of reply line that the back-test client stores: a single-row
// insert into `Ruzaru`, such as
//
//     INSERT INTO Ruzaru VALUES (NULL,'TXF','20240102','090000',17000,...);
//     insert into ruzaru (ITEM, OPrice) values ('MXF', -12.5)
//
// Reading a line never runs it. The reader recognises exactly this form and
// hands back the columns, spelt as the table spells them, and the values to
// bind; the text of the line itself never reaches the database.
//
// The reader works on the UTF-8 bytes of a line and needs no interpreter:
// white space is what `str.isspace` calls white space.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "backtest/trade_table_layout.hpp"

namespace toolkit::trade_row_insert {

struct TradeRow {
    // Places in trade_table::kColumns: all fifteen in table order when the
    // line names no columns, otherwise the line's columns in its order.
    std::vector<trade_table::Column> columns;
    // One per column: a view of the line's UTF-8 text to bind (a quoted text
    // without its quotes, a number as written), or nothing for NULL (the
    // word NULL and the empty quoted text '').
    std::vector<std::optional<std::string_view>> values;

    void clear() {
        columns.clear();
        values.clear();
    }
};

// Whether the UTF-8 `line` is empty or holds only white space.
bool is_blank(std::string_view line);

// Reads the UTF-8 `line` into `row` and tells whether it is a trade-row
// insert. Around the statement, white space and one final ";" may stand.
// Between its parts white space may stand, and must between two words;
// keywords, the table name and the column names match in any letter case.
// A value is NULL, a number ([+-]digits[.digits]) or a text in single quotes
// that holds no single quote. When the line has any other form, `row` holds
// what was read before the reader stopped. Bytes that are not UTF-8 are read
// as characters that are neither white space nor part of a word.
bool read(std::string_view line, TradeRow& row);

}  // namespace toolkit::trade_row_insert
