// WorkerPool: lazily started threads serving one FIFO queue.
#include "runtime/worker_pool.h"

#include <chrono>
#include <utility>

#include "platform/signal_mask.h"
#include "base/fork_fresh.h"
#include "base/no_destroy.h"
#include "base/run_guarded.h"

namespace quorvex {
namespace {

/// How long an idle worker sleeps before it looks at its stop token again.
/// stop() does not take the queue lock, so its wake-up can slip past a worker
/// that is just about to wait; this slice bounds how late such a worker ends.
constexpr std::chrono::milliseconds kStopPollInterval{50};

std::jthread make_std_thread(WorkerPool::WorkerBody body) { return std::jthread(std::move(body)); }

}  // namespace

WorkerPool::WorkerPool() : make_thread_(make_std_thread) {}

WorkerPool::WorkerPool(ThreadFactory make_thread) : make_thread_(std::move(make_thread)) {}

WorkerPool::~WorkerPool() {
    stop();
    // Tasks still queued die with queue_, unrun: at process exit whatever
    // they would touch may already be gone.
}

namespace {

ForkFresh<WorkerPool>& process_pool() {
    static NoDestroy<ForkFresh<WorkerPool>> pool([] { return std::make_unique<WorkerPool>(); });
    return pool.get();
}

}  // namespace

WorkerPool& WorkerPool::instance() { return process_pool().get(); }

void WorkerPool::renew_after_fork() { process_pool().renew(); }

size_t WorkerPool::drop_queued() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    return dropped.size();  // destroyed here, without the lock
}

void WorkerPool::start(uint32_t n) {
    if (running_count_.load() != 0) return;
    std::lock_guard lock(mutex_);
    if (!workers_.empty()) return;
    workers_.reserve(n);
    sys::AsyncSignalsBlocked inherited_by_workers;
    try {
        for (uint32_t i = 0; i < n; ++i)
            workers_.push_back(Worker{make_thread_([this](std::stop_token stop) { worker_loop(stop); })});
    } catch (...) {
        // The threads already made serve the queue; counting them is what
        // lets stop() reach them.
        running_count_.store(static_cast<uint32_t>(workers_.size()));
        throw;
    }
    running_count_.store(n);
}

void WorkerPool::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wakeup_.notify_one();
}

void WorkerPool::stop() {
    if (running_count_.exchange(0) == 0) return;
    // Stop first, wake second: a worker woken before its stop is requested
    // would only go back to sleep for a whole slice.
    for (Worker& worker : workers_) worker.thread.request_stop();
    wakeup_.notify_all();
    while (!workers_.empty()) {
        workers_.back().thread.join();
        workers_.pop_back();
    }
}

size_t WorkerPool::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void WorkerPool::worker_loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        Task task = next_task(stop);
        run_guarded(task);
    }
}

Task WorkerPool::next_task(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (queue_.empty()) {
        if (stop.stop_requested()) return {};
        wakeup_.wait_until(lock, std::chrono::steady_clock::now() + kStopPollInterval);
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    return task;
}

}  // namespace quorvex
