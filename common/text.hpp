// Text helpers with the interpreter's own semantics: strict UTF-8 decoding
// through Python's codec, concatenation that refuses what is not text as
// `str + x` does, and splitting and stripping as `str.split`/`str.strip` do.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace toolkit {

namespace py = pybind11;

// The parts joined, each of which must be a str ("can only concatenate str
// (not "int") to str" otherwise).
py::str concat(std::initializer_list<py::handle> parts);

// The UTF-8 bytes of texts joined, built without making Python objects:
// `Utf8Join().text(broker).raw(" GetEquity")` is the encoding of
// `broker + " GetEquity"`, with the same TypeError when `broker` is not a str.
class Utf8Join {
public:
    Utf8Join& text(const py::handle& value);
    Utf8Join& raw(std::string_view bytes) {
        bytes_.append(bytes);
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Raises the TypeError of `str + value` when `value` is not a str.
void require_str(const py::handle& value);

// The UTF-8 bytes of a str (UnicodeEncodeError for lone surrogates).
std::string_view utf8_view(const py::handle& text);

// Strict decoding through Python's codecs; raises UnicodeDecodeError.
py::str decode_utf8(std::string_view bytes);
py::str decode(std::string_view bytes, const char* encoding);

// `bytes.decode("utf-8")` with every `ch` removed from both ends of the text.
py::str decode_utf8_stripped(std::string_view bytes, char ch);

// `a == b` by the interpreter's value equality.
bool value_equals(const py::handle& a, const py::handle& b);
// `a == text`, the text a str made from its UTF-8 bytes.
bool value_equals(const py::handle& a, const char* text);

// `text.split(sep)` as a list of str.
py::list split(const py::handle& text, const char* sep);

// The cyclic garbage collector held off while a call builds the many lists
// of a result, none of which can be part of a cycle yet; it runs again,
// as the thresholds say, once the result is whole. A collector that was
// disabled stays disabled.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// Reply bytes read as strict UTF-8 text without decoding them whole: the
// check raises the UnicodeDecodeError of Python's codec, and pieces cut at
// ASCII characters become str objects one by one.
class Utf8Text {
public:
    explicit Utf8Text(std::string_view bytes);
    // Whether every byte is ASCII (one character a byte).
    bool ascii() const { return ascii_; }
    // The piece (a part of bytes() cut at ASCII characters) as a new str
    // reference; nullptr with a Python error set when out of memory.
    PyObject* new_str(std::string_view piece) const;
    py::str str(std::string_view piece) const;
    // `piece.split(sep)` as a list of str.
    py::list split(std::string_view piece, std::string_view sep) const;
    // `text.strip("\n").split("\n")`: the lines of the whole text.
    py::list lines() const;

private:
    std::string_view bytes_;
    bool ascii_;
};

}  // namespace toolkit
