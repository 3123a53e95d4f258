// What every harness shares: an interpreter, for code that works on Python
// objects and for checks against Python's own behaviour, and a check that
// ends the run with a report.
#pragma once

#include <pybind11/embed.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Starts the interpreter once, before the first input, and hands the lock
// back: each input takes it with py::gil_scoped_acquire. Objects come from
// malloc, so AddressSanitizer sees their bounds and lifetimes too.
inline void start_python() {
    setenv("PYTHONMALLOC", "malloc", 1);
    pybind11::initialize_interpreter(false);
    PyEval_SaveThread();
}

// A broken promise of the code under test: a crash report with the input.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

}  // namespace fuzz
