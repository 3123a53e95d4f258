// Iterators that are real Python generators.
//
// The work of each step is native: `steps` (common/steps.hpp) produces the
// items and its `close()` releases what it holds. `make_generator` wraps it
// in a generator, so a script gets the whole generator protocol (send,
// throw, close, "generator already executing") and closing or releasing the
// generator closes `steps`. Nothing runs before the first item is asked for.
// A `StopIteration(value)` from `steps` (stop_with) makes `value` the
// generator's return value.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "common/steps.hpp"

namespace toolkit {

namespace py = pybind11;

// What an error thrown into the generator (its `throw()`) at a yielded item
// does; `close()` always ends the generator.
enum class Thrown {
    Raise,     // the error leaves the generator, which is finished
    End,       // the generator finishes quietly (throw() raises StopIteration)
    Continue,  // the error is dropped and the next item is asked for
};

py::object make_generator(std::unique_ptr<Steps> steps, const char* name, const char* qualname,
                          Thrown thrown = Thrown::Raise);

// Closes an iterator that a script handed over, as `yield from` does: calls
// its `close()` when it has one and does nothing otherwise (a list's
// iterator). An error of the close itself is thrown.
void close_iterator(const py::handle& iterator);

}  // namespace toolkit
