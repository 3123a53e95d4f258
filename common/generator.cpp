#include "common/generator.hpp"

#include <pybind11/eval.h>

namespace toolkit {

namespace {

constexpr const char* kDriver = R"(
def drive(steps):
    try:
        while True:
            try:
                item = next(steps)
            except StopIteration as stop:
                return stop.value
            yield item
    finally:
        steps.close()
)";

// The driving generator function, compiled once per module and kept for the
// life of the interpreter.
PyObject* driver() {
    static PyObject* drive = nullptr;
    if (drive == nullptr) {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(kDriver, scope);
        drive = scope["drive"].ptr();
        Py_INCREF(drive);
    }
    return drive;
}

}  // namespace

py::object make_generator(const py::handle& steps, const char* name, const char* qualname) {
    py::object gen = py::reinterpret_borrow<py::object>(driver())(steps);
    gen.attr("__name__") = name;
    gen.attr("__qualname__") = qualname;
    return gen;
}

}  // namespace toolkit
