// LoopPort: an event loop's native face, all that the transports and requests see of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/wakeup_fd.h"
#include "runtime/completion_queue.h"
#include "runtime/loop_ring.h"
#include "runtime/loop_thread.h"
#include "runtime/port_lock.h"

namespace quorvex {

/// One per event loop: where the loop's completions go and how it is woken,
/// in native terms. The layer that binds a kind of loop (asyncio's
/// LoopBatcher, a test's fake) makes it and implements the parts that ask
/// the loop itself; the transports, the rings and the requests below it
/// see only this, so they compile and are tested without an interpreter.
///
/// Threads: queue() and the operation counts from any thread, no lock
/// needed; signal_wake from any thread; the ring slot from any thread,
/// under the port's lock (another thread's retire or cleanup may tear the
/// ring down); everything else on the loop thread, with the interpreter
/// lock held where there is one.
///
/// The wake-up is a WakeupFd the loop watches (or none, for a loop woken
/// another way: then it has no ring either). A wait outside the loop's own
/// reader (a close driving the ring, a ring's teardown or its fence)
/// consumes the same descriptor, and may so consume a wake-up that queued
/// records were waiting on (the queue sends no other until their batch is
/// taken): such waits end with rearm_wake.
class LoopPort {
public:
    virtual ~LoopPort();
    LoopPort(const LoopPort&) = delete;
    LoopPort& operator=(const LoopPort&) = delete;

    /// Where completions are posted; any thread, no interpreter lock needed.
    CompletionQueue& queue() const noexcept { return *queue_; }
    void begin_operation() noexcept { queue_->begin_operation(); }
    /// Loop thread: counts out an operation that completed there, or whose
    /// set-up failed; wakes the loop when it was the last one in flight.
    void end_operation() noexcept { queue_->end_inline(); }
    int64_t in_flight() const noexcept { return queue_->in_flight(); }

    /// Loop thread, once a call has confirmed that this thread runs the loop.
    void note_loop_thread() noexcept {
        if (!loop_thread_.is_here()) loop_thread_.note_here();
    }
    /// Any thread: the calling thread is the one running the loop (as last seen).
    bool on_loop_thread() const noexcept { return loop_thread_.is_here(); }
    /// Ends the process, naming `path`, unless the calling thread runs the
    /// loop and holds the interpreter lock: the check made wherever Python is
    /// touched on behalf of one of the loop's requests. The common answer is
    /// one thread-id compare; a loop that has moved to another thread since
    /// is confirmed (and remembered) by asking the loop's own layer.
    void require_loop_thread(const char* path) noexcept {
        if (!holds_interpreter_lock()) [[unlikely]]
            thread_rule_violation(path, "without the interpreter lock");
        if (!loop_thread_.is_here()) [[unlikely]]
            confirm_loop_thread(path);
    }

    /// The eventfd the ring may register to signal, or -1 (none).
    int ring_eventfd() const noexcept { return wake_fd_ ? wake_fd_->read_fd() : -1; }
    /// Makes the loop's reader run on its next turn. Any thread.
    void signal_wake() const noexcept {
        if (wake_fd_) wake_fd_->signal();
    }
    /// Consumes the wake-up outside the reader, and sends it again when
    /// queued records were waiting on it (their wake-up must not be lost).
    void consume_wake() noexcept;
    /// Waits up to `timeout_ms` for the wake-up through the blocking-wait
    /// hook (the interpreter lock released), then consumes it; the caller
    /// ends its waits with rearm_wake.
    void wait_for_wake(int timeout_ms) noexcept;
    /// Signals again when queued records wait on a wake-up that was consumed.
    void rearm_wake() noexcept;

    /// The ring part, or null (none made yet, or torn down).
    std::shared_ptr<LoopRing> ring() const;
    /// Makes `ring` the loop's ring part (replacing one torn down), unless retired.
    void attach_ring(std::shared_ptr<LoopRing> ring);
    /// Forgets `ring` if it is still the loop's (it was torn down).
    void detach_ring(const LoopRing* ring);
    /// The ring's clean-up (cleanup()), if there is a ring; any thread.
    void clean_up_ring();
    /// The ring's fence (LoopRing::on_fence), if there is a ring; loop thread.
    void run_ring_fence();
    /// Asks the loop to run the ring's fence (LoopRing::on_fence) before it
    /// next blocks. False when the loop cannot take it (closed, or the call failed).
    virtual bool schedule_ring_fence() noexcept = 0;
    /// A torn-down ring whose entries never finished: the kernel may still
    /// write into their buffers, so it is never unmapped (only let go in a
    /// forked child).
    virtual void keep_ring_forever(std::shared_ptr<LoopRing> ring) noexcept = 0;
    /// Loop thread, right after a call handed the loop's only operation in
    /// flight to a worker that was awake: the loop's layer may wait briefly
    /// for its post instead of letting the loop go to sleep and be woken
    /// (CompletionQueue::await_quick_post), where it can tell the loop has
    /// nothing else to do; at most `unseen_limit` where it cannot. No wait
    /// by default.
    virtual void await_quick_post_when_idle(std::chrono::nanoseconds unseen_limit) noexcept {
        (void)unseen_limit;
    }

    /// Retired, or the loop is closed.
    virtual bool loop_closed() const noexcept = 0;
    /// Made by the parent of this (forked) process.
    virtual bool forked() const noexcept = 0;
    /// Retired (its loop's completions are let go, never settled), or forked.
    virtual bool retired() const noexcept = 0;
    /// Lets go of what reached the ports of closed loops since the last
    /// sweep. Loop thread; cheap when there is nothing to let go of.
    virtual void sweep_retired() noexcept = 0;

protected:
    LoopPort() noexcept = default;

    /// The slow path of require_loop_thread: whether the calling thread runs
    /// the loop now, asked of the loop itself. The error state of the
    /// interpreter is left as it was.
    virtual bool runs_loop_here() noexcept = 0;
    /// The loop thread is about to block its loop (wait_for_wake): what waits
    /// for the loop's next turn is settled first, since the turn cannot come
    /// while it waits.
    virtual void before_blocking_wait() noexcept {}

    /// The port's lock (see PortLock), held as long as the returned lock lives.
    std::unique_lock<PortLock> hold() const { return std::unique_lock(state_lock_); }

    // Set by the implementation's construction, before the port is shared.
    std::shared_ptr<sys::WakeupFd> wake_fd_;  // shared with the queue's wake function; null: none
    std::shared_ptr<CompletionQueue> queue_;
    std::shared_ptr<LoopRing> ring_;  // state_lock_; dropped at retire
    /// Guards ring_, and what the implementation keeps of the loop, against
    /// the threads that reach one port at once (port_lock.h).
    mutable PortLock state_lock_;

private:
    [[gnu::cold]] void confirm_loop_thread(const char* path) noexcept;

    LoopThread loop_thread_;  // starts as the creating (loop) thread
};

}  // namespace quorvex
