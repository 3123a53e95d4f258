/*
 * Turns a native `Steps` object into a real Python generator. `make_generator` wraps the steps as
 * an iterator object and hands it to one of two generator functions compiled from the Python
 * source below, then names the result. `driver` compiles that source into a dict on its first call
 * and looks the chosen function up in it on every call. `close_iterator` closes an iterator given
 * by a script only when it has a `close` method.
 */
#include "common/generator.hpp"

#include <pybind11/eval.h>

#include "common/cached.hpp"

namespace toolkit {

namespace {

// `drive` calls next() by hand so that the value of a StopIteration becomes its return value, and
// an error thrown in at the yield leaves it. `drive_absorbing` lets GeneratorExit through and
// catches every other error at the yield: with `ending` it returns, otherwise the loop asks for
// the next item. In both, `finally` closes the steps on every exit.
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

def drive_absorbing(steps, ending):
    try:
        for item in steps:
            try:
                yield item
            except GeneratorExit:
                raise
            except BaseException:
                if ending:
                    return
    finally:
        steps.close()
)";

// The driving generator functions ("drive", "drive_absorbing"), compiled
// once per module and kept for the life of the interpreter.
PyObject* driver(const char* name) {
    static Cached<PyObject*> scope;
    PyObject* functions = scope.get([] {
        py::dict made;
        // Gives the executed source `next`, StopIteration, GeneratorExit and BaseException.
        made["__builtins__"] = py::module_::import("builtins");
        py::exec(kDriver, made);
        // The dict's reference passes to the cache and is never released, so the borrowed
        // functions stay valid.
        return made.release().ptr();
    });
    // A borrowed reference, which is why the caller uses reinterpret_borrow.
    return PyDict_GetItemString(functions, name);
}

}  // namespace

py::object make_generator(std::unique_ptr<Steps> steps, const char* name, const char* qualname,
                          Thrown thrown) {
    py::object wrapped = wrap_steps(std::move(steps));
    // End and Continue share `drive_absorbing`, and the flag is true only for End.
    py::object gen =
        thrown == Thrown::Raise
            ? py::reinterpret_borrow<py::object>(driver("drive"))(wrapped)
            : py::reinterpret_borrow<py::object>(driver("drive_absorbing"))(
                  wrapped, thrown == Thrown::End);
    // Without these, the generator would report the driver's name, such as "drive".
    gen.attr("__name__") = name;
    gen.attr("__qualname__") = qualname;
    return gen;
}

void close_iterator(const py::handle& iterator) {
    PyObject* close = PyObject_GetAttrString(iterator.ptr(), "close");
    if (close == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    PyObject* result = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
}

}  // namespace toolkit
