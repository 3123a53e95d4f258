// The entry of every extension module of the project. Its body may fail the
// import with the error of the import it makes (a missing NumPy fails
// `import TavGetKBar` with numpy's own ModuleNotFoundError, as a Python
// module's body would), where PYBIND11_MODULE would wrap it in
// "ImportError: initialization failed".
//
//     TOOLKIT_MODULE(TavGetKBar, m) { m.attr("np") = py::module_::import("numpy"); ... }
//
// A failure of the body fails the import with: the Python error it carries;
// for pybind11's own error types (value_error, type_error, key_error, ...)
// the Python type each stands for; ImportError with the message for any
// other C++ exception; and whatever pybind11's translators make of an
// exception of no known type. Nothing escapes into the interpreter.
//
// Otherwise it makes the checks PYBIND11_MODULE makes: the interpreter's
// version against the one built for, pybind11's internals made before the
// body runs, and a module imported again in the same interpreter (after
// `del sys.modules[...]`) given back as it was, its body not run twice.
//
// The modules keep process-wide Python objects (interned names, types made
// once, cached modules), so they load into the main interpreter only. A
// sub-interpreter's import fails with ImportError before anything else runs:
// pybind11's set-up takes the interpreter lock through PyGILState_Ensure,
// which in a sub-interpreter of Python 3.11 waits for ever on the lock its
// own thread holds. From 3.12 the interpreter also knows the declaration.
#pragma once

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>

#ifdef Py_mod_multiple_interpreters
#define TOOLKIT_MODULE_INTERPRETERS_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TOOLKIT_MODULE_INTERPRETERS_SLOT
#endif

namespace toolkit::module_entry {

// False, with ImportError set, when the calling thread runs in a
// sub-interpreter. Needs nothing of pybind11.
inline bool in_main_interpreter(const char* name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters",
                 name);
    return false;
}

// Sets the Python error of a failure of a module's body.
inline void set_body_error() {
    try {
        throw;
    } catch (::pybind11::error_already_set& error) {
        error.restore();
    } catch (const ::pybind11::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    } catch (...) {
        ::pybind11::detail::try_translate_exceptions();
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "initialization failed");
}

// Runs `body` on the module unless this interpreter completed it before;
// 0, or -1 with the error set.
template <typename Body>
int exec(PyObject* module, Body body) {
    try {
        ::pybind11::detail::ensure_internals();
        auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(module);
        if (::pybind11::detail::get_cached_module(m.attr("__spec__").attr("name")) == nullptr) {
            body(m);
            ::pybind11::detail::cache_completed_module(m);
        }
        return 0;
    } catch (...) {
        set_body_error();
    }
    return -1;
}

// The module definition of the multi-phase initialisation, or nullptr with
// the error set.
inline PyObject* init(PyModuleDef* def, const char* name) {
    if (!in_main_interpreter(name)) return nullptr;
    PYBIND11_CHECK_PYTHON_VERSION
    try {
        ::pybind11::detail::ensure_internals();
        return PyModuleDef_Init(def);
    } catch (...) {
        set_body_error();
    }
    return nullptr;
}

}  // namespace toolkit::module_entry

#define TOOLKIT_MODULE(name, variable)                                                        \
    static void toolkit_module_body_##name(::pybind11::module_&);                             \
    static int toolkit_module_exec_##name(PyObject* module) {                                \
        return ::toolkit::module_entry::exec(module, &toolkit_module_body_##name);            \
    }                                                                                         \
    PYBIND11_PLUGIN_DECL(name)                                                                \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                    \
        static PyModuleDef_Slot slots[] = {                                                   \
            {Py_mod_create,                                                                   \
             reinterpret_cast<void*>(&::pybind11::detail::cached_create_module)},             \
            {Py_mod_exec, reinterpret_cast<void*>(&toolkit_module_exec_##name)},              \
            TOOLKIT_MODULE_INTERPRETERS_SLOT{0, nullptr}};                                    \
        static PyModuleDef def{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,      \
                               nullptr, nullptr, nullptr};                                    \
        return ::toolkit::module_entry::init(&def, #name);                                    \
    }                                                                                         \
    static void toolkit_module_body_##name(::pybind11::module_& variable)
