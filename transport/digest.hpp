// The password digest the vendor web service expects.
#pragma once
#include <pybind11/pybind11.h>
namespace toolkit {
namespace py = pybind11;
// SHA-512 of the UTF-8 text, as 128 lower-case hexadecimal characters.
py::str password_digest(const py::handle& password);
}
