/*
 * Looks a module global up at call time, raising NameError the way Python does when the name is
 * missing.
 */
#include "common/globals.hpp"

#include <string>

#include "common/errors.hpp"

namespace toolkit {

py::object module_global(const py::dict& globals, const char* name) {
    // This is a borrowed lookup; a missing key gives nullptr, and that becomes the NameError
    // below.
    PyObject* value = PyDict_GetItemString(globals.ptr(), name);
    if (value == nullptr) {
        raise_builtin(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace toolkit
