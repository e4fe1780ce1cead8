// Semaphore: a counting semaphore with deadline waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/dispatch/time.h"

namespace quorvex::dispatch {

/// A counter of available units. Not a handle: share one by holding it in a
/// shared_ptr; it is released with its owner.
///
/// A handler that waits on a semaphore does not starve other queues: its
/// thread is counted as blocked while it waits (see ThreadSet).
class Semaphore {
public:
    /// Starts with `initial` units. Throws std::invalid_argument when negative.
    explicit Semaphore(long initial = 0);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// Adds one unit and wakes one waiter.
    void signal();

    /// Takes one unit, waiting for it until `deadline` at the latest. True
    /// when a unit was taken, false when the deadline passed first.
    bool wait_until(TimePoint deadline);

    /// wait_until(time_after(timeout)).
    bool wait_for(std::chrono::nanoseconds timeout) { return wait_until(time_after(timeout)); }

    /// Takes one unit, however long that takes.
    void wait();

private:
    std::mutex mutex_;                // guards count_
    std::condition_variable posted_;  // with mutex_: count_ rose
    long count_;                      // guarded by mutex_; never negative
};

}  // namespace quorvex::dispatch
