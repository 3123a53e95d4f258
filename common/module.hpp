// The entry of an extension module whose body may fail the import with the
// error of the import it makes (a missing NumPy fails `import TavGetKBar`
// with numpy's own ModuleNotFoundError, as a Python module's body would),
// where PYBIND11_MODULE would wrap it in "ImportError: initialization failed".
//
//     TOOLKIT_MODULE(TavGetKBar, m) { m.attr("np") = py::module_::import("numpy"); ... }
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#define TOOLKIT_MODULE(name, variable)                                                      \
    static void toolkit_module_body_##name(::pybind11::module_&);                           \
    static int toolkit_module_exec_##name(PyObject* module) {                              \
        try {                                                                               \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(module);           \
            toolkit_module_body_##name(m);                                                  \
            return 0;                                                                       \
        } catch (::pybind11::error_already_set & error) {                                   \
            error.restore();                                                                \
        } catch (const std::exception& error) {                                             \
            PyErr_SetString(PyExc_ImportError, error.what());                               \
        }                                                                                   \
        return -1;                                                                          \
    }                                                                                       \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                  \
        static PyModuleDef_Slot slots[] = {                                                 \
            {Py_mod_exec, reinterpret_cast<void*>(&toolkit_module_exec_##name)},            \
            {0, nullptr}};                                                                  \
        static PyModuleDef def{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,    \
                               nullptr, nullptr, nullptr};                                  \
        return PyModuleDef_Init(&def);                                                      \
    }                                                                                       \
    static void toolkit_module_body_##name(::pybind11::module_& variable)
