// WorkerPool: the process-wide pool of native threads that runs blocking work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/task.h"

namespace quorvex {

/// A fixed set of threads serving one FIFO queue. Started lazily, sized once
/// per start, stopped only by `stop`. Knows nothing of Python: tasks that
/// touch interpreter objects take the interpreter lock themselves.
///
/// Tasks are no-throw by contract; one that throws anyway is caught and
/// dropped. Worker threads block asynchronous signals so that they reach the
/// main thread, as the interpreter expects.
class WorkerPool {
public:
    /// What a worker thread runs; it stops when its token says so.
    using WorkerBody = std::function<void(std::stop_token)>;
    /// Makes one thread running the body; throws std::system_error when the
    /// platform refuses a thread, as the std::jthread constructor does.
    using ThreadFactory = std::function<std::jthread(WorkerBody)>;

    WorkerPool();
    /// A pool whose workers come from `make_thread`: the seam through which
    /// tests make thread creation fail.
    explicit WorkerPool(ThreadFactory make_thread);
    ~WorkerPool();  // stops the workers, then drops unrun tasks
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// The process-wide pool, created empty on first use and never
    /// destroyed: at process exit its threads may still be in a system call
    /// (an open waiting for a FIFO's writer), and joining them would hang.
    static WorkerPool& instance();
    /// In a child after fork: the process-wide pool becomes a fresh, empty
    /// one; the parent's (whose threads the child does not have) is left alone.
    static void renew_after_fork();

    /// Creates `n` workers if and only if the pool has none. Throws
    /// std::system_error when a thread cannot be created; the workers made
    /// before the failure are kept and counted, so `stop` reaches them.
    void start(uint32_t n);

    /// Queues a task and wakes one worker. Never starts workers.
    void submit(Task task);

    /// Stops every worker and joins it; queued tasks stay for the next start.
    /// Must not be called from a worker of this pool.
    void stop();

    /// Takes every queued task out and destroys it unrun, outside the lock:
    /// a task owning a request settles it as cancelled when destroyed.
    /// Returns how many were dropped.
    size_t drop_queued();

    /// Workers of the running pool; 0 while idle.
    uint32_t running_count() const noexcept { return running_count_.load(); }

    /// Tasks waiting in the queue (a momentary reading).
    size_t queued() const;

private:
    struct Worker {
        std::jthread thread;
    };
    void worker_loop(const std::stop_token& stop);
    /// The next queued task (possibly an empty one), or an empty task once
    /// the queue is empty and stop has been requested.
    Task next_task(const std::stop_token& stop);

    ThreadFactory make_thread_;          // set at construction, then only read
    std::vector<Worker> workers_;        // guarded by mutex_ while start creates them; stop owns it otherwise
    mutable std::mutex mutex_;           // guards queue_ and the creation of workers_
    std::deque<Task> queue_;             // guarded by mutex_
    std::condition_variable wakeup_;     // used with mutex_
    std::atomic<uint32_t> running_count_{0};  // lock-free: read by start's fast path, exchanged by stop
};

}  // namespace quorvex
