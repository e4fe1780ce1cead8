// OperationGate: orders a file's barriers after the operations issued before them.
#include "backend/operation_gate.h"

#include "base/run_guarded.h"
#include "runtime/worker_pool.h"

namespace quorvex {

bool OperationGate::defer(Task& start) {
    std::lock_guard lock(mutex_);
    if (!blocked_.load(std::memory_order_relaxed)) return false;
    queue_.push_back(Entry{std::move(start), false});
    return true;
}

void OperationGate::add_barrier(Task run) {
    std::optional<Task> ready;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Entry{std::move(run), true});
        blocked_.store(true, std::memory_order_release);
        ready = advance();
    }
    start_barrier(std::move(ready));
}

void OperationGate::finished() noexcept {
    std::optional<Task> ready;
    {
        std::lock_guard lock(mutex_);
        barrier_running_ = false;
        ready = advance();
    }
    start_barrier(std::move(ready));
}

void OperationGate::on_idle() noexcept {
    std::optional<Task> ready;
    {
        std::lock_guard lock(mutex_);
        ready = advance();
    }
    start_barrier(std::move(ready));
}

std::optional<Task> OperationGate::advance() noexcept {
    while (!barrier_running_ && !queue_.empty()) {
        Entry& front = queue_.front();
        if (!front.barrier) {
            Task start = std::move(front.task);
            queue_.pop_front();
            run_guarded(start);
            continue;
        }
        if (core_.pending.load() != 0) return std::nullopt;  // the last completion restarts us
        barrier_running_ = true;
        core_.begin_operation();
        Task barrier = std::move(front.task);
        queue_.pop_front();
        return barrier;
    }
    if (!barrier_running_ && blocked_.load(std::memory_order_relaxed)) {
        blocked_.store(false, std::memory_order_release);
        core_.completion_signal.release();  // a synchronous close may be waiting for the gate
    }
    return std::nullopt;
}

void OperationGate::start_barrier(std::optional<Task> barrier) noexcept {
    if (!barrier) return;
    try {
        pool_.submit(std::move(*barrier));
    } catch (...) {
        // The pool could not take it (memory): run it here rather than lose it.
        if (*barrier) run_guarded(*barrier);
    }
}

}  // namespace quorvex
