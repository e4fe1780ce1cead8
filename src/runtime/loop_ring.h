// LoopRing: the submission-ring part of a loop's state, as the loop side sees it.
#pragma once

namespace quorvex {

/// The part of a loop's state that drives a completion ring (made by the
/// ring backend, held by the loop's LoopPort, which knows it only as this).
/// The ring signals the port's own wake-up descriptor, so the loop watches
/// one descriptor and one callback takes both the ring's completions and
/// the queued records. Every call is made on a thread holding the
/// interpreter lock; a call from outside the loop's thread (a retire, a
/// clean-up, the reader's end) also holds the port's lock.
class LoopRing {
public:
    virtual ~LoopRing() = default;

    /// The reader ran (its wake-up already consumed): reap and settle what
    /// the ring finished. Does nothing off the ring's thread.
    virtual void reap() noexcept = 0;
    /// The fence the ring asked for (LoopPort::schedule_ring_fence) runs.
    virtual void on_fence() noexcept = 0;
    /// The loop let go of the reader callback (it closed, or the reader was
    /// removed): the ring is torn down now when this thread drives it.
    virtual void reader_dropped() noexcept = 0;
    /// cleanup: torn down when this thread drives it or its loop is closed.
    virtual void clean_up() noexcept = 0;
    /// Waits out the entries in flight, then lets the ring go.
    virtual void shut_down() noexcept = 0;
    /// In a forked child: closes this process's copies of the ring's descriptors.
    virtual void release_in_child() noexcept = 0;

protected:
    LoopRing() = default;
    LoopRing(const LoopRing&) = default;
    LoopRing& operator=(const LoopRing&) = default;
};

}  // namespace quorvex
