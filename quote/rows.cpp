#include "quote/rows.hpp"

#include <cstring>
#include <vector>

namespace toolkit::quote {

namespace {

// One field as str: plain ASCII is copied as it is, anything else goes
// through the strict UTF-8 decoder.
PyObject* field_text(const char* start, std::size_t size, bool ascii) {
    if (!ascii) return PyUnicode_DecodeUTF8(start, static_cast<Py_ssize_t>(size), "strict");
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (text != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(text), start, size);
    return text;
}

// The fields made so far: on the stack for the usual short rows.
class Fields {
public:
    ~Fields() {
        for (std::size_t i = 0; i < size_; ++i) Py_XDECREF(at(i));
    }
    void push(PyObject* field) {
        if (size_ < kInline) {
            inline_[size_++] = field;
            return;
        }
        if (size_ == kInline) spill_.assign(inline_, inline_ + kInline);
        spill_.push_back(field);
        ++size_;
    }
    std::size_t size() const { return size_; }
    // Hands field i over to the caller.
    PyObject* take(std::size_t i) {
        PyObject*& slot = size_ <= kInline ? inline_[i] : spill_[i];
        PyObject* field = slot;
        slot = nullptr;
        return field;
    }

private:
    static constexpr std::size_t kInline = 32;
    PyObject* at(std::size_t i) const { return size_ <= kInline ? inline_[i] : spill_[i]; }
    PyObject* inline_[kInline];
    std::vector<PyObject*> spill_;
    std::size_t size_ = 0;
};

}  // namespace

PyObject* split_row(const char* data, std::size_t size) {
    // One pass: find the commas and see whether each field is plain ASCII.
    Fields fields;
    const char* start = data;
    unsigned char high = 0;
    for (const char* p = data, *end = data + size;; ++p) {
        if (p == end || *p == ',') {
            PyObject* field = field_text(start, p - start, high < 0x80);
            if (field == nullptr) return nullptr;
            fields.push(field);
            if (p == end) break;
            start = p + 1;
            high = 0;
        } else {
            high |= static_cast<unsigned char>(*p);
        }
    }
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(fields.size()));
    if (row == nullptr) return nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) PyList_SET_ITEM(row, i, fields.take(i));
    return row;
}

}  // namespace toolkit::quote
