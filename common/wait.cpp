#include "common/wait.hpp"

#include <poll.h>

#include <cerrno>

#include "common/errors.hpp"

namespace toolkit {

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void wait_in_slices(const std::function<bool(int timeout_ms)>& ready) {
    for (;;) {
        bool done;
        {
            py::gil_scoped_release unlocked;
            done = ready(kSliceMs);
        }
        check_signals();
        if (done) return;
    }
}

void wait_readable(int fd) {
    int error = 0;
    wait_in_slices([fd, &error](int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno != EINTR) {
            error = errno;
            return true;
        }
        return n > 0;
    });
    if (error != 0) raise_os_error(error);
}

}  // namespace toolkit
