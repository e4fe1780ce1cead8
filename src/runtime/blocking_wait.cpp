// Native waits that must not hold the interpreter lock: a hook the interpreter layer sets.
#include "runtime/blocking_wait.h"

#include <atomic>

namespace quorvex {
namespace {

// Set once at module initialisation; release/acquire for the same reason as
// the lock check in loop_thread.cpp.
std::atomic<BlockingWaitHook> wait_hook{nullptr};

}  // namespace

void set_blocking_wait_hook(BlockingWaitHook hook) noexcept { wait_hook.store(hook, std::memory_order_release); }

void run_blocking_wait(FunctionRef<void()> wait) {
    if (BlockingWaitHook hook = wait_hook.load(std::memory_order_acquire)) return hook(wait);
    wait();
}

}  // namespace quorvex
