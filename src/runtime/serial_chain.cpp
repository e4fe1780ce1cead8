// SerialChain: a strand that borrows pool threads one drain at a time.
#include "runtime/serial_chain.h"

#include <utility>

#include "base/run_guarded.h"
#include "runtime/worker_pool.h"

namespace quorvex {

/// A drain only ends early when its thread is being ended under it (see
/// run_guarded); the tasks behind the one that ended it must not wait for a
/// post that may never come.
class SerialChain::DrainGuard {
public:
    explicit DrainGuard(SerialChain& chain) noexcept : chain_(chain) {}
    ~DrainGuard() {
        if (!finished_) chain_.hand_over();
    }
    DrainGuard(const DrainGuard&) = delete;
    DrainGuard& operator=(const DrainGuard&) = delete;

    void finished() noexcept { finished_ = true; }

private:
    SerialChain& chain_;
    bool finished_ = false;
};

std::shared_ptr<SerialChain> SerialChain::create(WorkerPool& pool) {
    return std::make_shared<SerialChain>(Key{}, pool);
}

void SerialChain::post(Task task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (running_) return;
    try {
        submit_drain();
    } catch (...) {
        // Not running means the queue held nothing before this task.
        queue_.pop_back();
        throw;
    }
}

void SerialChain::submit_drain() {
    pool_.submit([self = shared_from_this()] { self->run_queued(); });
    running_ = true;
}

void SerialChain::run_queued() {
    DrainGuard guard(*this);
    while (std::optional<Task> task = next_task()) run_guarded(*task);
    guard.finished();
}

std::optional<Task> SerialChain::next_task() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        running_ = false;
        return std::nullopt;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    return task;
}

void SerialChain::hand_over() noexcept {
    std::lock_guard lock(mutex_);
    running_ = false;
    if (queue_.empty()) return;
    try {
        submit_drain();
    } catch (...) {
        // Out of memory: the leftovers run with the next post.
    }
}

}  // namespace quorvex
