// Blocking waits made without the interpreter lock, with Ctrl-C honoured.
//
// A wait runs in slices of at most `kSliceMs`: each slice runs without the
// lock, then the lock is taken back and pending signals are handled, so a
// KeyboardInterrupt (or whatever a handler raises) ends the wait even when the
// signal did not interrupt the system call. The wait as a whole has no limit.
#pragma once

#include <functional>

namespace toolkit {

constexpr int kSliceMs = 200;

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
