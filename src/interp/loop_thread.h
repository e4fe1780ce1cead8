// Loop-thread checks: only a loop's own thread, holding the interpreter lock,
// touches Python on behalf of that loop's requests.
#pragma once

#include <Python.h>

#include <atomic>
#include <thread>

namespace quorvex {

/// The thread that runs one event loop, as last seen running it. Written on
/// the loop thread (at creation, and when a call confirms the running loop);
/// read from any thread. Relaxed: a thread only ever compares it with its
/// own id, and a stale value only sends the check to its slow path.
class LoopThread {
public:
    LoopThread() noexcept : id_(std::this_thread::get_id()) {}

    /// Loop thread: this thread runs the loop now.
    void note_here() noexcept { id_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    /// Any thread: the calling thread is the one last seen running the loop.
    bool is_here() const noexcept { return id_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    /// Ends the process, naming `path`, unless the calling thread holds the
    /// interpreter lock and runs `loop`. The common answer is one thread-id
    /// compare; a loop that has moved to another thread since is confirmed
    /// (and remembered) by asking asyncio which loop this thread runs.
    void require_here(PyObject* loop, const char* path) noexcept {
        if (!PyGILState_Check()) [[unlikely]]
            violation(path, "without the interpreter lock");
        if (!is_here()) [[unlikely]]
            confirm_slowly(loop, path);
    }

    /// Ends the process with a message naming `path` and what was wrong.
    [[noreturn]] static void violation(const char* path, const char* what) noexcept;

private:
    void confirm_slowly(PyObject* loop, const char* path) noexcept;

    std::atomic<std::thread::id> id_;
};

/// Whether the calling thread holds the interpreter lock.
inline bool holds_interpreter_lock() noexcept { return PyGILState_Check() != 0; }

/// Ends the process, naming `path`, unless the interpreter lock is held: the
/// check for releasing interpreter references (a retired loop's records are
/// let go by whichever thread sweeps them, the lock held).
inline void require_interpreter_lock(const char* path) noexcept {
    if (!PyGILState_Check()) [[unlikely]]
        LoopThread::violation(path, "without the interpreter lock");
}

}  // namespace quorvex
