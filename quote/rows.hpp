// Quote rows: the UTF-8 payload of a quote message split at every ",",
// nothing trimmed.
#pragma once

#include <Python.h>

#include <cstddef>

namespace toolkit::quote {

// The row as a new list of str, `payload.decode().split(",")`, or nullptr
// with the error set (UnicodeDecodeError when the payload is not valid
// UTF-8).
PyObject* split_row(const char* data, std::size_t size);

}  // namespace toolkit::quote
