// LoopBatcher: the loop-side owner of a loop's completion queue and its wake-up.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "interp/loop_thread.h"
#include "platform/wakeup_fd.h"
#include "runtime/completion_queue.h"

namespace quorvex {

/// One per event loop. Threads that finish an operation post a native
/// record to `queue()` without the interpreter lock; the queue decides when
/// to wake the loop (once per batch). The wake-up is a WakeupFd registered
/// with `loop.add_reader`, whose callback `drain` runs on the loop thread,
/// takes the batch and settles each record. A loop without add_reader is
/// woken through call_soon_threadsafe instead, with the same batching (then,
/// and only then, the waking thread takes the interpreter lock).
///
/// Held by shared_ptr: the registry, bound backends and in-flight requests
/// share it. `retire` (the loop closed, or cleanup found it closed) removes
/// the reader and drops the interpreter references; a retired batcher's
/// holders fetch the loop's fresh batcher with batcher_for_loop, and
/// records that still reach it are let go at the next sweep.
///
/// Interpreter-facing methods run with the interpreter lock held.
class LoopBatcher : public std::enable_shared_from_this<LoopBatcher> {
public:
    /// Loop thread. Throws nanobind::python_error when neither add_reader nor
    /// call_soon_threadsafe can be used, std::system_error without a descriptor.
    static std::shared_ptr<LoopBatcher> create(PyObject* loop);
    ~LoopBatcher();
    LoopBatcher(const LoopBatcher&) = delete;
    LoopBatcher& operator=(const LoopBatcher&) = delete;

    /// Where completions are posted; any thread, no interpreter lock needed.
    CompletionQueue& queue() const noexcept { return *queue_; }
    void begin_operation() noexcept { queue_->begin_operation(); }
    /// Loop thread: counts out an operation that completed there, or whose
    /// set-up failed; wakes the loop when it was the last one in flight.
    void end_operation() noexcept { queue_->end_inline(); }
    int64_t in_flight() const noexcept { return queue_->in_flight(); }

    /// Loop thread: settles every queued record, in posting order.
    void drain();

    /// Removes the reader, lets go of queued records unsettled and drops every
    /// interpreter reference. Later records are let go by sweep_retired.
    void retire();
    /// Retired, or made by the parent of this (forked) process.
    bool retired() const noexcept;
    /// True when the loop is woken through its reader (not call_soon_threadsafe).
    bool uses_reader() const noexcept { return uses_reader_; }

    /// Borrowed; valid while not retired.
    PyObject* loop() const noexcept { return loop_; }

    /// Loop thread, once a call has confirmed that this thread runs the loop.
    void note_loop_thread() noexcept {
        if (!loop_thread_.is_here()) loop_thread_.note_here();
    }
    /// Any thread: the calling thread is the one running the loop (as last seen).
    bool on_loop_thread() const noexcept { return loop_thread_.is_here(); }
    /// Ends the process, naming `path`, unless the calling thread runs the
    /// loop and holds the interpreter lock: the check made wherever Python is
    /// touched on behalf of one of the loop's requests.
    void require_loop_thread(const char* path) noexcept { loop_thread_.require_here(loop_, path); }

    /// In a child after fork: the parent's loop is not this process's to
    /// touch. Closes the child's copy of the wake-up descriptor (the parent's
    /// registration is untouched) and keeps the interpreter references.
    void forget_after_fork() noexcept;

    struct Key {
    private:
        Key() = default;
        friend class LoopBatcher;
    };
    explicit LoopBatcher(Key) noexcept;

private:
    bool register_reader();
    void wake_through_call_soon() noexcept;
    /// The fallback wake-up was refused (its error pending): a closed loop
    /// retires the batcher with one line; anything else is printed.
    void wake_refused() noexcept;
    /// Settles (or, retired, lets go of) what is queued; interpreter lock held.
    void settle_queued();
    void abandon_queued() noexcept;
    void report_refusal_once() noexcept;

    std::shared_ptr<sys::WakeupFd> wake_fd_;  // shared with the queue's wake function
    std::shared_ptr<CompletionQueue> queue_;
    PyObject* loop_ = nullptr;                  // strong until retire
    PyObject* drain_callable_ = nullptr;        // strong until retire; holds us weakly
    PyObject* call_soon_threadsafe_ = nullptr;  // strong until retire; fallback only
    bool uses_reader_ = false;
    bool refusal_reported_ = false;             // interpreter lock held
    uint64_t generation_ = 0;                   // process generation at creation
    LoopThread loop_thread_;                    // starts as the creating (loop) thread
    std::atomic<bool> retired_{false};
};

/// The loop's batcher, made on first use. Loop thread, interpreter lock held.
/// Creating a new batcher first retires those of closed loops, so that
/// programs making loop after loop do not keep them all alive.
std::shared_ptr<LoopBatcher> batcher_for_loop(PyObject* loop);

/// The batcher of the running loop if one exists (no new one is made).
std::shared_ptr<LoopBatcher> existing_batcher(PyObject* loop);

/// Retires the batchers of closed loops and lets go of records that reached
/// retired batchers since. Interpreter lock held.
void sweep_retired_batchers();

/// cleanup: retires the batchers of closed loops, and makes sure the live
/// ones' waiting records get a wake-up (their deadline timer was stopped).
void cleanup_batchers();

/// In a child after fork: every batcher belongs to the parent's loops.
void forget_batchers_after_fork();

}  // namespace quorvex
