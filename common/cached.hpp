// Python objects made once and kept for the life of the process: interned
// names, types, imported modules, the datetime C API. The one way the
// project makes them:
//
//     PyObject* steps_type() {
//         static Cached<PyObject*> type;
//         return type.get([] { return made_or_raise(PyType_FromSpec(&spec)); });
//     }
//
// The first call makes the value with the interpreter lock held. Making it
// may run Python code (an import), which hands the lock to other threads, so
// a thread never waits for the value while it holds the lock: a second
// thread that arrives meanwhile gives the lock up, waits for the first to
// finish, then takes the lock back (through common/wait, so a wait that the
// interpreter's exit interrupts ends quietly). A C++ function-local static
// made under its guard would deadlock there. A make that throws leaves
// nothing made; the next call tries again. The value is never destroyed: the
// interpreter is gone by the time static destructors run.
#pragma once

#include <atomic>
#include <mutex>
#include <new>

#include "common/wait.hpp"

namespace toolkit {

template <typename T>
class Cached {
public:
    constexpr Cached() = default;
    Cached(const Cached&) = delete;
    Cached& operator=(const Cached&) = delete;

    // The value, made by `make()` at the first call. Called with the lock
    // held; raises what `make` raises.
    template <typename Make>
    const T& get(Make&& make) {
        if (!made_.load(std::memory_order_acquire)) {
            without_lock([&] {
                std::call_once(once_, [&] {
                    with_lock([&] {
                        ::new (static_cast<void*>(storage_)) T(make());
                        made_.store(true, std::memory_order_release);
                    });
                });
            });
        }
        return *value();
    }

    // The value, or nullptr while it is not made.
    const T* find() const { return made_.load(std::memory_order_acquire) ? value() : nullptr; }

private:
    const T* value() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

    alignas(T) unsigned char storage_[sizeof(T)] = {};
    std::once_flag once_;
    std::atomic<bool> made_{false};
};

// `object`, a new reference, when it is not null; else the pending Python
// error raised.
inline PyObject* made_or_raise(PyObject* object) {
    if (object == nullptr) throw pybind11::error_already_set();
    return object;
}

}  // namespace toolkit
