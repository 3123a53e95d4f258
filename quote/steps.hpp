// The native step iterators behind the quote generators (see
// common/generator.hpp): a C++ object with `next` and `close`, shown to
// Python as an iterator with a `close()` method.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace toolkit::quote {

namespace py = pybind11;

class Steps {
public:
    virtual ~Steps() = default;
    // The next item as a new reference; nullptr to finish (no error set) or
    // to fail (a Python error set). May throw pybind11::error_already_set.
    virtual PyObject* next() = 0;
    // Releases what the iterator holds and finishes it; safe to call twice.
    virtual void close() = 0;
    // The Python objects held, for the cycle collector.
    virtual int traverse(visitproc visit, void* arg) = 0;
    virtual void clear() = 0;
};

// The Python iterator that runs `steps`.
py::object wrap_steps(std::unique_ptr<Steps> steps);

}  // namespace toolkit::quote
