// Quote rows: the UTF-8 payload of a quote message split at every ",",
// nothing trimmed.
#pragma once

#include <Python.h>

#include <cstddef>

namespace toolkit::quote {

// The row as a new list of str, or nullptr with UnicodeDecodeError set when
// the payload is not valid UTF-8. Each field is decoded by itself: a ","
// never occurs inside a multi-byte character, so this is the payload decoded
// and then split.
PyObject* split_row(const char* data, std::size_t size);

}  // namespace toolkit::quote
