// DeadlineTimer: runs tasks at (or shortly after) a deadline, on one thread of its own.
#include "runtime/deadline_timer.h"

#include <vector>

#include "platform/signal_mask.h"
#include "base/fork_fresh.h"
#include "base/no_destroy.h"
#include "base/run_guarded.h"

namespace quorvex {

// Keeps tasks in a multimap ordered by deadline and runs them on one thread, which the first arm
// starts. That thread sleeps until the front deadline, moves whatever is due out of the map and
// runs it unlocked. Arming and stopping share the map and the thread handle with it under mutex_.
DeadlineTimer::~DeadlineTimer() { stop(); }

namespace {

ForkFresh<DeadlineTimer>& process_timer() {
    static NoDestroy<ForkFresh<DeadlineTimer>> timer([] { return std::make_unique<DeadlineTimer>(); });
    return timer.get();
}

}  // namespace

DeadlineTimer& DeadlineTimer::instance() { return process_timer().get(); }

void DeadlineTimer::renew_after_fork() { process_timer().renew(); }

void DeadlineTimer::arm(Clock::time_point deadline, Task task) {
    bool earliest = false;
    {
        std::lock_guard lock(mutex_);
        // Starting before queuing means a failed start throws with due_ unchanged. After stop the
        // handle is empty, so this starts a new thread.
        if (!thread_.joinable()) {
            sys::AsyncSignalsBlocked inherited_by_the_timer;
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        }
        auto entry = due_.emplace(deadline, std::move(task));
        // A task with an equal deadline goes behind the existing ones, so it needs no notify.
        earliest = entry == due_.begin();
    }
    if (earliest) wakeup_.notify_one();
}

void DeadlineTimer::stop() {
    std::jthread stopping;
    {
        std::lock_guard lock(mutex_);
        // Moved out so the join runs unlocked: run must retake mutex_ to leave its wait.
        stopping = std::move(thread_);
    }
    if (stopping.joinable()) {
        stopping.request_stop();  // wakes the condition_variable_any wait
        stopping.join();
    }
    // Declared before the lock, so the dropped tasks are destroyed after mutex_ is released.
    std::multimap<Clock::time_point, Task> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(due_);
}

size_t DeadlineTimer::armed() const {
    std::lock_guard lock(mutex_);
    return due_.size();
}

void DeadlineTimer::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (due_.empty()) {
            wakeup_.wait(lock, stop, [this] { return !due_.empty(); });
            continue;
        }
        auto next = due_.begin()->first;
        if (Clock::now() < next) {
            // Sleeping towards 10 ms, a task armed for 4 ms ends the wait early; the loop then
            // re-reads the front.
            wakeup_.wait_until(lock, stop, next, [this, next] { return due_.begin()->first < next; });
            continue;
        }
        // Running from a separate list lets a task call arm without deadlocking on mutex_.
        std::vector<Task> ready;
        auto now = Clock::now();
        while (!due_.empty() && due_.begin()->first <= now) {
            ready.push_back(std::move(due_.begin()->second));
            due_.erase(due_.begin());
        }
        lock.unlock();
        for (Task& task : ready) run_guarded(task);
        ready.clear();  // destroyed without the lock, like the pool's tasks
        lock.lock();
    }
}

}  // namespace quorvex
