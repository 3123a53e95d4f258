/*
 * Decides whether a reply record line belongs to an order id. It finds the first comma through the
 * Python unicode API and compares the field before it with the id.
 */
#include "command/record_line.hpp"

#include "common/text.hpp"

namespace toolkit {

bool matches_order(const py::handle& line, const py::handle& orderid) {
    if (value_equals(orderid, py::str("All"))) return true;
    Py_ssize_t comma = PyUnicode_FindChar(line.ptr(), ',', 0, PyUnicode_GetLength(line.ptr()), 1);
    // PyUnicode_FindChar returns -2 with a Python exception set on error, and -1 when there is no
    // comma.
    if (comma == -2) throw py::error_already_set();
    if (comma < 0) return value_equals(line, orderid);
    PyObject* first = PyUnicode_Substring(line.ptr(), 0, comma);
    if (first == nullptr) throw py::error_already_set();
    // reinterpret_steal takes ownership of the new substring, so it is released after the
    // comparison.
    return value_equals(py::reinterpret_steal<py::object>(first), orderid);
}

}  // namespace toolkit
