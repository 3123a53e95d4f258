// The watcher of a live phase: a thread of the interpreter that tests the
// object's subscription flag at once and then once a second, and shuts its
// live phase's messaging context down once the flag is cleared, so that a
// receive blocked in the script's thread fails at once.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::quote {

namespace py = pybind11;

// The body of the watcher (`__CheckLeaving`). `context` is the context
// object of the live phase that started it; None stands for the object's
// `context` as it is once the flag is cleared.
void check_leaving(const py::object& self, const py::object& context);

// Starts `threading.Thread(target=self.__CheckLeaving, args=(context,))`,
// which takes the daemon setting of the thread that starts it.
void start_watcher(const py::handle& self, const py::object& context);

}  // namespace toolkit::quote
