// Semaphore: mutex and condition variable on the steady clock.
#include "platform/dispatch/semaphore.h"

#include <stdexcept>

#include "platform/dispatch/executor.h"

namespace quorvex::dispatch {

Semaphore::Semaphore(long initial) : count_(initial) {
    if (initial < 0) throw std::invalid_argument("semaphore count must not be negative");
}

void Semaphore::signal() {
    // Notified under the lock: a waiter that wakes on the count alone may
    // return and destroy the semaphore before an unlocked notify got to it.
    std::lock_guard lock(mutex_);
    ++count_;
    posted_.notify_one();
}

bool Semaphore::wait_until(TimePoint deadline) {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
        ThreadSet::BlockingScope blocking;
        if (!posted_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
    }
    --count_;
    return true;
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
        ThreadSet::BlockingScope blocking;
        posted_.wait(lock, [this] { return count_ > 0; });
    }
    --count_;
}

}  // namespace quorvex::dispatch
