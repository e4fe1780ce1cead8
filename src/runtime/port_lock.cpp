// PortLock: a recursive mutex, taken through the blocking-wait hook when it must wait.
#include "runtime/port_lock.h"

#include <atomic>

#include "runtime/blocking_wait.h"

namespace quorvex {
namespace {

// Set once before any thread of ours runs, and constant after: lock and
// unlock always agree. Relaxed: the threads that read it start after.
std::atomic<bool> locking{true};

}  // namespace

void set_port_locking(bool on) noexcept { locking.store(on, std::memory_order_relaxed); }

void PortLock::lock() {
    if (!locking.load(std::memory_order_relaxed)) return;
    lock_blocking(mutex_).release();  // held on: unlock() lets it go
}

void PortLock::unlock() noexcept {
    if (locking.load(std::memory_order_relaxed)) mutex_.unlock();
}

}  // namespace quorvex
