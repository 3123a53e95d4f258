/*
 * Sets a Python error and throws `error_already_set` so native failures surface as Python
 * exceptions.
 */
#include "common/errors.hpp"

#include <cerrno>

namespace toolkit {

// `PyErr_SetFromErrno` reads `errno`, so setting it first picks the message and the OSError
// subclass.
void raise_os_error(int error_number) {
    errno = error_number;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

void raise_os_error(int error_number, const std::string& filename) {
    errno = error_number;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    throw py::error_already_set();
}

void raise_os_error_text(int error_number, const char* text) {
    // OSError(errno, text) makes the subclass for the errno.
    PyObject* args = Py_BuildValue("(is)", error_number, text);
    if (args == nullptr) throw py::error_already_set();
    PyErr_SetObject(PyExc_OSError, args);
    Py_DECREF(args);
    throw py::error_already_set();
}

// The exception class is imported and called on every use, with the arguments unpacked
// positionally.
void raise_python(const char* module, const char* attr, const py::tuple& args) {
    raise_instance(py::module_::import(module).attr(attr)(*args));
}

void raise_instance(const py::object& error) {
    // Raises the instance with its own type, so a subclass instance keeps its subclass.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_builtin(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_called_process_error(int returncode, const std::string& cmd, const py::bytes& output) {
    raise_python("subprocess", "CalledProcessError", py::make_tuple(returncode, cmd, output));
}

}  // namespace toolkit
