// DeadlineTimer: runs tasks at (or shortly after) a deadline, on one thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/task.h"

namespace quorvex {

/// A single lazily started thread that sleeps until the earliest armed
/// deadline and runs what is due, in deadline order, with no lock held.
/// Tasks must be short: they delay every later deadline.
class DeadlineTimer {
public:
    using Clock = std::chrono::steady_clock;

    DeadlineTimer() = default;
    ~DeadlineTimer();  // stops; tasks not yet due are dropped unrun
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    /// The process-wide timer: never destroyed (a worker may still arm it
    /// while static destructors run); renewed in a child after fork.
    static DeadlineTimer& instance();
    static void renew_after_fork();

    /// Runs `task` on the timer thread once `deadline` has passed, starting
    /// the thread if needed. Throws std::system_error when it cannot start.
    void arm(Clock::time_point deadline, Task task);

    /// Stops the thread and drops what is armed. A later arm starts it again.
    /// Must not be called from a task of this timer.
    void stop();

    /// Tasks armed and not yet run (a momentary reading).
    size_t armed() const;

private:
    void run(std::stop_token stop);

    mutable std::mutex mutex_;                      // guards due_ and thread_ creation
    std::condition_variable_any wakeup_;            // used with mutex_
    std::multimap<Clock::time_point, Task> due_;    // guarded by mutex_
    std::jthread thread_;                           // started under mutex_; joined by stop
};

}  // namespace quorvex
