// WorkerPool: lazily started threads serving one FIFO queue in two lanes.
#include "runtime/worker_pool.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "config/config.h"
#include "platform/signal_mask.h"
#include "base/no_destroy.h"
#include "base/run_guarded.h"

namespace quorvex {
namespace {

std::jthread make_std_thread(WorkerPool::WorkerBody body) { return std::jthread(std::move(body)); }

NoDestroy<WorkerPool>& process_pool() {
    static NoDestroy<WorkerPool> pool;
    return pool;
}

std::atomic<uint64_t> pool_generation{0};

// Tells the core that this is a spin-wait (saves power, yields to a sibling
// hyper-thread).
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

}  // namespace

thread_local WorkerPool* WorkerPool::current_pool_ = nullptr;
thread_local WorkerPool::WorkerState* WorkerPool::current_worker_ = nullptr;

WorkerPool::WorkerPool() : make_thread_(make_std_thread) {}

WorkerPool::WorkerPool(ThreadFactory make_thread) : make_thread_(std::move(make_thread)) {}

WorkerPool::~WorkerPool() {
    stop(kWaitForAll);
    // Workers an earlier stop left inside their tasks still use this pool.
    std::unique_lock lock(mutex_);
    worker_settled_.wait(lock, [this] { return abandoned_ == 0; });
    lock.unlock();
    // Tasks still queued die with the queues, unrun: at process exit whatever
    // they would touch may already be gone.
}

WorkerPool& WorkerPool::instance() { return process_pool().get(); }

void WorkerPool::renew_after_fork() {
    // The storage is reused without running the old pool's destructor (which
    // would join threads that do not exist here): a fresh object of the same
    // type in the same place, which every earlier reference now names.
    ::new (static_cast<void*>(&process_pool().get())) WorkerPool();
    pool_generation.fetch_add(1);
}

uint64_t WorkerPool::generation() noexcept { return pool_generation.load(); }

size_t WorkerPool::drop_queued() {
    std::deque<Queued> quick, slow;
    {
        std::lock_guard lock(mutex_);
        quick.swap(quick_);
        slow.swap(slow_);
    }
    return quick.size() + slow.size();  // destroyed here, without the lock
}

WorkerPool::Worker WorkerPool::make_worker(uint64_t run) {
    auto state = std::make_shared<WorkerState>();
    // The thread holds its state too: a worker left inside its task by stop
    // still reports to it after workers_ let go.
    std::jthread thread = make_thread_([this, state, run](std::stop_token stop) {
        grow(run);
        worker_loop(stop, *state);
    });
    return Worker{std::move(thread), std::move(state)};
}

void WorkerPool::start(uint32_t n) {
    if (running_count_.load() != 0 || n == 0) return;
    std::lock_guard lock(mutex_);
    if (!workers_.empty()) return;
    workers_.reserve(n);
    size_ = n;
    being_made_ = 0;
    slow_limit_ = std::max(1u, n / 2);
    growing_ = n > 1;
    // Signals stay blocked in every worker: the later ones inherit the mask
    // from the worker that makes them.
    sys::AsyncSignalsBlocked inherited_by_workers;
    try {
        workers_.push_back(make_worker(++run_));  // it waits for mutex_ before it grows the pool
    } catch (...) {
        growing_ = false;
        throw;
    }
    running_count_.store(n);
}

void WorkerPool::grow(uint64_t run) {
    {
        // A new worker may start growing before its maker has counted it:
        // the threads being made count too, so the pool never overshoots.
        std::lock_guard lock(mutex_);
        if (run != run_ || !growing_ || workers_.size() + being_made_ >= size_) return;
        ++being_made_;
    }
    std::optional<Worker> next;
    try {
        next = make_worker(run);  // outside the lock: submissions go on meanwhile
    } catch (...) {
        // The workers made so far serve the queue and are what stop reaches.
        std::lock_guard lock(mutex_);
        if (run != run_) return;
        --being_made_;
        running_count_.store(static_cast<uint32_t>(workers_.size()));
        growing_ = false;
        worker_settled_.notify_all();
        return;
    }
    std::unique_lock lock(mutex_);
    if (run != run_) {
        // The run was stopped while the thread was being made: the new
        // worker is none of the pool's, and ends at once.
        lock.unlock();
        next->thread.request_stop();
        next->thread.join();
        return;
    }
    --being_made_;
    workers_.push_back(std::move(*next));
    if (workers_.size() >= size_) growing_ = false;
    // After a failure ended the growth, a worker made meanwhile still counts.
    if (!growing_) running_count_.store(static_cast<uint32_t>(workers_.size()));
    worker_settled_.notify_all();
}

void WorkerPool::await_grown() {
    std::unique_lock lock(mutex_);
    worker_settled_.wait(lock, [this] { return !growing_ && being_made_ == 0; });
}

// A worker staying awake is claimed by this task instead of being woken: it
// re-checks the queue under the lock before it sleeps, so the task cannot be
// missed. A second task in the same window wakes a sleeper as usual.
bool WorkerPool::submit(Task task) {
    bool claimed_awake = false;
    {
        std::lock_guard lock(mutex_);
        std::deque<Queued>& lane = task.may_block() ? slow_ : quick_;
        lane.push_back(Queued{next_order_++, std::move(task)});
        submitted_.fetch_add(1, std::memory_order_release);
        claimed_awake = std::exchange(awake_idle_, false);
    }
    if (!claimed_awake) wakeup_.notify_one();
    return claimed_awake;
}

uint32_t WorkerPool::slow_limit() const {
    std::lock_guard lock(mutex_);
    return slow_limit_;
}

size_t WorkerPool::queued() const {
    std::lock_guard lock(mutex_);
    return quick_.size() + slow_.size();
}

std::deque<WorkerPool::Queued>* WorkerPool::next_queue_locked() {
    const bool slow_ready = !slow_.empty() && slow_running_ < slow_limit_;
    if (quick_.empty()) return slow_ready ? &slow_ : nullptr;
    if (slow_ready && slow_.front().order < quick_.front().order) return &slow_;
    return &quick_;
}

// Ends a worker however worker_loop is left: normally, or by the thread's
// own exit unwinding through a task (pthread_exit), which must not leave
// stop or the destructor waiting for a worker that is gone.
class WorkerPool::WorkerEnd {
public:
    WorkerEnd(WorkerPool& pool, WorkerState& me, std::unique_lock<std::mutex>& lock) noexcept
        : pool_(pool), me_(me), lock_(lock) {}
    WorkerEnd(const WorkerEnd&) = delete;
    WorkerEnd& operator=(const WorkerEnd&) = delete;
    ~WorkerEnd() {
        if (!lock_.owns_lock()) lock_.lock();
        if (me_.busy) pool_.finish_task_locked(me_);
        me_.ended = true;
        if (me_.abandoned) --pool_.abandoned_;
        // Notified under the lock: once it is released the pool may be destroyed.
        pool_.worker_settled_.notify_all();
    }

private:
    WorkerPool& pool_;
    WorkerState& me_;
    std::unique_lock<std::mutex>& lock_;
};

bool WorkerPool::enter_slow_lane() {
    if (current_pool_ != this) return false;
    WorkerState& me = *current_worker_;
    std::lock_guard lock(mutex_);
    if (me.slow) return true;
    if (me.abandoned || slow_running_ >= slow_limit_) return false;
    ++slow_running_;
    me.slow = true;
    worker_settled_.notify_all();  // a stop waiting for this worker need wait no longer
    return true;
}

void WorkerPool::worker_loop(const std::stop_token& stop, WorkerState& me) {
    current_pool_ = this;
    current_worker_ = &me;
    std::unique_lock lock(mutex_);
    WorkerEnd end(*this, me, lock);
    for (bool after_task = false;; after_task = true) {
        if (after_task) await_work_briefly(lock, stop);
        // The stop token's callback wakes this wait: no polling, and no
        // wake-up lost between the check and the sleep.
        std::deque<Queued>* lane = nullptr;
        wakeup_.wait(lock, stop, [&] { return (lane = next_queue_locked()) != nullptr; });
        if (stop.stop_requested()) return;
        Task task = std::move(lane->front().task);
        lane->pop_front();
        me.busy = true;
        me.slow = lane == &slow_;
        if (me.slow) ++slow_running_;
        lock.unlock();
        run_guarded(task);
        task = Task{};  // its captures go outside the lock
        lock.lock();
        finish_task_locked(me);
    }
}

void WorkerPool::await_work_briefly(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    if (awake_idle_ || next_queue_locked() != nullptr) return;
    awake_idle_ = true;
    const uint64_t seen = submitted_.load(std::memory_order_relaxed);
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kStayAwake;
    // The clock is read every few dozen pauses: cheap, and still bounded.
    for (uint32_t spins = 1; submitted_.load(std::memory_order_acquire) == seen; ++spins) {
        if (spins % 32 == 0 && (stop.stop_requested() || std::chrono::steady_clock::now() >= until)) break;
        spin_pause();
    }
    // The submitter may still hold the lock: waiting for it here would make
    // its unlock a futex wake-up, the very cost this spin avoids.
    for (int tries = 0; !lock.try_lock(); ++tries) {
        if (tries == 1000) {
            lock.lock();
            break;
        }
        spin_pause();
    }
    // A submission since `seen` has claimed this worker and cleared the mark
    // already; another worker may have set it again since, and keeps it.
    if (submitted_.load(std::memory_order_relaxed) == seen) awake_idle_ = false;
}

void WorkerPool::finish_task_locked(WorkerState& me) {
    // An abandoned worker's slow task was written off by stop already.
    if (me.slow && !me.abandoned) {
        --slow_running_;
        wakeup_.notify_one();  // a waiting slow task may go now
    }
    me.busy = false;
    me.slow = false;
    worker_settled_.notify_all();
}

bool WorkerPool::all_settled_locked(bool wait_for_slow) const {
    return std::all_of(workers_.begin(), workers_.end(), [&](const Worker& worker) {
        const WorkerState& state = *worker.state;
        return state.ended || (state.slow && !wait_for_slow);
    });
}

void WorkerPool::stop() { stop(std::chrono::milliseconds(Config::instance().close_timeout_ms())); }

void WorkerPool::stop(std::chrono::milliseconds patience) {
    if (running_count_.load() == 0) return;
    std::vector<Worker> stopping;
    {
        std::unique_lock lock(mutex_);
        if (workers_.empty()) return;
        running_count_.store(0);
        ++run_;  // a worker making the next one lets it end instead
        growing_ = false;
        being_made_ = 0;
        for (Worker& worker : workers_) worker.thread.request_stop();  // wakes the idle ones
        const bool wait_for_all = patience == kWaitForAll;
        auto settled = [&] { return all_settled_locked(wait_for_all); };
        if (wait_for_all) {
            worker_settled_.wait(lock, settled);
        } else {
            worker_settled_.wait_until(lock, std::chrono::steady_clock::now() + patience, settled);
        }
        for (Worker& worker : workers_) {
            if (worker.state->ended) continue;
            worker.state->abandoned = true;
            ++abandoned_;
        }
        slow_running_ = 0;
        stopping.swap(workers_);
    }
    for (Worker& worker : stopping) {
        if (worker.state->abandoned) {
            worker.thread.detach();  // ends by itself after its task
        } else {
            worker.thread.join();  // has left worker_loop: returns at once
        }
    }
}

}  // namespace quorvex
