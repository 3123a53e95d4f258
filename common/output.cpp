/*
 * Prints through the `builtins.print` found at the call, so a replaced `sys.stdout` receives the
 * text.
 */
#include "common/output.hpp"

namespace toolkit {

void print_line(const py::handle& text) { LinePrinter()(text); }

LinePrinter::LinePrinter() : print_(py::module_::import("builtins").attr("print")) {}

void LinePrinter::operator()(const py::handle& text) const {
    PyObject* result = PyObject_CallOneArg(print_.ptr(), text.ptr());
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
}

}  // namespace toolkit
