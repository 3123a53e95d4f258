// Printing through the interpreter's `print`, so that redirection of
// `sys.stdout` and output capture see what the modules print.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit {

namespace py = pybind11;

// builtins.print(text): the text and one line end on sys.stdout.
void print_line(const py::handle& text);

// builtins.print looked up once, for a call that prints many lines.
class LinePrinter {
public:
    LinePrinter();
    // print(text), as print_line does.
    void operator()(const py::handle& text) const;

private:
    py::object print_;
};

}  // namespace toolkit
