// The tick stream of `backlane_db`: a generator that, at its first step,
// repeats the service login check and downloads the tick text from the host
// the script named, then yields the text's lines one at a time.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::tick_stream {

namespace py = pybind11;

// The tick file server's download path, for this stream and for `Backlane`'s
// `gettick`.
constexpr const char* kTickPath = "/backLane/gettick.php";

// The generator of gettick(host, kind, date, table, product). Nothing is
// checked, sent or printed before its first step.
py::object gettick(const py::dict& globals, const py::object& host, const py::object& kind,
                   const py::object& date, const py::object& table, const py::object& product);

}  // namespace toolkit::tick_stream
