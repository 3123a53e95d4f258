/*
 * Checks that the trading application runs. It runs the process listing through the shell, decodes
 * the bytes as Big5 and searches the text for the name. When the name is absent, it prints a
 * notice and calls exit.
 */
#include "transport/app_check.hpp"

#include "common/errors.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "transport/listing.hpp"

namespace toolkit {

const char* const kTavrinListing = "tasklist /FI \"IMAGENAME eq Tavrin.exe\" /SVC";
const char* const kSimbrookListing = "tasklist /FI \"IMAGENAME eq Simbrook.exe\" /SVC";

py::str listing_text(const std::string& cmd) {
    py::bytes output = run_shell(cmd);
    char* data = nullptr;
    Py_ssize_t size = 0;
    // The pointer is borrowed from `output`, which stays alive until the decode has copied the
    // bytes.
    if (PyBytes_AsStringAndSize(output.ptr(), &data, &size) != 0) throw py::error_already_set();
    return decode(std::string_view(data, static_cast<std::size_t>(size)), "big5");
}

namespace {

py::object lookup_exit(const py::handle& module_globals) {
    PyObject* found = PyDict_GetItemString(module_globals.ptr(), "exit");
    // The dictionary lookup gives a borrowed reference, which is taken into an owned object here.
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    py::module_ builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, "exit")) return builtins.attr("exit");
    raise_builtin(PyExc_NameError, "name 'exit' is not defined");
}

}  // namespace

void check_tavrin_running(const py::handle& module_globals) {
    py::str listing = listing_text(kTavrinListing);
    // This is a case-sensitive substring test; -1 means a Python error is pending.
    int found = PyUnicode_Contains(listing.ptr(), py::str("Tavrin").ptr());
    if (found < 0) throw py::error_already_set();
    if (found) return;
    print_line(py::str("Tavrin尚未開啟"));
    lookup_exit(module_globals)(-1);
}

}  // namespace toolkit
