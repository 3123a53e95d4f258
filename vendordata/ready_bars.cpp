#include "vendordata/ready_bars.hpp"

#include "common/errors.hpp"
#include "common/globals.hpp"
#include "common/text.hpp"
#include "vendordata/form_post.hpp"
#include "vendordata/vendor_host.hpp"
#include "vendordata/vendor_login.hpp"

namespace toolkit::ready_bars {

using namespace pybind11::literals;

namespace {

constexpr const char* kPath = "/assets/download/getSomeKbar.php";
constexpr const char* kNumbers[] = {"open", "high", "low", "close", "volume", "amount"};

// fields[index], with the IndexError of a list.
py::object field(const py::list& fields, std::size_t index) {
    if (index >= py::len(fields)) raise_builtin(PyExc_IndexError, "list index out of range");
    return fields[index];
}

// float(text): ValueError when it does not read as a number.
py::object number(const py::object& text) {
    PyObject* value = PyFloat_FromString(text.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

py::object get_ta_kbar(const py::dict& globals, const py::object& sdate, const py::object& edate,
                       const py::object& product, const py::object& kind, const py::object& dn,
                       const py::object& cycle) {
    if (!vendor_login::logged_in(globals)) return py::str("0");
    FormFields request{
        {"sdate", sdate}, {"edate", edate}, {"product", product},
        {"kind", kind},   {"dn", dn},       {"cycle", cycle},
    };
    py::object reply = form_post_text(vendor_url(kPath), request).attr("strip")();
    if (value_equals(reply, "-1")) return py::str("-1");

    py::object strptime = py::module_::import("datetime").attr("datetime").attr("strptime");
    py::str format("%Y-%m-%d %H:%M:%S");
    py::str blank(" ");
    py::list times, products, numbers[6];
    for (const py::handle& line : split(reply, "\n")) {
        py::list fields = split(line, " ");
        py::object day = field(fields, 0);
        py::object clock = field(fields, 1);
        times.append(strptime(concat({day, blank, clock}), format));
        products.append(field(fields, 2));
        for (std::size_t i = 0; i < 6; ++i) numbers[i].append(number(field(fields, 3 + i)));
    }

    py::object np = module_global(globals, "np");
    py::object array = np.attr("array");
    py::dict bars;
    bars["time"] = array(times, "dtype"_a = py::module_::import("builtins").attr("object"));
    bars["product"] = array(products, "dtype"_a = py::module_::import("builtins").attr("str"));
    for (std::size_t i = 0; i < 6; ++i) {
        bars[kNumbers[i]] = array(numbers[i], "dtype"_a = np.attr("float64"));
    }
    return bars;
}

}  // namespace toolkit::ready_bars
