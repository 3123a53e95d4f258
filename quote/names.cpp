/*
 * Gives one function per attribute name, each returning an interned str from its own static cache.
 * instance_attr reads such a name from the instance dictionary before falling back to the full
 * lookup.
 */
#include "quote/names.hpp"

#include <pybind11/pybind11.h>

#include "common/cached.hpp"

namespace toolkit::quote::names {

// #attr turns the function's name into the attribute string, so both always share one spelling.
#define TOOLKIT_NAME(attr)                                                                \
    PyObject* attr() {                                                                    \
        static Cached<PyObject*> name;                                                    \
        return name.get([] { return made_or_raise(PyUnicode_InternFromString(#attr)); }); \
    }

TOOLKIT_NAME(is_quote)
TOOLKIT_NAME(port)
TOOLKIT_NAME(table)
TOOLKIT_NAME(prod_list)
TOOLKIT_NAME(context)
TOOLKIT_NAME(zsocket)

#undef TOOLKIT_NAME

}  // namespace toolkit::quote::names

namespace toolkit::quote {

PyObject* instance_attr(PyObject* obj, PyObject* name) {
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (dict == nullptr) {
        // No instance dictionary (an object of another kind): the full lookup.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return PyObject_GetAttr(obj, name);
    }
    // The result is borrowed, so it is increfed before the dictionary, which may hold the only
    // reference, is released.
    PyObject* value = PyDict_GetItemWithError(dict, name);
    Py_XINCREF(value);
    Py_DECREF(dict);
    if (value != nullptr || PyErr_Occurred()) return value;
    return PyObject_GetAttr(obj, name);
}

}  // namespace toolkit::quote
