#include "common/steps.hpp"

#include <pybind11/detail/exception_translation.h>

#include "common/cached.hpp"

namespace toolkit {

namespace {

struct StepsObject {
    PyObject_HEAD
    Steps* steps;  // null once released, or in an object not made by wrap_steps
    bool running;  // inside next() or close()
};

StepsObject* object_of(PyObject* self) { return reinterpret_cast<StepsObject*>(self); }
Steps* steps_of(PyObject* self) { return object_of(self)->steps; }

// Runs `f`, turning a C++ exception into the Python error pybind11 makes of
// it for a bound function (the error carried, StopIteration, ValueError,
// RuntimeError with the message, ...).
template <typename F>
PyObject* guarded(F f) {
    try {
        return f();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Runs `f` on the steps of `self`, one call at a time: a call made while
// another runs (from Python code that the steps call back, or from another
// thread while the steps wait without the interpreter lock) raises
// ValueError, as a running generator does. Steps that are gone give `gone`.
template <typename F>
PyObject* exclusive(PyObject* self, PyObject* gone, F f) {
    StepsObject* object = object_of(self);
    if (object->steps == nullptr) return Py_XNewRef(gone);
    if (object->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    object->running = true;
    PyObject* result = guarded([&]() -> PyObject* { return f(*object->steps); });
    object->running = false;
    return result;
}

PyObject* steps_next(PyObject* self) {
    return exclusive(self, nullptr, [](Steps& steps) { return steps.next(); });
}

PyObject* steps_close(PyObject* self, PyObject*) {
    return exclusive(self, Py_None, [](Steps& steps) -> PyObject* {
        steps.close();
        Py_RETURN_NONE;
    });
}

int steps_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Steps* steps = steps_of(self);
    return steps != nullptr ? steps->traverse(visit, arg) : 0;
}

int steps_clear(PyObject* self) {
    // Never under a running call: the caller holds a reference then, so the
    // object is not garbage.
    if (Steps* steps = steps_of(self)) steps->clear();
    return 0;
}

void steps_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Keep a pending error (the one being raised) across the release.
    PyObject *error_type, *error_value, *error_tb;
    PyErr_Fetch(&error_type, &error_value, &error_tb);
    try {
        delete steps_of(self);
    } catch (...) {
    }
    PyErr_Restore(error_type, error_value, error_tb);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef steps_methods[] = {
    {"close", steps_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot steps_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(steps_next)},
    {Py_tp_methods, steps_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(steps_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(steps_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(steps_dealloc)},
    {0, nullptr},
};

// Made by wrap_steps only: Python cannot make one (type(steps)() raises
// TypeError).
PyType_Spec steps_spec = {"toolkit.steps", sizeof(StepsObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                              Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          steps_slots};

PyObject* steps_type() {
    static Cached<PyObject*> type;
    return type.get([] { return made_or_raise(PyType_FromSpec(&steps_spec)); });
}

}  // namespace

py::object wrap_steps(std::unique_ptr<Steps> steps) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(steps_type());
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    object_of(self)->steps = steps.release();
    object_of(self)->running = false;
    return py::reinterpret_steal<py::object>(self);
}

PyObject* stop_with(const py::handle& value) {
    // The instance made here, so that a tuple or an exception as the value
    // stays the value itself.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

}  // namespace toolkit
