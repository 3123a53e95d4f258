#include "quote/names.hpp"

#include <pybind11/pybind11.h>

namespace toolkit::quote::names {

namespace {

PyObject* interned(PyObject*& slot, const char* text) {
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(text);
        if (slot == nullptr) throw pybind11::error_already_set();
    }
    return slot;
}

}  // namespace

#define TOOLKIT_NAME(attr)                   \
    PyObject* attr() {                       \
        static PyObject* slot = nullptr;     \
        return interned(slot, #attr);        \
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
    PyObject* value = PyDict_GetItemWithError(dict, name);
    Py_XINCREF(value);
    Py_DECREF(dict);
    if (value != nullptr || PyErr_Occurred()) return value;
    return PyObject_GetAttr(obj, name);
}

}  // namespace toolkit::quote
