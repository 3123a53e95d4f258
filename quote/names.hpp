// Interned attribute names of the quote objects, made once.
#pragma once

#include <Python.h>

namespace toolkit::quote::names {

PyObject* is_quote();
PyObject* port();
PyObject* table();
PyObject* prod_list();
PyObject* context();
PyObject* zsocket();

}  // namespace toolkit::quote::names

namespace toolkit::quote {

// `getattr(obj, name)` for an attribute that lives in the instance's
// `__dict__` (the classes have no class attributes): the dictionary is read
// first, the full lookup runs only when the name is not there. A new
// reference, or nullptr with the error set.
PyObject* instance_attr(PyObject* obj, PyObject* name);

}  // namespace toolkit::quote
