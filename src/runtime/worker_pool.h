// WorkerPool: the process-wide pool of native threads that runs blocking work.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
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

/// A fixed set of threads serving one FIFO queue in two lanes. Started
/// lazily, sized once per start, stopped only by `stop`. Knows nothing of
/// Python, and neither do its tasks: they make system calls and post native
/// records, which the loop thread turns into results (the one task path that
/// takes the interpreter lock is the wake-up of a loop without add_reader;
/// see LoopBatcher).
///
/// Work marked `may_block` (see Task) runs in the slow lane: at most
/// `slow_limit()` workers run such tasks at once, the rest stay free for
/// ordinary work, so a few opens of FIFOs without writers cannot stall every
/// read. Within the limit tasks are handed out in submission order across
/// both lanes; a slow task that finds the lane full waits for a slow task to
/// end while later ordinary tasks go ahead of it.
///
/// A worker that has just finished a task and finds the queue empty stays
/// awake for up to `kStayAwake` before it sleeps, watching for new work
/// without the lock, so that a caller issuing one call right after another
/// (await, result, next call) hands it over without a futex wake-up on
/// either side. At most one worker stays awake at a time and only after
/// work, so an idle pool costs no CPU.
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
    ~WorkerPool();  // stops every worker and waits for all of them, then drops unrun tasks
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// The process-wide pool, created empty on first use and never
    /// destroyed: workers that `stop` leaves inside a blocked system call
    /// (an open waiting for a FIFO's writer) keep using it until the process
    /// ends, and exit never waits for them.
    static WorkerPool& instance();
    /// In a child after fork: the process-wide pool becomes a fresh, empty
    /// one in the same place, so references taken from instance() earlier
    /// (serial chains, operation gates of inherited files) reach the fresh
    /// pool. The parent's state (its threads do not exist here, its locks
    /// may have been copied while taken) is overwritten, never used or
    /// destroyed.
    static void renew_after_fork();
    /// Counts renewals: work handed to the pool in an earlier generation
    /// belonged to the parent and will never run here.
    static uint64_t generation() noexcept;

    /// Sizes the pool at `n` workers if and only if it has none. The caller
    /// makes only the first (a thread costs tens of microseconds to create,
    /// and the caller is a loop thread about to issue its first operation);
    /// each new worker makes the next before it serves, so the pool grows to
    /// `n` off the caller's thread while the first workers already serve.
    /// running_count() says `n` at once. Throws std::system_error when the
    /// first thread cannot be created (nothing is counted); a later failure
    /// ends the growth, and the workers made so far are kept and counted.
    void start(uint32_t n);

    /// Waits until the growth begun by the last start has ended (every
    /// worker made, or a creation failed, or the pool stopped) and no
    /// thread of it is still being made.
    void await_grown();

    /// Queues a task and wakes one worker. Never starts workers. True when
    /// a worker staying awake took the task over, so that it starts at once;
    /// false when a sleeping worker was woken (or none runs).
    bool submit(Task task);

    /// Stops every worker; queued tasks stay for the next start. Workers
    /// between tasks end at once. A worker inside an ordinary task is waited
    /// for up to `patience`; one inside slow work (which may never return)
    /// is waited for only when patience is kWaitForAll. Workers still inside
    /// a task then are left to finish it and end on their own, never joined
    /// while they may be blocked in a system call; the pool's destructor
    /// waits for them. Must not be called from a worker of this pool.
    void stop(std::chrono::milliseconds patience);
    /// stop with the configured close timeout (close_timeout_ms) as patience.
    void stop();
    static constexpr std::chrono::milliseconds kWaitForAll = std::chrono::milliseconds::max();

    /// Takes every queued task out and destroys it unrun, outside the lock:
    /// a task owning a request settles it as cancelled when destroyed.
    /// Returns how many were dropped.
    size_t drop_queued();

    /// Workers of the running pool; 0 while idle.
    uint32_t running_count() const noexcept { return running_count_.load(); }

    /// How many workers may run slow work at once: half the pool, at least one.
    uint32_t slow_limit() const;

    /// From inside one of this pool's tasks that has just found out that it
    /// may block (an open that met a FIFO): counts the calling worker in the
    /// slow lane for the rest of its task, when the lane has room, so the
    /// task may block right there, ahead of everything queued after it.
    /// False, with nothing changed, when the lane is full or the caller is
    /// not a worker of this pool: then the caller submits the rest as work
    /// that may block.
    bool enter_slow_lane();

    /// Tasks waiting in the queue (a momentary reading).
    size_t queued() const;

    /// How long a worker stays awake after a task when no work waits: a
    /// little longer than a loop thread takes from one call's completion to
    /// its next submission.
    static constexpr std::chrono::microseconds kStayAwake{25};

private:
    struct Queued {
        uint64_t order;
        Task task;
    };
    /// What a worker's thread and `stop` share about it; guarded by mutex_.
    struct WorkerState {
        bool busy = false;       // inside a task
        bool slow = false;       // that task is slow work
        bool ended = false;      // the thread has left worker_loop
        bool abandoned = false;  // stop left it inside its task
    };
    struct Worker {
        std::jthread thread;
        std::shared_ptr<WorkerState> state;
    };
    class WorkerEnd;
    // The pool and state of the worker this thread is, if any.
    static thread_local WorkerPool* current_pool_;
    static thread_local WorkerState* current_worker_;
    void worker_loop(const std::stop_token& stop, WorkerState& me);
    /// Makes one worker thread of `run`; the new thread takes mutex_ first,
    /// so the caller may hold it.
    Worker make_worker(uint64_t run);
    /// From a new worker of `run`, before it serves: makes the next worker
    /// while that run is the pool's and short of its size.
    void grow(uint64_t run);
    /// The queue holding the next task a worker may take, or null. mutex_ held.
    std::deque<Queued>* next_queue_locked();
    void finish_task_locked(WorkerState& me);
    /// After a task, with mutex_ held on entry and on return: stays awake
    /// for new work (see kStayAwake) unless another worker already does.
    void await_work_briefly(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
    bool all_settled_locked(bool wait_for_slow) const;

    ThreadFactory make_thread_;          // set at construction, then only read
    std::vector<Worker> workers_;        // guarded by mutex_
    mutable std::mutex mutex_;           // guards every field below and the workers' states
    std::condition_variable_any wakeup_;    // with mutex_: a task became takeable
    std::condition_variable worker_settled_;  // with mutex_: a worker ended or left a task
    std::deque<Queued> quick_;           // guarded by mutex_: ordinary tasks
    std::deque<Queued> slow_;            // guarded by mutex_: tasks that may block
    uint64_t next_order_ = 0;            // guarded by mutex_
    bool awake_idle_ = false;            // guarded by mutex_: a worker stays awake for the next task
    // Counts submissions: the awake worker watches it without the lock.
    // Written under mutex_ (release), read with acquire.
    std::atomic<uint64_t> submitted_{0};
    uint32_t slow_running_ = 0;          // guarded by mutex_: slow tasks of the current workers
    uint32_t slow_limit_ = 1;            // guarded by mutex_: set by start
    uint32_t abandoned_ = 0;             // guarded by mutex_: workers stop left inside a task, not ended yet
    uint32_t size_ = 0;                  // guarded by mutex_: the workers the last start asked for
    bool growing_ = false;               // guarded by mutex_: the run is short of size_ and still growing
    uint64_t run_ = 0;                   // guarded by mutex_: counts starts and stops
    uint32_t being_made_ = 0;            // guarded by mutex_: worker threads of run_ being made
    std::atomic<uint32_t> running_count_{0};  // written under mutex_, read lock-free by start's fast path
};

}  // namespace quorvex
