// RingLoop's teardown: entries in flight are waited for, cancelled after a grace period.
#include "backend/ring_loop.h"

#if QUORVEX_HAVE_IO_URING

#include "platform/io_uring/entry_prep.h"

namespace quorvex {
namespace {

// How long a teardown waits for entries in flight before leaving the ring
// mapped for good. Regular-file transfers finish on their own; this bounds
// only a device that stopped answering.
constexpr auto kTeardownBound = std::chrono::seconds(10);
// How long a teardown lets entries finish on their own before cancelling them.
constexpr auto kTeardownGrace = std::chrono::milliseconds(500);
// IORING_ASYNC_CANCEL_ANY (5.19): match every request; older kernels refuse
// the entry (-EINVAL) and the teardown just waits.
constexpr uint32_t kCancelAny = 1U << 2;

}  // namespace

void RingLoop::reader_dropped() noexcept {
    if (shutting_down_ || torn_down_) return;
    if (!usable_here()) return;  // another thread, or a forked child: the sweep's
    shut_down();
}

void RingLoop::clean_up() noexcept {
    if (port_->forked()) return;
    if (std::this_thread::get_id() == owner_ || port_->loop_closed()) shut_down();
}

void RingLoop::shut_down() noexcept {
    if (torn_down_ || shutting_down_) return;
    shutting_down_ = true;
    auto self = shared_from_this();
    const bool alive = !port_->loop_closed();
    if (ring_) {
        // Entries queued by the settling below are submitted and waited for
        // too. What has not finished after a grace period (an open of a FIFO
        // waiting for its writer, say) is cancelled, then waited for.
        auto start = std::chrono::steady_clock::now();
        bool cancelled = false;
        for (;;) {
            pump(alive);
            if (!alive) capacity_.cancel_parked(*this, false);
            auto now = std::chrono::steady_clock::now();
            if ((capacity_.in_flight() == 0 && !capacity_.has_parked()) || now >= start + kTeardownBound) break;
            if (!cancelled && now >= start + kTeardownGrace) cancelled = cancel_everything();
            port_->wait_for_wake(remaining_ms(start + kTeardownBound, 100));
        }
        port_->rearm_wake();
    }
    capacity_.cancel_parked(*this, alive);  // what the bound left waiting
    torn_down_ = true;
    port_->detach_ring(this);
    if (ring_ && capacity_.in_flight() > 0) {
        port_->keep_ring_forever(self);  // the kernel may still write into their buffers
        return;
    }
    ring_.reset();  // closing the ring unregisters the port's eventfd
}

bool RingLoop::cancel_everything() noexcept {
    io_uring_sqe* entry = ring_->next_entry();
    if (!entry) return false;
    capacity_.count_entry();
    uring::prep_cancel(*entry, 0, token_of(ignored_completion()));
    entry->rw_flags = kCancelAny;  // the cancel flags share the per-operation flag word
    return true;
}

// The child's copy of the ring descriptor would keep the parent's ring
// alive in the kernel for the child's whole life. Closing it and unmapping
// the child's copies touches nothing of the parent's (its own mappings and
// descriptors stay, and its transfers write into its own memory).
void RingLoop::release_in_child() noexcept {
    torn_down_ = true;
    ring_.reset();
}

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
