// Running native waits with the interpreter lock released.
#pragma once

#include <Python.h>

#include <mutex>
#include <utility>

namespace quorvex {

/// Runs `wait` with the interpreter lock released when the calling thread
/// holds it (as it does on every call from Python), and simply runs it
/// otherwise: a wait must never hold the lock that the threads it waits
/// for may need. `wait` must not touch Python objects.
template <typename Wait>
decltype(auto) without_interpreter_lock(Wait&& wait) {
    struct Relock {
        PyThreadState* state;
        ~Relock() {
            if (state) PyEval_RestoreThread(state);
        }
    } relock{PyGILState_Check() ? PyEval_SaveThread() : nullptr};
    return std::forward<Wait>(wait)();
}

/// The lock of state that the interpreter lock guards on a default build:
/// there every holder holds the interpreter lock already, and this is
/// nothing; on a free-threaded interpreter, where threads attached to it
/// run in parallel, a recursive mutex (a holder may come back through a
/// finaliser it runs). Take it with lock_without_interpreter, never hold it
/// while waiting for another thread that may need it.
#if defined(Py_GIL_DISABLED)
using InterpreterStateMutex = std::recursive_mutex;
#else
struct InterpreterStateMutex {
    void lock() noexcept {}
    void unlock() noexcept {}
    bool try_lock() noexcept { return true; }
};
#endif

/// Takes `mutex`, letting go of the interpreter lock (on a free-threaded
/// interpreter: detaching the thread) only while it has to wait: a thread
/// that waits for a C++ lock while holding the interpreter lock would stall
/// every thread that needs it, and on a free-threaded interpreter a thread
/// attached while it waits blocks the stop-the-world pauses of the garbage
/// collector, which the mutex's holder may be waiting for.
template <typename Mutex>
std::unique_lock<Mutex> lock_without_interpreter(Mutex& mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) without_interpreter_lock([&] { lock.lock(); });
    return lock;
}

}  // namespace quorvex
