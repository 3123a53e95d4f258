#include "backtest/trade_row_insert.hpp"

#include <algorithm>
#include <cstdint>

#include "backtest/trade_table_layout.hpp"
#include "common/parse.hpp"

namespace toolkit::trade_row_insert {

namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_word_char(unsigned char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Reads the bytes of one line between `pos` and `end`.
class Reader {
public:
    explicit Reader(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(text.size()) {}

    // Leaves out the white space at both ends, then one final ";" and the
    // white space before it.
    void trim_statement() {
        skip_space();
        trim_space_at_end();
        if (end_ > pos_ && p_[end_ - 1] == ';') {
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
        if (pos_ == end_ || p_[pos_] != static_cast<unsigned char>(c)) return false;
        ++pos_;
        return true;
    }

    // Takes the next word (ASCII letters, digits and "_", starting with a
    // letter or "_"); empty when no word comes next.
    std::string_view word() {
        skip_space();
        std::size_t start = pos_;
        if (pos_ == end_ || is_ascii_digit(p_[pos_])) return {};
        while (pos_ < end_ && is_word_char(p_[pos_])) ++pos_;
        return view(start, pos_);
    }

    // Takes a whole word equal to `expected` in any letter case.
    bool keyword(std::string_view expected) {
        std::size_t start = pos_;
        if (same_name(word(), expected)) return true;
        pos_ = start;
        return false;
    }

    // A value: false when none comes next; otherwise `value` is set to NULL
    // (empty) or the text to bind.
    bool value(std::optional<std::string_view>& value) {
        skip_space();
        if (pos_ == end_) return false;
        unsigned char c = p_[pos_];
        if (c == '\'') return quoted(value);
        if (c == '+' || c == '-' || is_ascii_digit(c)) return number(value);
        if (keyword("NULL")) {
            value.reset();
            return true;
        }
        return false;
    }

private:
    std::string_view view(std::size_t start, std::size_t stop) const {
        return {reinterpret_cast<const char*>(p_) + start, stop - start};
    }

    void skip_space() {
        while (pos_ < end_) {
            if (p_[pos_] < 0x80) {
                if (!parse::is_space(p_[pos_])) return;
                ++pos_;
                continue;
            }
            std::size_t length;
            if (!parse::is_space(parse::decode_first(view(pos_, end_), length))) return;
            pos_ += length;
        }
    }

    void trim_space_at_end() {
        while (end_ > pos_) {
            if (p_[end_ - 1] < 0x80) {
                if (!parse::is_space(p_[end_ - 1])) return;
                --end_;
                continue;
            }
            // The start of the last sequence: back over at most three
            // continuation bytes.
            std::size_t start = end_ - 1;
            while (start > pos_ && end_ - start < 4 && (p_[start] & 0xC0) == 0x80) --start;
            std::size_t length;
            std::uint32_t c = parse::decode_first(view(start, end_), length);
            if (start + length != end_ || !parse::is_space(c)) return;
            end_ = start;
        }
    }

    // [+-]digits[.digits], kept as written.
    bool number(std::optional<std::string_view>& value) {
        std::size_t start = pos_;
        if (p_[pos_] == '+' || p_[pos_] == '-') ++pos_;
        if (!digits()) return false;
        if (pos_ < end_ && p_[pos_] == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        value = view(start, pos_);
        return true;
    }

    bool digits() {
        std::size_t start = pos_;
        while (pos_ < end_ && is_ascii_digit(p_[pos_])) ++pos_;
        return pos_ > start;
    }

    // '...' holding no single quote; '' stands for NULL. A quote byte never
    // stands inside a longer UTF-8 sequence.
    bool quoted(std::optional<std::string_view>& value) {
        std::size_t start = ++pos_;
        while (pos_ < end_ && p_[pos_] != '\'') ++pos_;
        if (pos_ == end_) return false;
        std::size_t stop = pos_++;
        if (stop == start) {
            value.reset();
        } else {
            value = view(start, stop);
        }
        return true;
    }

    const unsigned char* p_;
    std::size_t pos_ = 0;
    std::size_t end_;
};

// The column of a name given in any letter case.
std::optional<trade_table::Column> column_named(std::string_view name) {
    for (trade_table::Column column = 0; column < trade_table::kColumns.size(); ++column) {
        if (same_name(name, trade_table::kColumns[column])) return column;
    }
    return std::nullopt;
}

}  // namespace

bool is_blank(std::string_view line) {
    Reader reader(line);
    return reader.at_end();
}

bool read(std::string_view line, TradeRow& row) {
    row.clear();
    Reader reader(line);
    reader.trim_statement();
    if (!reader.keyword("INSERT") || !reader.keyword("INTO") || !reader.keyword(trade_table::kTable)) {
        return false;
    }

    if (reader.take('(')) {
        do {
            auto column = column_named(reader.word());
            if (!column) return false;
            if (std::find(row.columns.begin(), row.columns.end(), *column) != row.columns.end()) {
                return false;
            }
            row.columns.push_back(*column);
        } while (reader.take(','));
        if (!reader.take(')')) return false;
    } else {
        row.columns = trade_table::every_column();
    }

    if (!reader.keyword("VALUES") || !reader.take('(')) return false;
    do {
        std::optional<std::string_view> value;
        if (!reader.value(value)) return false;
        row.values.push_back(value);
    } while (reader.take(','));
    if (!reader.take(')') || !reader.at_end()) return false;
    return row.values.size() == row.columns.size();
}

}  // namespace toolkit::trade_row_insert
