// The native step iterators behind the generators (see common/generator.hpp):
// a C++ object with `next` and `close`, shown to Python as an iterator with a
// `close()` method, tracked by the cycle collector.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace toolkit {

namespace py = pybind11;

class Steps {
public:
    virtual ~Steps() = default;
    // The next item as a new reference; nullptr to finish (no error set, or
    // StopIteration(value) set to give the generator's return value: see
    // stop_with) or to fail (another Python error set). May throw
    // pybind11::error_already_set or any exception pybind11 translates.
    virtual PyObject* next() = 0;
    // Releases what the iterator holds and finishes it; safe to call twice.
    virtual void close() = 0;
    // The Python objects held, for the cycle collector. After clear() the
    // iterator holds none and must be finished: next() returns nullptr.
    virtual int traverse(visitproc visit, void* arg) = 0;
    virtual void clear() = 0;
};

// The Python iterator that runs `steps`.
py::object wrap_steps(std::unique_ptr<Steps> steps);

// Finishes the steps with `value` as the generator's return value: sets
// StopIteration(value) and returns nullptr, for next() to return.
PyObject* stop_with(const py::handle& value);

}  // namespace toolkit
