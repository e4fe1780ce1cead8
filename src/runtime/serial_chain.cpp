// SerialChain: a strand that borrows pool threads one drain at a time.
#include "runtime/serial_chain.h"

#include <utility>

#include "base/fork_fresh.h"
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

/// The pool task that drains the chain. One that the pool destroys unrun
/// (cleanup drops queued work) drops the chain's queued tasks with it, each
/// destroyed unrun in turn, and leaves the chain idle for its next post.
class SerialChain::DrainTicket {
public:
    explicit DrainTicket(std::shared_ptr<SerialChain> chain) noexcept : chain_(std::move(chain)) {}
    DrainTicket(DrainTicket&& other) noexcept
        : chain_(std::move(other.chain_)), ran_(std::exchange(other.ran_, true)) {}
    DrainTicket& operator=(DrainTicket&&) = delete;
    DrainTicket(const DrainTicket&) = delete;
    ~DrainTicket() {
        if (chain_ && !ran_) chain_->drop_queued();
    }
    void operator()() {
        ran_ = true;
        chain_->run_queued();
    }

private:
    std::shared_ptr<SerialChain> chain_;
    bool ran_ = false;
};

std::shared_ptr<SerialChain> SerialChain::create(WorkerPool& pool) {
    return std::make_shared<SerialChain>(Key{}, pool);
}

bool SerialChain::post(Task task) {
    std::lock_guard lock(mutex_);
    if (running_ && drain_generation_ != WorkerPool::generation()) {
        leave_parents_state(queue_);
        queue_.clear();
        running_ = false;
    }
    const bool blocks = task.may_block();
    queue_.push_back(std::move(task));
    if (running_) return false;
    try {
        return submit_drain(blocks);
    } catch (...) {
        // Not running means the queue held nothing before this task.
        queue_.pop_back();
        throw;
    }
}

bool SerialChain::submit_drain(bool blocks) {
    Task drain = DrainTicket(shared_from_this());
    const bool claimed_awake = pool_.submit(blocks ? may_block(std::move(drain)) : std::move(drain));
    running_ = true;
    drain_generation_ = WorkerPool::generation();
    return claimed_awake;
}

void SerialChain::drop_queued() noexcept {
    std::deque<Task> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    running_ = false;
    // `dropped` goes after the lock (declared first): a task's destruction may post again.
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
        submit_drain(queue_.front().may_block());
    } catch (...) {
        // Out of memory: the leftovers run with the next post.
    }
}

}  // namespace quorvex
