// The reading of vendor reply bodies: any bytes are strict UTF-8 exactly when
// Python's codec says so; valid text is stripped, cut into lines and fields
// and counted as str.strip and str.split do; a field the number fast path
// takes is float() of it bit for bit, and a day and clock the date-time fast
// path takes are datetime.strptime of them, which in turn the fast path
// takes whenever they have its canonical shape. The fast paths are checked
// against Python only where they accepted (or the shape is theirs), so the
// harness stays fast. The whole readers that fill lists and arrays made to
// the size of a first count (market-information rows, the bar columns with
// the product column's width) give what a Python implementation of the same
// reading gives: the same value, or an error of the same type.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/parse.hpp"
#include "common/text.hpp"
#include "fuzz/embedded_python.hpp"
#include "vendordata/market_info.hpp"
#include "vendordata/ready_bars.hpp"
// After Python.h; datetime.h keeps its API pointer per translation unit.
#include <datetime.h>

namespace py = pybind11;
using namespace toolkit;

namespace {

// The separators the vendor replies are cut at: lines, the fields of a bar,
// of a market-information row, and the groups of an indicator.
constexpr const char* kSeparators[] = {"\n", " ", ",", "],"};
// Checks against Python per input, at most: keeps a long input cheap.
constexpr int kNumberChecks = 32;
constexpr int kDateChecks = 8;

PyObject* strptime_format;
PyObject* strptime_method;

// The readers as a Python author writes them, and the comparison of their
// outcomes with the native readers'. The bar reader repeats python_bars of
// tests/test_ready_bars.py: the bare interpreter here cannot import a test module.
constexpr const char* kPythonReaders = R"(
import datetime
import numpy as np

KEYS = ["time", "product", "open", "high", "low", "close", "volume", "amount"]
FORMAT = "%Y-%m-%d %H:%M:%S"

def market_rows(body):
    return [line.split(",") for line in body.decode().strip("\n").split("\n")]

def bars(body):
    reply = body.decode().strip()
    if reply == "-1":
        return "-1"
    columns = [[] for _ in KEYS]
    for line in reply.split("\n"):
        fields = line.split(" ")
        columns[0].append(datetime.datetime.strptime(fields[0] + " " + fields[1], FORMAT))
        columns[1].append(fields[2])
        for i in range(6):
            columns[2 + i].append(float(fields[3 + i]))
    return {"time": np.array(columns[0], dtype=object),
            "product": np.array(columns[1], dtype=str),
            **{k: np.array(c, dtype=np.float64) for k, c in zip(KEYS[2:], columns[2:])}}

def outcome(read, body):
    try:
        return read(body)
    except Exception as error:
        return type(error)

def same_rows(native, body):
    python = outcome(market_rows, body)
    if isinstance(python, type):
        return native is python
    return (type(native) is list and all(type(row) is list for row in native)
            and all(type(f) is str for row in native for f in row) and native == python)

def same_bars(native, body):
    python = outcome(bars, body)
    if isinstance(python, (type, str)):
        return native is python if isinstance(python, type) else native == python
    if type(native) is not dict or list(native) != KEYS:
        return False
    if any(native[k].dtype != python[k].dtype for k in KEYS):
        return False
    # bit for bit: -0.0 and NaN included
    return (native["time"].tolist() == python["time"].tolist()
            and native["product"].tolist() == python["product"].tolist()
            and all(native[k].view(np.int64).tolist() == python[k].view(np.int64).tolist()
                    for k in KEYS[2:]))
)";
PyObject* python_readers;   // the namespace of kPythonReaders
PyObject* bar_globals;      // a module's globals with `np` as NumPy

py::object steal(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

bool equal(const py::handle& a, const py::handle& b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    fuzz::require(result >= 0, "a comparison raised");
    return result == 1;
}

bool within(std::string_view piece, std::string_view whole) {
    return piece.data() >= whole.data() && piece.data() + piece.size() <= whole.data() + whole.size();
}

// The pieces of `text` at `sep`: views into it, as many as count_pieces
// says, and, for valid UTF-8, what str.split gives, also through Utf8Text.
void check_split(const Utf8Text* text, const py::handle& str, std::string_view bytes,
                 const char* sep) {
    std::size_t count = 0;
    for (parse::Pieces pieces(bytes, sep); !pieces.done(); ++count) {
        fuzz::require(within(pieces.next(), bytes), "a piece outside the text");
    }
    fuzz::require(count == parse::count_pieces(bytes, sep), "count_pieces and Pieces differ");
    if (text == nullptr) return;
    py::list made = text->split(bytes, sep);
    fuzz::require(static_cast<std::size_t>(PyList_GET_SIZE(made.ptr())) == count,
                  "Utf8Text::split and Pieces differ in number");
    py::object python = steal(PyUnicode_Split(str.ptr(), py::str(sep).ptr(), -1));
    fuzz::require(equal(made, python), "a split that str.split disagrees with");
}

// canonical_decimal(field) is float(field), bit for bit.
void check_number(std::string_view field, int& budget) {
    double fast;
    if (!parse::canonical_decimal(field, fast) || budget-- <= 0) return;
    py::object text = steal(PyUnicode_FromStringAndSize(field.data(), field.size()));
    PyObject* number = PyFloat_FromString(text.ptr());
    fuzz::require(number != nullptr, "a number float() refuses");
    double slow = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    fuzz::require(std::memcmp(&fast, &slow, sizeof fast) == 0, "a number that is not float()'s");
}

// Whether `day` and `clock` have the shape "DDDD-DD-DD" and "DD:DD:DD" of
// ASCII digits.
bool canonical_shape(std::string_view day, std::string_view clock) {
    auto shaped = [](std::string_view text, const char* shape) {
        if (text.size() != std::strlen(shape)) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool is_digit = text[i] >= '0' && text[i] <= '9';
            if (shape[i] == 'D' ? !is_digit : text[i] != shape[i]) return false;
        }
        return true;
    };
    return shaped(day, "DDDD-DD-DD") && shaped(clock, "DD:DD:DD");
}

// canonical_date_time(day, clock) is datetime.strptime(day + " " + clock,
// format); in the canonical shape the two accept the same texts.
void check_date_time(std::string_view day, std::string_view clock, int& budget) {
    parse::DateTime t;
    bool fast = parse::canonical_date_time(day, clock, t);
    bool shaped = canonical_shape(day, clock);
    fuzz::require(!fast || shaped, "a date-time of another shape taken");
    if (!shaped || budget-- <= 0) return;
    std::string joined;
    joined.append(day).append(" ").append(clock);
    py::object text = steal(PyUnicode_FromStringAndSize(joined.data(), joined.size()));
    PyObject* slow =
        PyObject_CallFunctionObjArgs(strptime_method, text.ptr(), strptime_format, nullptr);
    if (slow == nullptr) {
        fuzz::require(PyErr_ExceptionMatches(PyExc_ValueError),
                      "strptime raised other than ValueError");
        PyErr_Clear();
        fuzz::require(!fast, "a date-time strptime refuses");
        return;
    }
    py::object value = py::reinterpret_steal<py::object>(slow);
    fuzz::require(fast, "a canonical date-time strptime reads but the fast path refuses");
    py::object made = steal(PyDateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute,
                                                       t.second, 0));
    fuzz::require(equal(made, value), "a date-time that is not strptime's");
}

// Lines and fields as the bar reply is read: the first two fields of a line
// its day and clock, every field a number.
void check_fields(std::string_view reply) {
    int numbers = kNumberChecks, dates = kDateChecks;
    check_number(reply, numbers);
    for (parse::Pieces lines(reply, "\n"); !lines.done();) {
        parse::Pieces fields(lines.next(), " ");
        std::string_view day = fields.next();
        check_number(day, numbers);
        if (fields.done()) continue;
        std::string_view clock = fields.next();
        check_number(clock, numbers);
        check_date_time(day, clock, dates);
        while (!fields.done()) check_number(fields.next(), numbers);
    }
}

// A native reader's outcome: its value, or the type of its Python error.
template <typename Read>
py::object outcome(Read read) {
    try {
        return read();
    } catch (py::error_already_set& error) {
        return py::reinterpret_borrow<py::object>(error.type());
    }
}

// The market-information rows and the bar dictionary of `body`, against the
// Python readers.
void check_readers(std::string_view body) {
    py::dict python = py::reinterpret_borrow<py::dict>(python_readers);
    py::bytes bytes(body.data(), body.size());
    py::object rows = outcome([&] { return market_info::read_rows(body); });
    fuzz::require(python["same_rows"](rows, bytes).cast<bool>(),
                  "market-information rows that the Python reader does not give");
    auto globals = py::reinterpret_borrow<py::dict>(bar_globals);
    py::object bars = outcome([&] { return ready_bars::read_bars(globals, body); });
    fuzz::require(python["same_bars"](bars, bytes).cast<bool>(),
                  "bars that the Python reader does not give");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_python();
    py::gil_scoped_acquire gil;
    PyDateTime_IMPORT;
    fuzz::require(PyDateTimeAPI != nullptr, "no datetime module");
    strptime_format = PyUnicode_InternFromString("%Y-%m-%d %H:%M:%S");
    py::object method =
        py::handle(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType)).attr("strptime");
    strptime_method = method.release().ptr();
    py::dict readers;
    py::exec(kPythonReaders, readers);
    python_readers = readers.release().ptr();
    py::dict globals;
    globals["np"] = py::module_::import("numpy");
    bar_globals = globals.release().ptr();
    // The caches of the readers (names, NumPy's API) made before the first input.
    check_readers("2024-01-05 09:01:00 TXF 1 2 3 4 5 6");
    // White space, once for every code point, as str.isspace tells it.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        fuzz::require(parse::is_space(cp) == (Py_UNICODE_ISSPACE(cp) != 0),
                      "white space that str.isspace disagrees with");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    bool ascii = parse::is_ascii(body);
    bool utf8 = parse::is_utf8(body);
    bool every_byte_ascii = true;
    for (char c : body) every_byte_ascii &= static_cast<unsigned char>(c) < 0x80;
    fuzz::require(ascii == every_byte_ascii, "is_ascii wrong");
    fuzz::require(!ascii || utf8, "ASCII that is not UTF-8");

    py::gil_scoped_acquire gil;
    PyObject* decoded = PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(size), "strict");
    if (decoded == nullptr) {
        fuzz::require(PyErr_ExceptionMatches(PyExc_UnicodeDecodeError), "decoding raised oddly");
        PyErr_Clear();
    }
    py::object str = py::reinterpret_steal<py::object>(decoded);
    fuzz::require(utf8 == (decoded != nullptr), "UTF-8 validity that the codec disagrees with");

    // A reply reader refuses invalid text with the codec's own error.
    try {
        Utf8Text text(body);
        fuzz::require(utf8, "Utf8Text took invalid UTF-8");
    } catch (py::error_already_set& error) {
        fuzz::require(!utf8 && error.matches(PyExc_UnicodeDecodeError),
                      "Utf8Text raised other than the codec's UnicodeDecodeError");
    }

    check_readers(body);
    if (!utf8) {
        // The byte splitters take any bytes.
        for (const char* sep : kSeparators) check_split(nullptr, str, body, sep);
        return 0;
    }

    Utf8Text text(body);
    fuzz::require(text.ascii() == ascii, "Utf8Text::ascii wrong");
    auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str.ptr()));
    fuzz::require(parse::code_points(body) == length, "code_points is not len()");
    std::vector<std::uint32_t> points(length);
    parse::to_ucs4(body, points.data());
    int kind = PyUnicode_KIND(str.ptr());
    const void* chars = PyUnicode_DATA(str.ptr());
    for (std::size_t i = 0; i < length; ++i) {
        fuzz::require(points[i] == PyUnicode_READ(kind, chars, i), "to_ucs4 wrong");
    }

    std::string_view stripped = parse::strip_space(body);
    fuzz::require(within(stripped, body), "strip_space outside the text");
    py::object python_stripped = str.attr("strip")();
    fuzz::require(equal(text.str(stripped), python_stripped), "strip_space is not str.strip()");
    for (char ch : {'\n', ','}) {
        std::string_view cut = parse::strip(body, ch);
        fuzz::require(within(cut, body), "strip outside the text");
        fuzz::require(equal(text.str(cut), str.attr("strip")(std::string(1, ch))),
                      "strip(ch) is not str.strip(ch)");
    }
    py::object lines = str.attr("strip")("\n").attr("split")("\n");
    fuzz::require(equal(text.lines(), lines), "Utf8Text::lines is not strip/split");

    for (const char* sep : kSeparators) check_split(&text, str, body, sep);
    check_fields(stripped);
    return 0;
}
