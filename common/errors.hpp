// Native failures raised as the Python errors a script already catches.
//
// Every function here sets the Python error and throws
// pybind11::error_already_set, so the error leaves through pybind11's own
// path and every RAII owner on the way releases its handle.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace toolkit {

namespace py = pybind11;

// The OSError subclass for the errno (ConnectionRefusedError, FileNotFoundError, ...).
[[noreturn]] void raise_os_error(int error_number);
[[noreturn]] void raise_os_error(int error_number, const std::string& filename);
// The same with a library's own text for the errno (zmq_strerror, ...),
// which knows the library's own error numbers.
[[noreturn]] void raise_os_error_text(int error_number, const char* text);

// An instance of `module.attr` built from `args`, raised.
[[noreturn]] void raise_python(const char* module, const char* attr, const py::tuple& args);

// An exception instance already built (its attributes set), raised.
[[noreturn]] void raise_instance(const py::object& error);

// TypeError, ValueError, KeyError, ... with a message.
[[noreturn]] void raise_builtin(PyObject* type, const std::string& message);

// subprocess.CalledProcessError(returncode, cmd, output).
[[noreturn]] void raise_called_process_error(int returncode, const std::string& cmd,
                                             const py::bytes& output);

}  // namespace toolkit
