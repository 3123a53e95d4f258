// Blocking waits made without the interpreter lock, with Ctrl-C honoured.
//
// Every piece of native code that gives the interpreter lock up and takes it
// back goes through without_lock() or with_lock() here. The lock is taken back
// with PyEval_RestoreThread in plain code, never in a destructor. When the
// interpreter is exiting, a daemon thread that asks for the lock is ended by
// pthread_exit. Its unwinding would call std::terminate on meeting a
// destructor (implicitly noexcept), and would otherwise run this thread's
// destructors without the lock while the main thread tears the interpreter
// down (Python objects released, the thread's own state already freed). So
// that unwinding is stopped where it starts: the thread stays parked, holding
// what it holds, until the process exits a moment later, as the interpreter
// itself treats such threads from Python 3.14 on. The process then exits as
// it does with the stdlib's own calls.
//
// A wait runs in slices of at most `kSliceMs`: each slice runs without the
// lock, then the lock is taken back and pending signals are handled, so a
// KeyboardInterrupt (or whatever a handler raises) ends the wait even when the
// signal did not interrupt the system call. The wait as a whole has no limit.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <type_traits>

namespace toolkit {

constexpr int kSliceMs = 200;

namespace lock_detail {
// Gives the lock up and returns the thread state of an enclosing
// without_lock() of this thread, if any (nullptr when none).
PyThreadState* give_up();
// Takes the lock back for the thread state give_up() saved; `outer` is what
// give_up() returned. Never returns while the interpreter exits (see above).
void take_back(PyThreadState* outer);
// The thread state a without_lock() of this thread saved, or nullptr when the
// thread holds the lock.
PyThreadState* released();
// Takes the lock for `saved`, a released() thread state, inside a without_lock()
// body; give_up_again() gives it up once more.
void hold(PyThreadState* saved);
void give_up_again();
// After the body of a with_lock() threw: gives the lock up again, or, when
// the interpreter's exit ended the thread inside the body (the lock is gone
// already), stops that unwinding as take_back() does.
void give_up_after_failure();
}  // namespace lock_detail

// Runs `body()` without the interpreter lock and returns what it returns.
// Called with the lock held, which is held again when it returns or throws.
// `body` must not touch Python objects, except through with_lock().
template <typename Body>
auto without_lock(Body&& body) -> decltype(body()) {
    PyThreadState* outer = lock_detail::give_up();
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            lock_detail::take_back(outer);
        } else {
            decltype(body()) result = body();
            lock_detail::take_back(outer);
            return result;
        }
    } catch (...) {
        lock_detail::take_back(outer);
        throw;
    }
}

// Runs `body()` with the interpreter lock inside the body of a without_lock()
// (in a callback of a native library it calls), then gives the lock up again.
// Runs `body()` directly when the thread holds the lock.
template <typename Body>
auto with_lock(Body&& body) -> decltype(body()) {
    PyThreadState* saved = lock_detail::released();
    if (saved == nullptr) return body();
    lock_detail::hold(saved);
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            lock_detail::give_up_again();
        } else {
            decltype(body()) result = body();
            lock_detail::give_up_again();
            return result;
        }
    } catch (...) {
        lock_detail::give_up_after_failure();
        throw;
    }
}

// Calls `ready(timeout_ms)` without the interpreter lock until it returns
// true. `ready` must block for at most `timeout_ms`. Called with the lock
// held; raises what a signal handler raises.
void wait_in_slices(const std::function<bool(int timeout_ms)>& ready);

// Waits until `fd` is readable or reports an error condition (the read that
// follows then returns the error).
void wait_readable(int fd);

// Raises the pending Python error of a signal handler, if any.
void check_signals();

}  // namespace toolkit
