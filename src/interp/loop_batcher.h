// LoopBatcher: asyncio's LoopPort, the owner of a loop's completion queue, its reader and drain.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "interp/loop_registry.h"  // how a loop's batcher is found: its users need both
#include "runtime/loop_port.h"

namespace quorvex {

/// asyncio's LoopPort: one per event loop, the loop's one registry entry
/// (loop_registry.h), reader and drain. Threads that finish an operation
/// post a native record to `queue()` without the interpreter lock; the
/// queue decides when to wake the loop (once per batch). The wake-up is a
/// WakeupFd registered with `loop.add_reader`, whose callback `drain` runs
/// on the loop thread, reaps the loop's ring (when it has one: the ring
/// signals the same eventfd), takes the batch and settles each record. A
/// loop without add_reader is woken through call_soon_threadsafe instead,
/// with the same batching (then, and only then, the waking thread takes the
/// interpreter lock), and has no ring.
///
/// The loop holds the reader callback, the batcher does not: when the loop
/// lets go of it (closed, or the reader removed) the ring is torn down then.
///
/// Held by shared_ptr: the registry, bound files, in-flight requests and
/// its ring share it (the batcher holds the ring too, until the ring is torn
/// down or the batcher retires, which ends that cycle). `retire` (the loop
/// closed, or cleanup found it closed) tears the ring down, removes the
/// reader and drops the interpreter references; a retired batcher's
/// holders fetch the loop's fresh batcher with batcher_for_loop, and
/// records that still reach it are let go at the next sweep.
///
/// Interpreter-facing methods run with the interpreter lock held. The
/// references to the loop and the callables are guarded by the port's lock
/// too: on a free-threaded interpreter another thread may retire the
/// batcher (its loop closed) while the loop's thread drains it.
class LoopBatcher final : public LoopPort, public std::enable_shared_from_this<LoopBatcher> {
public:
    /// Loop thread. Throws nanobind::python_error when neither add_reader nor
    /// call_soon_threadsafe can be used, std::system_error without a descriptor.
    static std::shared_ptr<LoopBatcher> create(PyObject* loop);
    ~LoopBatcher() override;

    /// The batcher a port of this process is: every port the extension
    /// makes is one (only tests make others, and never reach this layer).
    static LoopBatcher& of(LoopPort& port) noexcept { return static_cast<LoopBatcher&>(port); }

    /// Loop thread: reaps the ring, then settles every queued record, in posting order.
    void drain();

    bool schedule_ring_fence() noexcept override;
    /// When the loop has no callback ready to run (asyncio's ready queue),
    /// waits briefly for the post (CompletionQueue::await_quick_post): a
    /// loop with other work ready would only be held up, since its next
    /// turn finds the wake-up sent anyway. A loop whose ready queue cannot
    /// be seen (uvloop) waits at most `unseen_limit`, which may be zero.
    void await_quick_post_when_idle(std::chrono::nanoseconds unseen_limit) noexcept override;
    void keep_ring_forever(std::shared_ptr<LoopRing> ring) noexcept override;
    bool loop_closed() const noexcept override;
    bool forked() const noexcept override;
    bool retired() const noexcept override;
    void sweep_retired() noexcept override;

    /// The loop let go of the reader callback: the ring's teardown.
    void reader_dropped() noexcept;

    /// Removes the reader, lets go of queued records unsettled and drops every
    /// interpreter reference. Later records are let go by sweep_retired.
    void retire();
    /// True when the loop is woken through its reader (not call_soon_threadsafe).
    bool uses_reader() const noexcept { return uses_reader_; }

    /// Borrowed; valid while not retired.
    PyObject* loop() const noexcept { return loop_; }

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

protected:
    bool runs_loop_here() noexcept override;
    void before_blocking_wait() noexcept override;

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

    PyObject* loop_ = nullptr;                  // strong until retire
    PyObject* drain_callable_ = nullptr;        // fallback only, strong until retire; holds us weakly
    PyObject* fence_callable_ = nullptr;        // strong until retire; holds us weakly
    PyObject* call_soon_threadsafe_ = nullptr;  // strong until retire; fallback only
    PyObject* ready_callbacks_ = nullptr;       // strong until retire, or null: the loop's _ready deque
    bool uses_reader_ = false;
    bool refusal_reported_ = false;             // the port's lock
    bool settling_queued_ = false;              // loop thread: settle_queued is running
    uint64_t generation_ = 0;                   // process generation at creation
    /// Set once (retire, or after fork); read from any thread. Release/acquire:
    /// a thread that sees it set sees the references retire dropped.
    std::atomic<bool> retired_{false};
};

}  // namespace quorvex
