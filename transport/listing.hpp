// Running a process-listing command line through the shell, as
// `subprocess.check_output(cmd, shell=True)` does.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace toolkit {

namespace py = pybind11;

// Runs `/bin/sh -c cmd` with standard input and error inherited and standard
// output captured whole; waits without the interpreter lock. A non-zero exit
// status raises subprocess.CalledProcessError(status, cmd, output); a child
// ended by a signal gives the negative signal number as status, and one that
// another reaped first (SIGCHLD ignored) status 0, as subprocess takes it. On
// an error (Ctrl-C) the child is killed and reaped, unless it is gone already.
py::bytes run_shell(const std::string& cmd);

}  // namespace toolkit
