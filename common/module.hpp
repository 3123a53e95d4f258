// The entry of an extension module whose body may fail the import with the
// error of the import it makes (a missing NumPy fails `import TavGetKBar`
// with numpy's own ModuleNotFoundError, as a Python module's body would),
// where PYBIND11_MODULE would wrap it in "ImportError: initialization failed".
//
//     TOOLKIT_MODULE(TavGetKBar, m) { m.attr("np") = py::module_::import("numpy"); ... }
//
// A failure of the body fails the import with: the Python error it carries;
// for pybind11's own error types (value_error, type_error, key_error, ...)
// the Python type each stands for; ImportError with the message for any
// other C++ exception; and whatever pybind11's translators make of an
// exception of no known type. Nothing escapes into the interpreter.
//
// The modules keep process-wide Python objects (interned names, types made
// once), so they declare that they cannot be loaded into more than one
// interpreter, where the interpreter knows the declaration (Python 3.12 on).
#pragma once

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#include <exception>

#ifdef Py_mod_multiple_interpreters
#define TOOLKIT_MODULE_INTERPRETERS_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TOOLKIT_MODULE_INTERPRETERS_SLOT
#endif

#define TOOLKIT_MODULE(name, variable)                                                      \
    static void toolkit_module_body_##name(::pybind11::module_&);                           \
    static int toolkit_module_exec_##name(PyObject* module) {                              \
        try {                                                                               \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(module);           \
            toolkit_module_body_##name(m);                                                  \
            return 0;                                                                       \
        } catch (::pybind11::error_already_set & error) {                                   \
            error.restore();                                                                \
        } catch (const ::pybind11::builtin_exception& error) {                              \
            error.set_error();                                                              \
        } catch (const std::exception& error) {                                             \
            PyErr_SetString(PyExc_ImportError, error.what());                               \
        } catch (...) {                                                                     \
            ::pybind11::detail::try_translate_exceptions();                                 \
        }                                                                                   \
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "initialization failed"); \
        return -1;                                                                          \
    }                                                                                       \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                  \
        static PyModuleDef_Slot slots[] = {                                                 \
            {Py_mod_exec, reinterpret_cast<void*>(&toolkit_module_exec_##name)},            \
            TOOLKIT_MODULE_INTERPRETERS_SLOT{0, nullptr}};                                  \
        static PyModuleDef def{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,    \
                               nullptr, nullptr, nullptr};                                  \
        return PyModuleDef_Init(&def);                                                      \
    }                                                                                       \
    static void toolkit_module_body_##name(::pybind11::module_& variable)
