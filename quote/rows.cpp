/*
 * Splits a payload into a list of str, restoring any thrown Python error as a set error and
 * returning nullptr.
 */
#include "quote/rows.hpp"

#include <string_view>

#include "common/text.hpp"

namespace toolkit::quote {

PyObject* split_row(const char* data, std::size_t size) {
    std::string_view payload(data, size);
    try {
        return Utf8Text(payload).split(payload, ",").release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

}  // namespace toolkit::quote
