// The Python objects that show a live phase's messaging context and socket
// (the `context` and `zsocket` attributes of a TavQuote object). Each
// shares the native handle with the subscription; `closed` tells whether
// the context is terminated or the socket closed.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "quote/messaging.hpp"

namespace toolkit::quote {

namespace py = pybind11;

py::object wrap_context(std::shared_ptr<MessagingContext> context);
py::object wrap_socket(std::shared_ptr<Subscriber> socket);

// The context shown by `object`, or nullptr when it is not such an object.
std::shared_ptr<MessagingContext> context_of(const py::handle& object);

}  // namespace toolkit::quote
