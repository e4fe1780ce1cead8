// LoopBatcher: carries finished operations back to their event loop in batches.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/adaptive_batch.h"

namespace quorvex {

/// One per event loop. Completing threads post (bound future method, value)
/// pairs; the loop thread runs `drain`, which calls each method in posting
/// order. The loop is woken through call_soon_threadsafe once per batch.
///
/// Held by shared_ptr: the registry, bound backends and in-flight requests
/// share it. `retire` (cleanup, or the loop closed and idle) drops its
/// interpreter references; a retired batcher accepts nothing more and its
/// holders fetch the loop's fresh batcher with batcher_for_loop.
///
/// Every method runs with the interpreter lock held. Lock order: the
/// interpreter lock, then mutex_; mutex_ is never held across a call into
/// the interpreter.
class LoopBatcher : public std::enable_shared_from_this<LoopBatcher> {
public:
    /// Throws std::runtime_error("Failed to get call_soon_threadsafe from loop").
    static std::shared_ptr<LoopBatcher> create(PyObject* loop);
    ~LoopBatcher();
    LoopBatcher(const LoopBatcher&) = delete;
    LoopBatcher& operator=(const LoopBatcher&) = delete;

    /// Operations started on this loop and not yet completed.
    std::atomic<int64_t> in_flight{0};

    void begin_operation() noexcept { in_flight.fetch_add(1); }
    /// Counts one completion; true when it was the last one in flight.
    bool end_operation() noexcept { return in_flight.fetch_sub(1) == 1; }

    /// Queues one completion, taking both references (a missing one releases
    /// the other and posts nothing). True when the batch limit is reached.
    bool post(PyObject* method, PyObject* value);
    /// Asks the loop to run `drain` unless nothing waits or one is scheduled.
    void schedule_drain();
    /// The completer's side of the contract: post, then count the operation
    /// out of in_flight, then wake the loop when the batch is full or this
    /// was the last operation in flight. Posting first means that in_flight
    /// never reads 0 while a completion has yet to be queued. A batch that
    /// waits for neither is handed over once the target latency has passed,
    /// so that one slow operation cannot hold back the results of others
    /// that have finished.
    void deliver(PyObject* method, PyObject* value);
    bool has_pending();
    /// Runs on the loop thread: resolves every waiting completion in order.
    void drain();

    /// Drops every interpreter reference; queued completions are never
    /// resolved. Later posts are released at once.
    void retire();
    bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

    /// Borrowed; valid while not retired.
    PyObject* loop() const noexcept { return loop_; }

private:
    using Completion = std::pair<PyObject*, PyObject*>;
    LoopBatcher(uint64_t max_batch, bool adaptive, uint32_t target_latency_us);
    /// post; `opened` tells whether the completion started a new batch.
    bool post(PyObject* method, PyObject* value, bool& opened);
    /// Appends to the batch (mutex_ held); false when there is no memory.
    bool queue(PyObject* method, PyObject* value, int64_t now, bool& opened, bool& full);
    void arm_deadline();
    /// call_soon_threadsafe refused the drain. A closed loop never drains,
    /// so what waits for it is released; otherwise the error is printed and
    /// the completions wait for the next completion's try (full or last).
    void drain_refused();
    /// Releases the queued completions unresolved. Interpreter lock held.
    void abandon_queued();
    /// Timer thread, interpreter lock not held: wakes the loop for a batch
    /// still waiting without a drain.
    void flush_overdue();

    PyObject* loop_ = nullptr;                  // strong; written on retire (interpreter lock)
    PyObject* call_soon_threadsafe_ = nullptr;  // strong; written on retire (interpreter lock)
    PyObject* drain_callable_ = nullptr;        // strong; holds only a weak reference back
    std::mutex mutex_;                          // guards the three fields below
    std::vector<Completion> completions_;       // guarded by mutex_
    bool drain_scheduled_ = false;              // guarded by mutex_
    AdaptiveBatchSizer sizer_;                  // guarded by mutex_
    const uint32_t target_latency_us_;
    std::atomic<bool> retired_{false};
};

/// Calls `method(value)`, taking both references: the step that resolves a
/// future on its loop thread. A future already done (cancelled, typically)
/// is skipped silently; any other failure is printed. Interpreter lock held.
void run_resolver(PyObject* method, PyObject* value);

/// The loop's batcher, made on first use. Interpreter lock held. Creating a
/// new batcher first drops those of loops that are closed and idle, so that
/// programs making loop after loop do not keep them all alive.
std::shared_ptr<LoopBatcher> batcher_for_loop(PyObject* loop);

/// Retires every batcher and empties the registry (cleanup).
void destroy_all_batchers();

}  // namespace quorvex
