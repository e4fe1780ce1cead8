// SerialChain: tasks run one at a time, in posting order, on a WorkerPool.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/task.h"

namespace quorvex {

class WorkerPool;

/// A strand over a WorkerPool: no thread of its own. Posting while nothing of
/// the chain runs submits one pool task that runs queued tasks in order until
/// the chain is empty. Held by shared_ptr: the running pool task keeps the
/// chain alive.
///
/// Lock order: the chain's mutex may be held while the pool's is taken
/// (post submits under it); the pool never calls back into a chain.
class SerialChain : public std::enable_shared_from_this<SerialChain> {
    struct Key {
        explicit Key() = default;
    };

public:
    static std::shared_ptr<SerialChain> create(WorkerPool& pool);
    /// Only reachable through create(): a chain must be owned by a shared_ptr.
    SerialChain(Key, WorkerPool& pool) : pool_(pool) {}

    /// Queues `task` behind everything posted before it. Throws only when the
    /// pool cannot take the drain task; then `task` is not queued. A drain
    /// runs in the lane of the task that starts it: a chain whose tasks may
    /// block (a stream's reads) marks them all, so its drains stay in the
    /// pool's slow lane.
    ///
    /// In a child after fork, a drain the parent had under way does not
    /// exist: the first post there finds the chain idle again, and the
    /// parent's queued tasks are left alone, never run twice.
    ///
    /// True when the task started a drain that a worker staying awake took
    /// over at once (see WorkerPool::submit).
    bool post(Task task);

private:
    class DrainGuard;
    class DrainTicket;

    void run_queued();
    /// Pops the next task, or marks the chain idle when none is left.
    std::optional<Task> next_task();
    /// Hands the rest of the queue to a fresh pool task (the current drain is
    /// ending early); marks the chain idle when that is impossible.
    void hand_over() noexcept;
    bool submit_drain(bool blocks);  // mutex_ held; WorkerPool::submit's answer
    /// Its drain task was destroyed unrun: queued tasks are destroyed unrun too.
    void drop_queued() noexcept;

    WorkerPool& pool_;
    std::mutex mutex_;           // guards queue_ and running_
    std::deque<Task> queue_;     // guarded by mutex_
    bool running_ = false;       // guarded by mutex_: a pool task is draining queue_
    uint64_t drain_generation_ = 0;  // guarded by mutex_: the pool generation running_ was set in
};

}  // namespace quorvex
