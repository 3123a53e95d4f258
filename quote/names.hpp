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
