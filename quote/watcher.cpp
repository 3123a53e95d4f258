/*
 * Runs the subscription watcher. start_watcher launches a threading.Thread on the object's
 * __CheckLeaving. That thread polls the is-quote flag once a second, with the interpreter lock
 * released during each sleep. Once the flag reads false, it shuts down the native messaging
 * context of its target.
 */
#include "quote/watcher.hpp"

#include <chrono>
#include <thread>

#include "common/errors.hpp"
#include "common/wait.hpp"
#include "quote/handles.hpp"
#include "quote/names.hpp"

namespace toolkit::quote {

namespace {

bool flag_set(const py::object& self) {
    // The raw C API is used so that a missing attribute or a failing truth test raises the pending
    // Python error.
    PyObject* flag = PyObject_GetAttr(self.ptr(), names::is_quote());
    if (flag == nullptr) throw py::error_already_set();
    int on = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (on < 0) throw py::error_already_set();
    return on != 0;
}

void sleep_one_second() {
    // The watcher is a daemon thread when the thread that started it is one:
    // the interpreter's exit may then end it while it sleeps.
    without_lock([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
}

}  // namespace

void check_leaving(const py::object& self, const py::object& context) {
    while (flag_set(self)) sleep_one_second();
    // The object's context is read only after the flag clears; a None target ends the watch with
    // nothing shut down.
    py::object target = context.is_none() ? py::getattr(self, names::context()) : context;
    if (target.is_none()) return;
    std::shared_ptr<MessagingContext> native = context_of(target);
    if (!native) raise_builtin(PyExc_TypeError, "context is not a messaging context");
    native->shutdown();
}

void start_watcher(const py::handle& self, const py::object& context) {
    using namespace pybind11::literals;
    py::object target = py::getattr(self, "_TavQuote__CheckLeaving");
    py::module_::import("threading")
        .attr("Thread")("target"_a = target, "args"_a = py::make_tuple(context))
        .attr("start")();
}

}  // namespace toolkit::quote
