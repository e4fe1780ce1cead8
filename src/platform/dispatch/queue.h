// Queue: a serial queue of handlers, run as a strand over the shared threads.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/task.h"

namespace quorvex::dispatch {

/// Quality-of-service class of a queue, from least to most urgent. Kept and
/// reported; the shared threads currently serve every class alike.
enum class Qos { background, utility, default_, user_initiated, user_interactive };

namespace detail {
class QueueState;
}

/// Handle to a serial queue. Copying a handle is cheap and shares the queue;
/// the queue is released when its last handle is dropped (queued handlers
/// keep it alive until they have run). A default-constructed handle is null.
///
/// Handlers of one queue run one at a time, in the order they were submitted,
/// each seeing everything its predecessors wrote. A queue owns no thread: it
/// borrows one of queue_threads() while it has work (or, for run_or_post on
/// an idle queue, the caller's), so thousands of queues cost memory, not
/// threads.
class Queue {
public:
    Queue() noexcept = default;

    /// A new, empty serial queue. `label` names it for debugging. Throws
    /// std::system_error when the shared threads cannot be started at all.
    static Queue create_serial(std::string label, Qos qos = Qos::default_);

    /// Queues `handler` behind every handler submitted before it and returns
    /// at once. A handler that throws is dropped; the queue goes on.
    /// Throws std::logic_error on a null handle.
    void async(Task handler) const;

    /// Runs `handler` at once on the calling thread, as a handler of this
    /// queue, when the queue is idle (nothing queued, nothing running): it
    /// holds the queue for the call, so no other handler of the queue runs
    /// meanwhile and is_current() is true inside. Handlers submitted while it
    /// runs wait behind it and then run on the shared threads as usual. When
    /// the queue is busy, this is async(handler). Order is kept either way:
    /// the handler runs after every handler submitted before this call.
    /// True when it ran here, before returning. Called from one of this
    /// queue's own handlers the queue is busy, so the handler is queued;
    /// from another queue's handler it may run nested inside that one.
    ///
    /// Running here saves the hop to another thread, but the handler then
    /// runs inside the caller's own context: the caller must hold no lock the
    /// handler takes. A handler that throws is dropped, as with async.
    /// Throws std::logic_error on a null handle.
    bool run_or_post(Task handler) const;

    /// Returns once every handler submitted before this call has finished.
    /// On an idle queue (nothing queued, nothing running) it returns at once
    /// without involving another thread; while a handler runs it waits for
    /// that handler too, whichever thread runs it. Must never be called from
    /// a handler of this same queue (it would wait for itself): that is
    /// detected and throws std::logic_error. Calling it from another queue's
    /// handler is allowed; waiting on each other in a cycle of queues
    /// deadlocks, as with any pair of locks.
    void barrier_sync() const;

    /// True when called from a handler running on this queue.
    bool is_current() const noexcept;

    /// The label and class given at creation. Not for null handles.
    const std::string& label() const noexcept;
    Qos qos() const noexcept;

    explicit operator bool() const noexcept { return state_ != nullptr; }
    friend bool operator==(const Queue&, const Queue&) noexcept = default;

private:
    explicit Queue(std::shared_ptr<detail::QueueState> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState> state_;
};

}  // namespace quorvex::dispatch
