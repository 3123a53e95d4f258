#include "vendordata/ready_bars.hpp"

#include <pybind11/numpy.h>
// datetime.h keeps its API pointer per translation unit: this one imports it.
#include <datetime.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/cached.hpp"
#include "common/errors.hpp"
#include "common/globals.hpp"
#include "common/parse.hpp"
#include "common/text.hpp"
#include "transport/form_post.hpp"
#include "transport/hosts.hpp"
#include "vendordata/vendor_login.hpp"

namespace toolkit::ready_bars {

using namespace pybind11::literals;

namespace {

constexpr const char* kPath = "/assets/download/getSomeKbar.php";
constexpr const char* kKeys[] = {"time", "product", "open", "high", "low", "close", "volume",
                                 "amount"};
constexpr std::size_t kNumbers = 6;

// Names made once, for the life of the interpreter.
struct Names {
    PyObject* keys[8];
    PyObject* format;
    PyObject* strptime;
    PyObject* numpy;

    Names() {
        for (std::size_t i = 0; i < 8; ++i) keys[i] = intern(kKeys[i]);
        format = intern("%Y-%m-%d %H:%M:%S");
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
        py::object method =
            py::handle(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType)).attr("strptime");
        strptime = method.release().ptr();
        numpy = py::module_::import("numpy").release().ptr();
    }

    static PyObject* intern(const char* text) {
        PyObject* name = PyUnicode_InternFromString(text);
        if (name == nullptr) throw py::error_already_set();
        return name;
    }
};

const Names& names() {
    static Cached<Names> made;
    return made.get([] { return Names(); });
}

[[noreturn]] void missing_field() { raise_builtin(PyExc_IndexError, "list index out of range"); }

// The next field of a line, IndexError when the line has no more.
std::string_view next_field(parse::Pieces& fields) {
    if (fields.done()) missing_field();
    return fields.next();
}

// datetime.strptime(day + " " + clock, format), natively for the canonical
// form; a new reference.
PyObject* date_time(const Utf8Text& text, std::string_view day, std::string_view clock) {
    parse::DateTime t;
    if (parse::canonical_date_time(day, clock, t)) {
        PyObject* value = PyDateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute,
                                                     t.second, 0);
        if (value == nullptr) throw py::error_already_set();
        return value;
    }
    py::str joined = concat({text.str(day), py::str(" "), text.str(clock)});
    PyObject* value =
        PyObject_CallFunctionObjArgs(names().strptime, joined.ptr(), names().format, nullptr);
    if (value == nullptr) throw py::error_already_set();
    return value;
}

// float(field), natively for the canonical decimal form.
double number(const Utf8Text& text, std::string_view field) {
    double value;
    if (parse::canonical_decimal(field, value)) return value;
    PyObject* number = PyFloat_FromString(text.str(field).ptr());
    if (number == nullptr) throw py::error_already_set();
    value = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return value;
}

// Field 2 of a line that has been read once already.
std::string_view product_of(std::string_view line) {
    parse::Pieces fields(line, " ");
    fields.next();
    fields.next();
    return fields.next();
}

// The products (field 2 of every line) as a NumPy array of the Unicode
// type `np.array(texts, dtype=str)` gives, `width` characters wide (the
// longest text, at least one), read in a second pass over the lines.
py::array product_array(std::string_view reply, std::size_t count, std::size_t width,
                        bool ascii) {
    py::dtype type = py::dtype::from_args(py::str("<U" + std::to_string(width)));
    py::array array(type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(count)});
    auto* out = static_cast<std::uint32_t*>(array.mutable_data());
    std::memset(out, 0, count * width * sizeof(std::uint32_t));
    for (parse::Pieces lines(reply, "\n"); !lines.done(); out += width) {
        std::string_view p = product_of(lines.next());
        if (ascii) {
            for (std::size_t k = 0; k < p.size(); ++k) out[k] = static_cast<unsigned char>(p[k]);
        } else {
            parse::to_ucs4(p, out);
        }
    }
    return array;
}

// The bar dictionary rebuilt with a module `np` that a script put in place
// of NumPy: each array made by its `np.array` from the list of values.
py::dict through_module_np(const py::object& np, py::object columns[8]) {
    py::object array = np.attr("array");
    py::module_ builtins = py::module_::import("builtins");
    py::dict bars;
    bars[names().keys[0]] = array(columns[0].attr("tolist")(), "dtype"_a = builtins.attr("object"));
    bars[names().keys[1]] = array(columns[1].attr("tolist")(), "dtype"_a = builtins.attr("str"));
    for (std::size_t i = 2; i < 8; ++i) {
        bars[names().keys[i]] = array(columns[i].attr("tolist")(), "dtype"_a = np.attr("float64"));
    }
    return bars;
}

}  // namespace

py::object read_bars(const py::dict& globals, std::string_view body) {
    Utf8Text text(body);
    std::string_view reply = parse::strip_space(body);
    if (reply == "-1") return py::str("-1");

    const Names& n = names();
    std::size_t count = parse::count_pieces(reply, "\n");
    auto size = static_cast<py::ssize_t>(count);
    py::array times(py::dtype("O"), std::vector<py::ssize_t>{size});
    auto** time_slots = static_cast<PyObject**>(times.mutable_data());
    std::memset(time_slots, 0, count * sizeof(PyObject*));  // released as empty on an error
    py::array_t<double> numbers[kNumbers];
    double* columns[kNumbers];
    for (std::size_t i = 0; i < kNumbers; ++i) {
        numbers[i] = py::array_t<double>(size);
        columns[i] = numbers[i].mutable_data();
    }
    std::size_t width = 1;  // of the product column

    std::size_t row = 0;
    for (parse::Pieces lines(reply, "\n"); !lines.done(); ++row) {
        parse::Pieces fields(lines.next(), " ");
        std::string_view day = fields.next();
        std::string_view clock = next_field(fields);
        time_slots[row] = date_time(text, day, clock);
        std::string_view product = next_field(fields);
        std::size_t length = text.ascii() ? product.size() : parse::code_points(product);
        if (length > width) width = length;
        for (std::size_t i = 0; i < kNumbers; ++i) {
            columns[i][row] = number(text, next_field(fields));
        }
    }

    py::object columns_made[8] = {times, product_array(reply, count, width, text.ascii())};
    for (std::size_t i = 0; i < kNumbers; ++i) columns_made[2 + i] = numbers[i];
    py::object np = module_global(globals, "np");
    if (!np.is(py::handle(n.numpy))) return through_module_np(np, columns_made);
    py::dict bars;
    for (std::size_t i = 0; i < 8; ++i) bars[n.keys[i]] = columns_made[i];
    return bars;
}

py::object get_ta_kbar(const py::dict& globals, const py::object& sdate, const py::object& edate,
                       const py::object& product, const py::object& kind, const py::object& dn,
                       const py::object& cycle) {
    if (!vendor_login::logged_in(globals)) return py::str("0");
    FormFields request{
        {"sdate", sdate}, {"edate", edate}, {"product", product},
        {"kind", kind},   {"dn", dn},       {"cycle", cycle},
    };
    std::string body = form_post(vendor_url(kPath), request);
    return read_bars(globals, body);
}

}  // namespace toolkit::ready_bars
