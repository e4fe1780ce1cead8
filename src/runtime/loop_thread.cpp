// Loop-thread checks: a violation ends the process loudly, never silently corrupts it.
#include "runtime/loop_thread.h"

#include <cstdio>
#include <cstdlib>

namespace quorvex {
namespace {

// Set once at module initialisation, before any of our threads exists;
// release/acquire all the same, so a thread started by other means never
// sees the pointer before what it points at is ready.
std::atomic<InterpreterLockCheck> lock_check{nullptr};

}  // namespace

bool holds_interpreter_lock() noexcept {
    InterpreterLockCheck check = lock_check.load(std::memory_order_acquire);
    return check == nullptr || check();
}

void set_interpreter_lock_check(InterpreterLockCheck check) noexcept {
    lock_check.store(check, std::memory_order_release);
}

// Written with stdio, not the interpreter: the thread may not hold its lock.
void thread_rule_violation(const char* path, const char* what) noexcept {
    std::fprintf(stderr, "quorvex: fatal: %s ran %s; only the loop's thread may touch Python objects\n", path, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quorvex
