#include "backtest/trade_row_insert.hpp"

#include <algorithm>

#include "backtest/trade_table.hpp"
#include "common/text.hpp"

namespace toolkit::trade_row_insert {

namespace {

bool is_ascii_letter(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
bool is_word_char(Py_UCS4 c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

Py_UCS4 ascii_lower(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Reads the code points of one str between `pos` and `end`.
class Reader {
public:
    explicit Reader(const py::handle& text)
        : text_(text.ptr()),
          kind_(PyUnicode_KIND(text_)),
          data_(PyUnicode_DATA(text_)),
          end_(PyUnicode_GET_LENGTH(text_)) {}

    // Leaves out the white space at both ends, then one final ";" and the
    // white space before it.
    void trim_statement() {
        skip_space();
        trim_space_at_end();
        if (end_ > pos_ && at(end_ - 1) == ';') {
            --end_;
            trim_space_at_end();
        }
    }

    bool at_end() {
        skip_space();
        return pos_ == end_;
    }

    // Takes `c` (after white space) when it comes next.
    bool take(char c) {
        skip_space();
        if (pos_ == end_ || at(pos_) != static_cast<Py_UCS4>(c)) return false;
        ++pos_;
        return true;
    }

    // Takes the next word (ASCII letters, digits and "_", starting with a
    // letter or "_") and returns its text; empty when no word comes next.
    std::string word() {
        skip_space();
        std::string text;
        if (pos_ == end_ || is_ascii_digit(at(pos_))) return text;
        while (pos_ < end_ && is_word_char(at(pos_))) text.push_back(static_cast<char>(at(pos_++)));
        return text;
    }

    // Takes a whole word equal to `expected` in any letter case.
    bool keyword(std::string_view expected) {
        Py_ssize_t start = pos_;
        if (same_name(word(), expected)) return true;
        pos_ = start;
        return false;
    }

    // A value: nothing when none comes next; otherwise NULL (an empty
    // optional) or the text to bind.
    std::optional<std::optional<std::string>> value() {
        skip_space();
        if (pos_ == end_) return std::nullopt;
        Py_UCS4 c = at(pos_);
        if (c == '\'') return quoted();
        if (c == '+' || c == '-' || is_ascii_digit(c)) return number();
        if (keyword("NULL")) return std::optional<std::string>();
        return std::nullopt;
    }

    static bool same_name(std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return ascii_lower(static_cast<unsigned char>(x)) ==
                          ascii_lower(static_cast<unsigned char>(y));
               });
    }

private:
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }

    void skip_space() {
        while (pos_ < end_ && Py_UNICODE_ISSPACE(at(pos_))) ++pos_;
    }

    void trim_space_at_end() {
        while (end_ > pos_ && Py_UNICODE_ISSPACE(at(end_ - 1))) --end_;
    }

    // [+-]digits[.digits], kept as written.
    std::optional<std::optional<std::string>> number() {
        std::string text;
        if (at(pos_) == '+' || at(pos_) == '-') text.push_back(static_cast<char>(at(pos_++)));
        if (!digits(text)) return std::nullopt;
        if (pos_ < end_ && at(pos_) == '.') {
            text.push_back('.');
            ++pos_;
            if (!digits(text)) return std::nullopt;
        }
        return std::optional<std::string>(std::move(text));
    }

    bool digits(std::string& text) {
        Py_ssize_t start = pos_;
        while (pos_ < end_ && is_ascii_digit(at(pos_))) text.push_back(static_cast<char>(at(pos_++)));
        return pos_ > start;
    }

    // '...' holding no single quote; '' stands for NULL.
    std::optional<std::optional<std::string>> quoted() {
        Py_ssize_t start = ++pos_;
        while (pos_ < end_ && at(pos_) != '\'') ++pos_;
        if (pos_ == end_) return std::nullopt;
        Py_ssize_t stop = pos_++;
        if (stop == start) return std::optional<std::string>();
        py::str inner = py::reinterpret_steal<py::str>(PyUnicode_Substring(text_, start, stop));
        if (!inner) throw py::error_already_set();
        return std::optional<std::string>(std::string(utf8_view(inner)));
    }

    PyObject* text_;
    int kind_;
    const void* data_;
    Py_ssize_t pos_ = 0;
    Py_ssize_t end_;
};

// The table's spelling of a column name given in any letter case.
std::optional<std::string_view> column_named(std::string_view name) {
    for (const char* column : trade_table::kColumns) {
        if (Reader::same_name(name, column)) return std::string_view(column);
    }
    return std::nullopt;
}

}  // namespace

bool is_blank(const py::handle& line) {
    PyObject* text = line.ptr();
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    }
    return true;
}

std::optional<TradeRow> read(const py::handle& line) {
    Reader reader(line);
    reader.trim_statement();
    if (!reader.keyword("INSERT") || !reader.keyword("INTO") || !reader.keyword(trade_table::kTable)) {
        return std::nullopt;
    }

    TradeRow row;
    if (reader.take('(')) {
        do {
            auto column = column_named(reader.word());
            if (!column) return std::nullopt;
            if (std::find(row.columns.begin(), row.columns.end(), *column) != row.columns.end()) {
                return std::nullopt;
            }
            row.columns.push_back(*column);
        } while (reader.take(','));
        if (!reader.take(')')) return std::nullopt;
    } else {
        row.columns.assign(trade_table::kColumns.begin(), trade_table::kColumns.end());
    }

    if (!reader.keyword("VALUES") || !reader.take('(')) return std::nullopt;
    do {
        auto value = reader.value();
        if (!value) return std::nullopt;
        row.values.push_back(std::move(*value));
    } while (reader.take(','));
    if (!reader.take(')') || !reader.at_end()) return std::nullopt;
    if (row.values.size() != row.columns.size()) return std::nullopt;
    return row;
}

}  // namespace toolkit::trade_row_insert
