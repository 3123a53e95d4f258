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

// Where the interpreter's exit ends this thread (pthread_exit, whose
// unwinding is the only exception the interpreter's C code lets out):
// nothing of the thread is left to run, so it stays here until the process
// ends.
[[noreturn]] void park() {
    for (;;) ::pause();
}

void restore(PyThreadState* saved) {
    try {
        PyEval_RestoreThread(saved);
    } catch (...) {
        park();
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

void give_up_after_failure() {
#if PY_VERSION_HEX >= 0x030D0000
    bool held = PyThreadState_GetUnchecked() != nullptr;
#else
    bool held = _PyThreadState_UncheckedGet() != nullptr;
#endif
    if (!held) park();
    give_up_again();
}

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
