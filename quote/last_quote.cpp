#include "quote/last_quote.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "transport/udp.hpp"

namespace toolkit::quote {

namespace {

std::uint16_t port_number(const py::handle& port) {
    PyObject* index = PyNumber_Index(port.ptr());
    if (index == nullptr) throw py::error_already_set();
    long value = PyLong_AsLong(index);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) PyErr_Clear(), value = -1;
    if (value < 0 || value > 65535) {
        raise_builtin(PyExc_OverflowError, "sendto(): port must be 0-65535.");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

py::str last_quote(const py::handle& port, const py::handle& key) {
    std::uint16_t number = port_number(port);
    std::string_view request = utf8_view(key);
    UdpSocket socket;
    // Without this Linux keeps a refused port to itself on an unconnected
    // socket and the receive would wait for ever.
    socket.report_errors();
    socket.send_to(number, request);
    char buffer[kDatagramBuffer];
    std::string_view reply = socket.receive(buffer);
    py::str text = decode_utf8(reply);
    socket.close();
    return text;
}

}  // namespace toolkit::quote
