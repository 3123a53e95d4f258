/*
 * Builds, decodes, compares and splits Python str objects through the interpreter's C API, turning
 * each failed call (nullptr or negative result) into a thrown py::error_already_set. require_str
 * guards concat and Utf8Join::text, so a non-str gets the TypeError of `str + x`. Utf8Text checks
 * its bytes once, in the constructor; new_str, str, split and lines then make str objects from
 * pieces of those bytes, copying ASCII bytes directly and decoding the rest.
 */
#include "common/text.hpp"

#include "common/errors.hpp"

#include <cstring>

#include "common/parse.hpp"

namespace toolkit {

void require_str(const py::handle& value) {
    if (!PyUnicode_Check(value.ptr())) {
        raise_builtin(PyExc_TypeError, std::string("can only concatenate str (not \"") +
                                           Py_TYPE(value.ptr())->tp_name + "\") to str");
    }
}

Utf8Join& Utf8Join::text(const py::handle& value) {
    require_str(value);
    bytes_.append(utf8_view(value));
    return *this;
}

py::str concat(std::initializer_list<py::handle> parts) {
    // Each part is checked before it is stored, so a non-str raises before any joining happens.
    py::list items(parts.size());
    std::size_t i = 0;
    for (const py::handle& part : parts) {
        require_str(part);
        items[i++] = part;
    }
    // The joined str is a new reference, stolen below so that it is released exactly once.
    PyObject* joined = PyUnicode_Join(py::str("").ptr(), items.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

std::string_view utf8_view(const py::handle& text) {
    Py_ssize_t size = 0;
    // The view points into the str's cached UTF-8 buffer, so the caller must keep `text` alive
    // while using it.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

py::str decode(std::string_view bytes, const char* encoding) {
    PyObject* text = PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                      encoding, "strict");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str decode_utf8(std::string_view bytes) {
    PyObject* text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str decode_utf8_stripped(std::string_view bytes, char ch) {
    // Decode the whole datagram first, so an invalid one fails exactly as
    // `bytes.decode()` would. A one-byte ASCII character never occurs inside
    // a multi-byte sequence, so stripping the bytes strips the text.
    py::str whole = decode_utf8(bytes);
    // For "\n\nab\n" with '\n', begin is 2 and end is 3 + 1 = 4, giving "ab"; input made only of
    // `ch` gives an empty str.
    std::size_t begin = bytes.find_first_not_of(ch);
    if (begin == std::string_view::npos) return py::str("");
    std::size_t end = bytes.find_last_not_of(ch) + 1;
    // When nothing was stripped, the text already decoded is returned instead of decoding again.
    if (begin == 0 && end == bytes.size()) return whole;
    return decode_utf8(bytes.substr(begin, end - begin));
}

bool value_equals(const py::handle& a, const py::handle& b) {
    // A result of -1 means the comparison raised.
    int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal != 0;
}

bool value_equals(const py::handle& a, const char* text) {
    return value_equals(a, py::str(text));
}

py::list split(const py::handle& text, const char* sep) {
    // A maxsplit of -1 means there is no limit on the number of splits.
    PyObject* parts = PyUnicode_Split(text.ptr(), py::str(sep).ptr(), -1);
    if (parts == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(parts);
}

Utf8Text::Utf8Text(std::string_view bytes) : bytes_(bytes), ascii_(parse::is_ascii(bytes)) {
    // Invalid bytes are decoded only so that Python's codec raises its own UnicodeDecodeError; the
    // result is discarded.
    if (!ascii_ && !parse::is_utf8(bytes)) decode_utf8(bytes);  // raises the codec's error
}

PyObject* Utf8Text::new_str(std::string_view piece) const {
    if (ascii_ || parse::is_ascii(piece)) {
        // Max char 127 makes a one-byte ASCII str, so a memcpy of the bytes is the whole
        // conversion.
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(piece.size()), 127);
        if (text != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(text), piece.data(), piece.size());
        return text;
    }
    return PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), "strict");
}

py::str Utf8Text::str(std::string_view piece) const {
    PyObject* text = new_str(piece);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::list Utf8Text::split(std::string_view piece, std::string_view sep) const {
    // One pass over the text: the list grows as the pieces are cut.
    py::list parts;
    for (parse::Pieces pieces(piece, sep); !pieces.done();) {
        PyObject* text = new_str(pieces.next());
        if (text == nullptr) throw py::error_already_set();
        int failed = PyList_Append(parts.ptr(), text);
        // The list holds its own reference after a successful append, so ours is dropped before
        // the failure check.
        Py_DECREF(text);
        if (failed != 0) throw py::error_already_set();
    }
    return parts;
}

// Stripping first keeps surrounding newlines from producing empty first or last lines.
py::list Utf8Text::lines() const { return split(parse::strip(bytes_, '\n'), "\n"); }

}  // namespace toolkit
