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

def drive_ending(steps):
    try:
        for item in steps:
            try:
                yield item
            except GeneratorExit:
                raise
            except BaseException:
                return
    finally:
        steps.close()

def drive_continuing(steps):
    try:
        for item in steps:
            try:
                yield item
            except GeneratorExit:
                raise
            except BaseException:
                pass
    finally:
        steps.close()
)";

// The driving generator functions, compiled once per module and kept for the
// life of the interpreter.
PyObject* driver(Thrown thrown) {
    static PyObject* drivers[3] = {nullptr, nullptr, nullptr};
    if (drivers[0] == nullptr) {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(kDriver, scope);
        const char* names[3] = {"drive", "drive_ending", "drive_continuing"};
        for (int i = 0; i < 3; ++i) {
            drivers[i] = scope[names[i]].ptr();
            Py_INCREF(drivers[i]);
        }
    }
    return drivers[static_cast<int>(thrown)];
}

}  // namespace

py::object make_generator(std::unique_ptr<Steps> steps, const char* name, const char* qualname,
                          Thrown thrown) {
    py::object gen =
        py::reinterpret_borrow<py::object>(driver(thrown))(wrap_steps(std::move(steps)));
    gen.attr("__name__") = name;
    gen.attr("__qualname__") = qualname;
    return gen;
}

}  // namespace toolkit
