#include "common/wait.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace toolkit {

namespace {

// The thread state that the innermost without_lock() of this thread saved,
// while its body runs; nullptr while the thread holds the lock.
thread_local PyThreadState* released_state = nullptr;

void restore(PyThreadState* saved) {
    try {
        PyEval_RestoreThread(saved);
    } catch (const abi::__forced_unwind&) {
        // The interpreter is exiting and ends this thread. Nothing of it is
        // left to run: stay here until the process ends.
        for (;;) ::pause();
    }
}

}  // namespace

namespace lock_detail {

PyThreadState* give_up() {
    PyThreadState* outer = released_state;
    released_state = PyEval_SaveThread();
    return outer;
}

void take_back(PyThreadState* outer) {
    restore(released_state);
    released_state = outer;
}

PyThreadState* released() { return released_state; }

void hold(PyThreadState* saved) {
    restore(saved);
    released_state = nullptr;
}

void give_up_again() { released_state = PyEval_SaveThread(); }

}  // namespace lock_detail

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void wait_in_slices(const std::function<bool(int timeout_ms)>& ready) {
    for (;;) {
        bool done = without_lock([&ready] { return ready(kSliceMs); });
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
