// OperationGate: orders a file's barriers (flush, truncate, close) after the
// operations issued before them, and later operations after the barriers.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/file_core.h"
#include "base/task.h"

namespace quorvex {

class WorkerPool;

/// One per file, shared by its FileCore (as its idle listener), its NativeFile
/// and the barrier tasks in flight. Without a barrier the gate costs one
/// atomic load per operation. A barrier starts, as a worker-pool task, once
/// the file has nothing pending; the completion that brings the count to
/// zero starts it, so no thread ever waits for it. Operations issued while a
/// barrier is queued or running wait in the gate, in call order, and start
/// when it calls `finished`; a barrier whose later operations need not wait
/// for its system call (flush) calls `finished` before making it.
///
/// Lock order: the gate's mutex, then a serial chain's, then the worker
/// pool's (starting deferred operations submits under the gate's mutex, so
/// that they start before any operation issued after the gate opened).
class OperationGate final : public IdleListener {
public:
    /// `core` owns the gate (idle_listener) and so outlives it, but for the
    /// GateRelease of a barrier in flight, which keeps both; barriers run on `pool`.
    OperationGate(FileCore& core, WorkerPool& pool) noexcept : core_(core), pool_(pool) {}

    /// Loop thread: whether new operations must wait behind a barrier.
    bool blocked() const noexcept { return blocked_.load(std::memory_order_acquire); }

    /// Loop thread: queues `start` (which counts its operation in `pending`
    /// and submits it; worker-safe, no interpreter) behind the last barrier.
    /// It runs under the gate's mutex, on whichever thread opens the gate,
    /// so it must never complete inline (InlinePermit::none). False, with
    /// `start` untouched, when nothing blocks any more.
    bool defer(Task& start);

    /// Loop thread: queues a barrier. `run` is submitted to the worker pool
    /// once everything before it has ended, counted in `pending` (its
    /// completion ends it), and calls `finished` exactly once.
    void add_barrier(Task run);

    /// Any thread: the running barrier lets later operations go.
    void finished() noexcept;

    void on_idle() noexcept override;

private:
    struct Entry {
        Task task;
        bool barrier = false;
    };
    /// Starts deferred operations up to the next barrier; returns that
    /// barrier when it may start now. mutex_ held.
    std::optional<Task> advance() noexcept;
    void start_barrier(std::optional<Task> barrier) noexcept;

    FileCore& core_;
    WorkerPool& pool_;
    std::mutex mutex_;             // guards queue_ and barrier_running_
    std::deque<Entry> queue_;      // guarded by mutex_
    bool barrier_running_ = false; // guarded by mutex_
    /// Written under mutex_; release/acquire pairs a cleared flag with the
    /// deferred operations started before it was cleared.
    std::atomic<bool> blocked_{false};
};

/// Held by a barrier's task: opens the gate for the operations after it
/// exactly once, when the barrier calls it or, at the latest, when its task
/// is destroyed. A barrier the pool drops unrun (cleanup) must not leave the
/// file's later operations waiting for good. It keeps the file's core alive
/// until then: the gate works on its core, and the task's other captures (a
/// request posted as cancelled as it goes) may let go of the core's last
/// other holder first, on the loop's thread, while this one still runs.
class GateRelease {
public:
    GateRelease(std::shared_ptr<OperationGate> gate, std::shared_ptr<FileCore> core) noexcept
        : gate_(std::move(gate)), core_(std::move(core)) {}
    GateRelease(GateRelease&&) noexcept = default;
    GateRelease& operator=(GateRelease&&) = delete;
    GateRelease(const GateRelease&) = delete;
    GateRelease& operator=(const GateRelease&) = delete;
    ~GateRelease() { (*this)(); }

    void operator()() noexcept {
        if (gate_) std::exchange(gate_, nullptr)->finished();
        core_.reset();
    }

private:
    std::shared_ptr<OperationGate> gate_;
    std::shared_ptr<FileCore> core_;  // what gate_ works on: kept until it has opened
};

}  // namespace quorvex
