// Loop-thread checks: only a loop's own thread, holding the interpreter lock,
// touches Python on behalf of that loop's requests.
#pragma once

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

private:
    std::atomic<std::thread::id> id_;
};

/// Whether the calling thread holds the interpreter lock. Asked through
/// the check the interpreter layer sets at start (set_interpreter_lock_check);
/// with none set (no interpreter in the process, as in the C++ tests) there
/// is no lock to hold, and the answer is yes.
bool holds_interpreter_lock() noexcept;

/// Sets the check holds_interpreter_lock asks. Called once, at module
/// initialisation, before any thread of ours runs.
using InterpreterLockCheck = bool (*)() noexcept;
void set_interpreter_lock_check(InterpreterLockCheck check) noexcept;

/// Ends the process with a message naming `path` and what was wrong.
[[noreturn]] void thread_rule_violation(const char* path, const char* what) noexcept;

/// Ends the process, naming `path`, unless the interpreter lock is held: the
/// check for releasing interpreter references (a retired loop's records are
/// let go by whichever thread sweeps them, the lock held).
inline void require_interpreter_lock(const char* path) noexcept {
    if (!holds_interpreter_lock()) [[unlikely]]
        thread_rule_violation(path, "without the interpreter lock");
}

}  // namespace quorvex
