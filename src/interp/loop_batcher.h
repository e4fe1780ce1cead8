// LoopBatcher: the loop-side owner of a loop's completion queue and its wake-up.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "interp/lock_release.h"
#include "interp/loop_ring.h"
#include "interp/loop_thread.h"
#include "platform/wakeup_fd.h"
#include "runtime/completion_queue.h"

namespace quorvex {

/// One per event loop: the loop's one registry entry, fork generation,
/// reader and drain. Threads that finish an operation post a native
/// record to `queue()` without the interpreter lock; the queue decides when
/// to wake the loop (once per batch). The wake-up is a WakeupFd registered
/// with `loop.add_reader`, whose callback `drain` runs on the loop thread,
/// reaps the loop's ring (when it has one: the ring signals the same
/// eventfd), takes the batch and settles each record. A loop without
/// add_reader is woken through call_soon_threadsafe instead, with the same
/// batching (then, and only then, the waking thread takes the interpreter
/// lock), and has no ring.
///
/// The loop holds the reader callback, the batcher does not: when the loop
/// lets go of it (closed, or the reader removed) the ring is torn down then.
///
/// Held by shared_ptr: the registry, bound backends, in-flight requests and
/// its ring share it (the batcher holds the ring too, until the ring is torn
/// down or the batcher retires, which ends that cycle). `retire` (the loop
/// closed, or cleanup found it closed) tears the ring down, removes the
/// reader and drops the interpreter references; a retired batcher's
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

    /// Loop thread: reaps the ring, then settles every queued record, in posting order.
    void drain();

    /// The ring part, or null (none made yet, or torn down). Interpreter lock held.
    std::shared_ptr<LoopRing> ring() const;
    /// Makes `ring` the loop's ring part (replacing one torn down), unless retired.
    void attach_ring(std::shared_ptr<LoopRing> ring);
    /// Forgets `ring` if it is still the loop's (it was torn down).
    void detach_ring(const LoopRing* ring);
    /// cleanup: the ring's clean-up, if it has one.
    void clean_up_ring();
    /// The loop's fence call: the ring's fence, if it has one.
    void run_ring_fence();
    /// The eventfd the ring may register to signal, or -1 (no reader).
    int ring_eventfd() const noexcept { return uses_reader_ && wake_fd_ ? wake_fd_->read_fd() : -1; }
    /// Makes the reader run on the loop's next turn.
    void signal_wake() const noexcept {
        if (wake_fd_) wake_fd_->signal();
    }
    /// Consumes the wake-up outside the reader, and sends it again when
    /// queued records were waiting on it (their wake-up must not be lost).
    void consume_wake() noexcept;
    /// Waits up to `timeout_ms` for the wake-up with the interpreter lock
    /// released, then consumes it; the caller ends its waits with rearm_wake.
    void wait_for_wake(int timeout_ms) noexcept;
    /// Signals again when queued records wait on a wake-up that was consumed.
    void rearm_wake() noexcept;
    /// Asks the loop to run the ring's fence before it next blocks (call_soon).
    /// False when the loop cannot take it (closed, or the call failed).
    bool schedule_ring_fence() noexcept;
    /// Retired, or the loop is closed.
    bool loop_closed() const noexcept;
    /// Made by the parent of this (forked) process.
    bool forked() const noexcept;
    /// The loop let go of the reader callback: the ring's teardown.
    void reader_dropped() noexcept;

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
    /// The batcher's state lock (state_mutex_), taken without stalling the interpreter.
    std::unique_lock<InterpreterStateMutex> hold() const { return lock_without_interpreter(state_mutex_); }

    // Guards the ring slot and the interpreter references below against the
    // threads that may reach one batcher at once on a free-threaded
    // interpreter: its loop's thread (drain, fence, ring set-up), a thread
    // sweeping closed loops or running cleanup() (retire, ring clean-up), a
    // waking thread (wake_through_call_soon) and whichever thread drops the
    // reader. On a default build the interpreter lock does it (the type is
    // then empty). Lock order: one batcher's lock at a time; the registry's
    // mutex is never held while taking it (retire_batchers lets go first),
    // and drain lets go of it before sweeping other batchers.
    mutable InterpreterStateMutex state_mutex_;
    std::shared_ptr<sys::WakeupFd> wake_fd_;  // shared with the queue's wake function
    std::shared_ptr<CompletionQueue> queue_;
    PyObject* loop_ = nullptr;                  // strong until retire
    PyObject* drain_callable_ = nullptr;        // fallback only, strong until retire; holds us weakly
    PyObject* fence_callable_ = nullptr;        // strong until retire; holds us weakly
    std::shared_ptr<LoopRing> ring_;            // state_mutex_; dropped at retire
    PyObject* call_soon_threadsafe_ = nullptr;  // strong until retire; fallback only
    bool uses_reader_ = false;
    bool refusal_reported_ = false;             // state_mutex_
    uint64_t generation_ = 0;                   // process generation at creation
    LoopThread loop_thread_;                    // starts as the creating (loop) thread
    std::atomic<bool> retired_{false};
};

/// The process's fork generation: bumped in a child after fork. Any thread.
uint64_t fork_generation() noexcept;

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
/// Their rings (and those kept for good) let go of this process's copies
/// of their descriptors.
void forget_batchers_after_fork();

/// cleanup: tears down the rings whose loop is closed or that this thread
/// drives; settles (live loop) or lets go of (closed loop) what they had in
/// flight. Interpreter lock held.
void cleanup_rings();

/// A torn-down ring whose entries never finished: the kernel may still
/// write into their buffers, so it is never unmapped (only let go in a
/// forked child).
void keep_ring_forever(std::shared_ptr<LoopRing> ring);

}  // namespace quorvex
