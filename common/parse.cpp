/*
 * Byte-level UTF-8 and text helpers that work on string_views and never touch the interpreter.
 * `decode_first` is the strict decoder that `is_utf8` applies at each non-ASCII byte. `decode_at`,
 * `to_ucs4` and `strip_space` assume the input is already valid and do no checks of their own.
 * `Pieces` and `count_pieces` follow the same cutting rule. The canonical parsers check their
 * whole grammar before converting anything.
 */
#include "common/parse.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

namespace toolkit::parse {

namespace {

// A continuation byte has the form 10xxxxxx.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point starting at `p` of valid UTF-8, and its length.
std::uint32_t decode_at(const unsigned char* p, std::size_t& length) {
    unsigned char c = p[0];
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if (c < 0xE0) {
        length = 2;
        return (std::uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    }
    if (c < 0xF0) {
        length = 3;
        return (std::uint32_t(c & 0x0F) << 12) | (std::uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    }
    length = 4;
    return (std::uint32_t(c & 0x07) << 18) | (std::uint32_t(p[1] & 0x3F) << 12) |
           (std::uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The value of `n` ASCII digits at `p`, or -1 when one is not a digit.
int digits(const char* p, int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
        if (!digit(p[i])) return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

int days_in_month(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // This is the Gregorian rule: year 1900, month 2 gives 28 days and year 2000 gives 29. `month`
    // must already lie between 1 and 12, since it indexes kDays.
    if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
    return kDays[month - 1];
}

}  // namespace

bool is_ascii(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    std::size_t i = 0;
    // This tests eight bytes at a time against the top bit of each byte. memcpy avoids an
    // unaligned read.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i) {
        if (static_cast<unsigned char>(p[i]) & 0x80) return false;
    }
    return true;
}

std::uint32_t decode_first(std::string_view bytes, std::size_t& length) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned char c = p[0];
    length = 1;
    if (c < 0x80) return c;
    std::size_t need;
    std::uint32_t cp;
    // The narrowed second-byte bounds reject overlong forms (E0 below A0, F0 below 90), surrogates
    // (ED above 9F) and code points above U+10FFFF (F4 above 8F). Lead bytes C0, C1 and F5 to FF
    // fall to the kNotUtf8 branch.
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, cp = c & 0x0F;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, cp = c & 0x07;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return kNotUtf8;
    }
    // A sequence cut short by the end of `bytes` is refused.
    if (bytes.size() <= need) return kNotUtf8;
    if (p[1] < low || p[1] > high) return kNotUtf8;
    for (std::size_t k = 1; k <= need; ++k) {
        if (!continuation(p[k])) return kNotUtf8;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    length = need + 1;
    return cp;
}

bool is_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Whole ASCII words are skipped, and each non-ASCII byte goes through the strict decoder.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        if (decode_first(bytes.substr(i), length) == kNotUtf8) return false;
        i += length;
    }
    return true;
}

std::size_t code_points(std::string_view utf8) {
    std::size_t count = 0;
    // This counts the lead bytes, so "aé" (3 bytes) counts 2.
    for (char c : utf8) count += !continuation(static_cast<unsigned char>(c));
    return count;
}

void to_ucs4(std::string_view utf8, std::uint32_t* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
        std::size_t length;
        *out++ = decode_at(p, length);
        p += length;
    }
}

bool is_space(std::uint32_t cp) {
    // As with `str.isspace()`, the ASCII separators 0x1C to 0x1F count as white space.
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view strip_space(std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    std::size_t begin = 0, end = utf8.size();
    while (begin < end) {
        std::size_t length;
        if (!is_space(decode_at(p + begin, length))) break;
        begin += length;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && continuation(p[start])) --start;
        std::size_t length;
        if (!is_space(decode_at(p + start, length))) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

std::string_view lstrip(std::string_view text, char ch) {
    std::size_t begin = text.find_first_not_of(ch);
    // When the text is all `ch`, the result is an empty view at the end of `text`, not a default
    // view.
    return begin == std::string_view::npos ? text.substr(text.size()) : text.substr(begin);
}

std::string_view rstrip(std::string_view text, char ch) {
    std::size_t last = text.find_last_not_of(ch);
    return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

std::string_view Pieces::next() {
    // A one-byte separator uses the faster character search.
    std::size_t at = sep_.size() == 1 ? rest_.find(sep_[0]) : rest_.find(sep_);
    if (at == std::string_view::npos) {
        // The last piece finishes the iteration. Text ending in the separator yields a final empty
        // piece: "a\n" gives "a" and then "".
        done_ = true;
        return rest_;
    }
    std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at + sep_.size());
    return piece;
}

std::size_t count_pieces(std::string_view text, std::string_view sep) {
    // Each occurrence adds one piece. Searching from `at + sep.size()` keeps matches from
    // overlapping, so "aaa" with "aa" gives 2.
    std::size_t count = 1;
    if (sep.size() == 1) {
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const void* hit = std::memchr(p, sep[0], static_cast<std::size_t>(end - p));
            if (hit == nullptr) break;
            ++count;
            p = static_cast<const char*>(hit) + 1;
        }
        return count;
    }
    for (std::size_t at = text.find(sep); at != std::string_view::npos;
         at = text.find(sep, at + sep.size())) {
        ++count;
    }
    return count;
}

bool canonical_decimal(std::string_view text, double& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    const char* q = p;
    if (q < end && *q == '-') ++q;
    const char* whole = q;
    while (q < end && digit(*q)) ++q;
    // The grammar is checked first, so "+1", ".5", "1.", "1e5" and "inf" are refused and left to
    // float().
    if (q == whole) return false;
    if (q < end) {
        if (*q != '.') return false;
        const char* fraction = ++q;
        while (q < end && digit(*q)) ++q;
        if (q == fraction || q != end) return false;
    }
    double value;
    auto [stop, error] = std::from_chars(p, end, value, std::chars_format::fixed);
    // A value out of double range fails here with result_out_of_range.
    if (error != std::errc() || stop != end) return false;
    out = value;
    return true;
}

bool canonical_date_time(std::string_view day, std::string_view clock, DateTime& out) {
    if (day.size() != 10 || clock.size() != 8) return false;
    const char* d = day.data();
    const char* c = clock.data();
    if (d[4] != '-' || d[7] != '-' || c[2] != ':' || c[5] != ':') return false;
    // `digits` gives -1 for a non-digit field, and the range checks below then refuse it: year -1
    // is below 1 and hour -1 is below 0.
    int year = digits(d, 4), month = digits(d + 5, 2), mday = digits(d + 8, 2);
    int hour = digits(c, 2), minute = digits(c + 3, 2), second = digits(c + 6, 2);
    if (year < 1 || month < 1 || month > 12 || mday < 1) return false;
    // This runs only after `month` is known to be between 1 and 12, which days_in_month needs.
    if (mday > days_in_month(year, month)) return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        return false;
    }
    out = {year, month, mday, hour, minute, second};
    return true;
}

}  // namespace toolkit::parse
