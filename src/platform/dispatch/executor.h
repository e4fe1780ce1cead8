// ThreadSet: the small shared sets of threads that the dispatch layer runs on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/dispatch/time.h"
#include "base/task.h"

namespace quorvex::dispatch {

/// A FIFO of tasks served by at most `thread_limit()` threads, started one at
/// a time as work arrives and never joined: the two process-wide sets live
/// until the process ends (see executor.cpp for why).
///
/// Threads block asynchronous signals so that they reach the interpreter's
/// main thread. A task that throws is caught and dropped. After a task, one
/// thread at a time keeps looking for the next for a few tens of
/// microseconds before it sleeps (see executor.cpp).
///
/// A thread of a set that blocks on the layer's own waits (Queue::barrier_sync,
/// Semaphore waits) is not counted against the limit while it waits: the set
/// may start a stand-in, which retires once the wait is over. Without this a
/// handful of handlers waiting on other queues would starve the very queues
/// they wait for.
class ThreadSet {
public:
    ThreadSet(const char* name, unsigned thread_limit);
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    /// Starts the first thread if there is none yet. Throws std::system_error
    /// when no thread can be started; afterwards `submit` cannot strand work,
    /// because a set never drops below one thread.
    void ensure_started();

    /// Queues `task` and wakes or starts a thread for it. Call `ensure_started`
    /// once beforehand; failing to start an additional thread is not an error.
    void submit(Task task);

    /// The number of threads the set runs when none of them is blocked.
    unsigned thread_limit() const noexcept { return thread_limit_; }

    /// Live threads at this moment.
    unsigned thread_count() const;

    /// Waits until at most `count` threads are alive or `deadline` passes;
    /// true in the first case. Lets callers observe stand-ins retiring.
    bool wait_for_thread_count_at_most(unsigned count, TimePoint deadline) const;

    /// True when the calling thread is one of this set's threads.
    bool owns_current_thread() const noexcept;

    /// Marks the calling thread, if it belongs to any ThreadSet, as blocked
    /// for the scope's lifetime. Cheap (a thread-local read) elsewhere.
    class BlockingScope {
    public:
        BlockingScope() noexcept;
        ~BlockingScope();
        BlockingScope(const BlockingScope&) = delete;
        BlockingScope& operator=(const BlockingScope&) = delete;

    private:
        ThreadSet* set_;
    };

private:
    void worker_loop();
    void look_for_work(std::unique_lock<std::mutex>& lock);
    bool surplus_locked() const noexcept { return threads_ > thread_limit_ + blocked_; }
    void maybe_start_thread_locked() noexcept;
    void start_thread_locked();

    const char* const name_;
    const unsigned thread_limit_;
    mutable std::mutex mutex_;                 // guards every field below
    std::condition_variable work_available_;   // with mutex_: tasks_ grew or a thread is surplus
    mutable std::condition_variable thread_exited_;  // with mutex_: threads_ dropped
    std::deque<Task> tasks_;                   // guarded by mutex_
    std::atomic<size_t> queued_{0};            // written under mutex_: tasks_.size(), read unlocked as a hint
    unsigned threads_ = 0;                     // guarded by mutex_: live threads
    unsigned idle_ = 0;                        // guarded by mutex_: threads waiting for work
    bool looking_ = false;                     // guarded by mutex_: one thread is in look_for_work
    unsigned blocked_ = 0;                     // guarded by mutex_: threads inside a BlockingScope
};

/// The threads that run serial queues' handlers: max(2, cores), at most 8.
ThreadSet& queue_threads();

/// The threads that make the channels' blocking pread/pwrite calls: between 4
/// and 8, since they spend their time waiting on the disk, not computing.
ThreadSet& io_threads();

/// In a child after fork: both sets become fresh ones with no threads (the
/// parent's threads do not exist in the child). Work the parent had queued
/// is not run in the child.
void renew_thread_sets_after_fork();

}  // namespace quorvex::dispatch
