// Running native waits with the interpreter lock released.
#pragma once

#include <Python.h>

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

}  // namespace quorvex
