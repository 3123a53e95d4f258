// The running-application check: the process listing run through the shell,
// decoded as Big5 and searched for the application's name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace toolkit {

namespace py = pybind11;

// The listing that shows the trading application's process.
extern const char* const kTavrinListing;
// The same listing for the simulator's process.
extern const char* const kSimbrookListing;

// The listing's output decoded strictly as Big5.
py::str listing_text(const std::string& cmd);

// The check of the live clients: when the listing does not name "Tavrin",
// prints "Tavrin尚未開啟" and calls `exit(-1)`, the name `exit` looked up in
// `module_globals` first and then among the builtins (NameError when neither
// has it). Returns when the application runs or when that `exit` returns.
void check_tavrin_running(const py::handle& module_globals);

}  // namespace toolkit
