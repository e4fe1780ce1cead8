// RingLoop: one submission ring per event loop, driven by that loop's thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "backend/ring_capacity.h"
#include "backend/ring_operation.h"
#include "backend/ring_unmute_fence.h"
#include "runtime/loop_port.h"
#include "platform/io_uring/ring.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex {

/// The ring of one event loop, a part its LoopPort owns: its queue
/// depth and polling mode come from the configuration at creation
/// (io_uring_queue_depth, io_uring_sqpoll).
///
/// Completions reach the loop two ways. What the kernel finished inside
/// the submit call is reaped right after it and settled there (the eventfd
/// is muted around the call, so those signal nothing). The rest signals the
/// port's eventfd, registered with the ring: the loop's one reader
/// callback reaps and settles them, then drains the port's queue. Both
/// run on the loop thread with the interpreter lock held.
///
/// Threading: only the thread that made the ring queues, submits and reaps
/// (`usable_here`); a backend called from another thread carries its
/// transfer out on the worker pool instead.
///
/// Teardown (the loop closed and let go of the reader callback; its port
/// retired; or cleanup): the ring is kept until every entry in flight has
/// completed (waited for with the interpreter lock released; what is still
/// running after half a second is cancelled), because the kernel may write
/// into their buffers until then. A ring whose entries do not finish within
/// the bound is kept mapped for good rather than freed.
class RingLoop final : public uring::CompletionSink,
                       public LoopRing,
                       public std::enable_shared_from_this<RingLoop> {
public:
    /// The ring of `port`'s loop, made on first use and owned by the
    /// port; a ring that could not
    /// be set up is remembered as unusable, so the loop's files fall back to
    /// worker transfers without retrying the setup each time. Loop thread,
    /// interpreter lock held. Never throws.
    static std::shared_ptr<RingLoop> for_port(const std::shared_ptr<LoopPort>& port);

    ~RingLoop();
    RingLoop(const RingLoop&) = delete;
    RingLoop& operator=(const RingLoop&) = delete;

    /// This ring belongs to `port`'s loop, in this process, and is not torn down.
    bool serves(const LoopPort* port) const noexcept;
    /// The ring was set up and is not torn down (whichever thread asks).
    bool active() const noexcept { return ring_.has_value() && !torn_down_; }
    /// serves, the ring exists, and the calling thread is its owner.
    bool usable_here() const noexcept;

    /// A zeroed entry, queued until submit, counted in flight: fill it with
    /// a prep_* helper and token_of(the operation) its completion goes to.
    /// Null when the ring fails, or when the completion queue could not
    /// hold one more completion (see `next_entry_for`).
    io_uring_sqe* next_entry() noexcept;
    /// next_entry, but at capacity `operation` is parked instead: null, and
    /// its retry() runs once a completion has made room (in call order), or
    /// its finish(-ECANCELED) when the ring goes away first. Null with
    /// nothing parked only when the ring itself fails.
    struct EntryOrParked {
        io_uring_sqe* entry = nullptr;
        bool parked = false;  // the ring holds the operation until its retry or finish
    };
    EntryOrParked next_entry_for(RingOperation& operation) noexcept;
    static uint64_t token_of(RingOperation& operation) noexcept {
        return reinterpret_cast<uintptr_t>(&operation);
    }
    /// Hands queued entries to the kernel and settles what already finished.
    /// Inside a settle run it only leaves them queued: the run submits them.
    void submit() noexcept;
    /// Settles completions until `done()` or `deadline`, waiting on the
    /// eventfd with the interpreter lock released. False when the ring cannot
    /// be driven from here (another thread, or inside a settle run).
    bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

    /// Entries in the ring whose completion has not been settled yet.
    uint64_t in_flight() const noexcept { return capacity_.in_flight(); }

    /// Sink of the ring: collects; settling happens in settle_ready.
    void complete(const uring::Completion& completion) override;

    void reap() noexcept override;
    void on_fence() noexcept override;
    void reader_dropped() noexcept override;
    void clean_up() noexcept override;
    void shut_down() noexcept override;
    void release_in_child() noexcept override;

    struct Key {
    private:
        Key() = default;
        friend class RingLoop;
    };
    RingLoop(Key, std::shared_ptr<LoopPort> port) noexcept;

private:
    bool set_up();
    /// Submits (muted), reaps, settles, and repeats while settling queued more.
    void pump(bool loop_alive) noexcept;
    /// False when the kernel refused the submit (the entries stay queued).
    bool submit_and_reap() noexcept;
    /// After a muted submit that left entries out: no completion is lost
    /// across the unmute (see UnmuteFence).
    void close_unmute_window() noexcept;
    /// Runs close_unmute_window before the loop next blocks (once per turn).
    void fence_before_sleep() noexcept;
    void settle_ready(bool loop_alive) noexcept;
    /// Queues a cancellation of every request in flight; false when no entry.
    bool cancel_everything() noexcept;
    /// Whether one more entry could overflow the completion queue.
    bool at_capacity() const noexcept { return capacity_.full(ring_->cq_entries()); }
    /// Milliseconds left until `deadline`, between 0 and `cap`.
    static int remaining_ms(std::chrono::steady_clock::time_point deadline, int cap);

    std::shared_ptr<LoopPort> port_;  // owns us until we are torn down or it retires
    std::optional<uring::Ring> ring_;
    std::thread::id owner_;
    RingCapacity capacity_;
    bool settling_ = false;
    UnmuteFence fence_;
    bool shutting_down_ = false;
    bool torn_down_ = false;
    std::vector<uring::Completion> ready_;  // reaped, not yet settled
    std::vector<uring::Completion> batch_;  // the list being settled (kept for its capacity)
};

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
