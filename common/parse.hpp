// Reading reply text as UTF-8 bytes, without Python objects: checking the
// encoding, splitting, stripping as `str.strip()` does, and the canonical
// forms of numbers and date-times that have a native fast path. Every
// function here takes bytes and gives C++ values, so it runs without the
// interpreter (and under a fuzzer).
//
// The fast paths accept only a strict subset of what Python's own
// conversions accept, with the same result; whatever they refuse is for the
// caller to hand to the Python function (float(), datetime.strptime), which
// then gives the result or the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace toolkit::parse {

// Whether `bytes` is strict UTF-8 as Python's codec reads it (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// What decode_first gives where no well-formed sequence starts.
constexpr std::uint32_t kNotUtf8 = 0xFFFFFFFF;

// The code point of the strict UTF-8 sequence (as `is_utf8` takes it) that
// starts `bytes`, its length in `length`; kNotUtf8, with a length of 1, when
// the first byte starts no such sequence. `bytes` must not be empty.
std::uint32_t decode_first(std::string_view bytes, std::size_t& length);

// Whether `bytes` is all ASCII.
bool is_ascii(std::string_view bytes);

// Number of code points of valid UTF-8.
std::size_t code_points(std::string_view utf8);

// Writes the code points of valid UTF-8 to `out` (code_points(utf8) of them).
void to_ucs4(std::string_view utf8, std::uint32_t* out);

// Whether `cp` is white space as `str.isspace()` tells it.
bool is_space(std::uint32_t cp);

// `text.strip()` on valid UTF-8: white space removed from both ends.
std::string_view strip_space(std::string_view utf8);

// Every `ch` (ASCII) removed from the start, the end, or both ends.
std::string_view lstrip(std::string_view text, char ch);
std::string_view rstrip(std::string_view text, char ch);
inline std::string_view strip(std::string_view text, char ch) { return rstrip(lstrip(text, ch), ch); }

// The pieces of `text` between occurrences of `sep`, as `str.split(sep)`
// cuts them (an empty text is one empty piece):
//     for (Pieces p(text, "\n"); !p.done();) use(p.next());
class Pieces {
public:
    Pieces(std::string_view text, std::string_view sep) : rest_(text), sep_(sep) {}
    bool done() const { return done_; }
    std::string_view next();

private:
    std::string_view rest_;
    std::string_view sep_;
    bool done_ = false;
};

// Number of pieces `Pieces(text, sep)` gives.
std::size_t count_pieces(std::string_view text, std::string_view sep);

// The canonical decimal form: an optional "-", ASCII digits, optionally "."
// and more digits. Sets `out` to the correctly rounded value (as float()
// gives it) and returns true; false for any other form or a value out of
// range, leaving `out` alone.
bool canonical_decimal(std::string_view text, double& out);

struct DateTime {
    int year, month, day, hour, minute, second;
};

// `day` as "YYYY-MM-DD" and `clock` as "HH:MM:SS", every field of ASCII
// digits with the widths shown, making a valid date-time (year 1 to 9999,
// the day within its month, seconds below 60). Returns false for every
// other form, which `datetime.strptime(day + " " + clock,
// "%Y-%m-%d %H:%M:%S")` may still read or refuse.
bool canonical_date_time(std::string_view day, std::string_view clock, DateTime& out);

}  // namespace toolkit::parse
