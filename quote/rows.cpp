#include "quote/rows.hpp"

#include <cstring>

namespace toolkit::quote {

PyObject* split_row(const char* data, std::size_t size) {
    const char* end = data + size;
    Py_ssize_t fields = 1;
    for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, ',', end - p)));
         ++p) {
        ++fields;
    }
    PyObject* row = PyList_New(fields);
    if (row == nullptr) return nullptr;
    const char* start = data;
    for (Py_ssize_t i = 0; i < fields; ++i) {
        const char* comma = static_cast<const char*>(std::memchr(start, ',', end - start));
        if (comma == nullptr) comma = end;
        PyObject* field = PyUnicode_DecodeUTF8(start, comma - start, "strict");
        if (field == nullptr) {
            Py_DECREF(row);
            return nullptr;
        }
        PyList_SET_ITEM(row, i, field);
        start = comma + 1;
    }
    return row;
}

}  // namespace toolkit::quote
