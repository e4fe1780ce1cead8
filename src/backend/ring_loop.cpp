// RingLoop: one submission ring per event loop, driven by that loop's thread alone.
#include "backend/ring_loop.h"

#if QUORVEX_HAVE_IO_URING

#include <algorithm>
#include <cerrno>

#include "config/config.h"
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

// The completion of an entry nobody waits for (the teardown's cancel).
class IgnoredCompletion final : public RingOperation {
public:
    void finish(RingLoop&, int32_t, bool) noexcept override {}
};
IgnoredCompletion ignored_completion;
// Longest single wait while driving the ring from a close: worker-pool
// completions of the same file are noticed at least this often.
constexpr int kPollSliceMs = 5;

int submit_retrying(uring::Ring& ring) noexcept {
    int submitted = 0;
    do {
        submitted = ring.submit();
    } while (submitted == -EINTR);
    return submitted;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline, int cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, cap));
}

}  // namespace

RingLoop::RingLoop(Key, std::shared_ptr<LoopBatcher> batcher) noexcept
    : batcher_(std::move(batcher)), owner_(std::this_thread::get_id()) {}

// Shut down (with the interpreter lock) before the last holder lets go, or
// kept for good: nothing interpreter-owned is left to release here.
RingLoop::~RingLoop() = default;

// The batcher's ring slot is the one registry: a ring torn down (or never
// set up, which keeps the loop's files on worker transfers without retrying
// the setup) is found there too, and replaced only once torn down.
std::shared_ptr<RingLoop> RingLoop::for_batcher(const std::shared_ptr<LoopBatcher>& batcher) {
    if (!batcher) return nullptr;
    // Only this class makes ring parts.
    auto existing = std::static_pointer_cast<RingLoop>(batcher->ring());
    if (existing && existing->serves(batcher.get())) return existing;
    auto fresh = std::make_shared<RingLoop>(Key{}, batcher);
    (void)fresh->set_up();
    if (!batcher->retired()) batcher->attach_ring(fresh);
    return fresh;
}

// A loop without a reader (woken through call_soon_threadsafe) gets no ring.
bool RingLoop::set_up() {
    const int eventfd = batcher_->ring_eventfd();
    if (eventfd < 0 || batcher_->retired()) return false;
    const Config& config = Config::instance();
    uring::RingOptions options;
    options.queue_depth = config.io_uring_queue_depth();
    options.sqpoll = config.io_uring_sqpoll();
    uring::RingSetup setup = uring::Ring::create(options, *this);
    if (!setup.ring) return false;
    ring_.emplace(std::move(*setup.ring));
    if (ring_->register_eventfd(eventfd) != 0) {
        ring_.reset();
        return false;
    }
    return true;
}

void RingLoop::reader_dropped() noexcept {
    if (shutting_down_ || torn_down_) return;
    if (!usable_here()) return;  // another thread, or a forked child: the sweep's
    shut_down();
}

void RingLoop::clean_up() noexcept {
    if (batcher_->forked()) return;
    if (std::this_thread::get_id() == owner_ || batcher_->loop_closed()) shut_down();
}

bool RingLoop::serves(const LoopBatcher* batcher) const noexcept {
    return batcher_.get() == batcher && !torn_down_ && !batcher_->forked();
}

bool RingLoop::usable_here() const noexcept {
    return ring_.has_value() && !torn_down_ && std::this_thread::get_id() == owner_ && !batcher_->forked();
}

void RingOperation::retry(RingLoop& ring) noexcept { finish(ring, -ECANCELED, true); }

// The completion queue must never overflow: completions the kernel holds
// back on overflow move the queue's tail, and so signal the eventfd, only
// once the loop enters the ring again, and a loop asleep in its selector
// never does. So no more entries are in flight than the queue has slots;
// operations past that wait in parked_, in call order, for a completion.
bool RingLoop::at_capacity() const noexcept {
    // Parked operations go first, except to the one being retried.
    return in_flight_ >= ring_->cq_entries() || (!parked_.empty() && !retrying_);
}

io_uring_sqe* RingLoop::next_entry() noexcept {
    if (at_capacity()) return nullptr;
    io_uring_sqe* entry = ring_->next_entry();
    if (!entry) return nullptr;
    ++in_flight_;
    return entry;
}

RingLoop::EntryOrParked RingLoop::next_entry_for(RingOperation& operation) noexcept {
    if (at_capacity()) {
        parked_.push_back(&operation);
        return {nullptr, true};
    }
    return {next_entry(), false};
}

void RingLoop::retry_parked() noexcept {
    while (!parked_.empty() && in_flight_ < ring_->cq_entries()) {
        RingOperation* operation = parked_.front();
        parked_.pop_front();
        retrying_ = true;
        operation->retry(*this);
        retrying_ = false;
    }
}

void RingLoop::cancel_parked(bool loop_alive) noexcept {
    while (!parked_.empty()) {
        RingOperation* operation = parked_.front();
        parked_.pop_front();
        operation->finish(*this, -ECANCELED, loop_alive);
    }
}

// Each submit and wake-up also lets go of what reached the batchers of
// closed loops (one atomic load when there is none): a loop whose files all
// use the ring may never run its batcher's drain, which otherwise does it.
void RingLoop::submit() noexcept {
    if (settling_) return;  // the settle run submits what its operations queued
    pump(true);
    sweep_retired_batchers();
}

void RingLoop::complete(const uring::Completion& completion) { ready_.push_back(completion); }

bool RingLoop::submit_and_reap() noexcept {
    if (ring_->queued() == 0) {
        ring_->reap();
        return true;
    }
    // Muted: what finishes inside the call is reaped right below, and a
    // signal for it would only cost the loop a wake-up for nothing. Under
    // SQPOLL the kernel's thread posts at any time, not inside our call.
    const bool mute = ring_->can_mute_eventfd() && !ring_->sqpoll();
    if (mute) ring_->set_eventfd_muted(true);
    const int submitted = submit_retrying(*ring_);
    if (mute) ring_->set_eventfd_muted(false);
    ring_->reap();
    if (mute && in_flight_ > ready_.size()) fence_before_sleep();
    return submitted >= 0;
}

// The window only matters if the loop goes to sleep with a completion
// stranded in it, so the fence runs once per turn of the loop, as a
// call_soon callback (which runs before the loop next blocks), rather than
// after every submit. A loop that cannot take it (closed, or call_soon
// failing) gets the fence at once.
void RingLoop::fence_before_sleep() noexcept {
    if (fence_scheduled_) return;
    if (batcher_->schedule_ring_fence())
        fence_scheduled_ = true;
    else
        close_unmute_window();
}

void RingLoop::on_fence() noexcept {
    fence_scheduled_ = false;
    if (!usable_here() || settling_) return;
    if (in_flight_ > ready_.size()) close_unmute_window();
    pump(true);
}

// The kernel posts a completion by publishing the completion tail and then
// reading the mute flag, with no full barrier between the two, so one posted
// on another thread (a kernel worker's) at the instant of the unmute could
// be neither seen by the reap after it nor signalled, and its loop would
// sleep on it. Whenever entries are still out after a muted submit, one NOP
// goes in unmuted before the loop next sleeps. Every poster takes the ring's completion lock, the NOP's
// (posted inside our call) included: a completion posted before the NOP is
// visible to the reap below, and one posted after it reads the flag clear
// and signals. The NOP's own signal is consumed before that reap; a signal
// consumed there is for a completion the reap sees, since a poster
// publishes the tail before it signals. Cached transfers, which finish
// inside the submit, leave nothing out and never pay for this.
// Interpreter lock held; the caller settles what the reap collected.
void RingLoop::close_unmute_window() noexcept {
    io_uring_sqe* entry = next_entry();
    if (!entry) {
        batcher_->signal_wake();  // the reader reaps on the loop's next turn
        return;
    }
    uring::prep_nop(*entry, token_of(ignored_completion));
    (void)submit_retrying(*ring_);
    batcher_->consume_wake();  // sent again if queued records were waiting on it
    ring_->reap();
}

// A submit the kernel refuses outright leaves the entries queued for the
// next one rather than spinning here.
void RingLoop::pump(bool loop_alive) noexcept {
    bool accepted = true;
    do {
        accepted = submit_and_reap();
        settle_ready(loop_alive);
    } while (accepted && ring_->queued() > 0);
}

// Completions are settled from a separate list: settling may queue and
// submit entries, and a full queue reaps into ready_ meanwhile.
void RingLoop::settle_ready(bool loop_alive) noexcept {
    loop_alive ? batcher_->require_loop_thread("ring settle") : require_interpreter_lock("ring release");
    settling_ = true;
    while (!ready_.empty()) {
        batch_.swap(ready_);
        for (const uring::Completion& completion : batch_) {
            --in_flight_;
            auto* operation = reinterpret_cast<RingOperation*>(static_cast<uintptr_t>(completion.user_data));
            operation->finish(*this, completion.result, loop_alive);
        }
        batch_.clear();
        if (loop_alive) retry_parked();
    }
    settling_ = false;
}

void RingLoop::reap() noexcept {
    if (usable_here()) pump(true);
}

// Waits on the batcher's eventfd, which queued records signal too: their
// wake-up, consumed here, is sent again before returning.
bool RingLoop::run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    if (!usable_here() || settling_) return false;
    // A close after the loop has closed (a file collected at exit, say):
    // what completes is let go through the batcher, never settled on it.
    const bool alive = !batcher_->loop_closed();
    for (;;) {
        pump(alive);
        int wait_ms = remaining_ms(deadline, kPollSliceMs);
        if (done() || wait_ms <= 0) break;
        batcher_->wait_for_wake(wait_ms);
    }
    batcher_->rearm_wake();
    return true;
}

void RingLoop::shut_down() noexcept {
    if (torn_down_ || shutting_down_) return;
    shutting_down_ = true;
    auto self = shared_from_this();
    const bool alive = !batcher_->loop_closed();
    if (ring_) {
        // Entries queued by the settling below are submitted and waited for
        // too. What has not finished after a grace period (an open of a FIFO
        // waiting for its writer, say) is cancelled, then waited for.
        auto start = std::chrono::steady_clock::now();
        bool cancelled = false;
        for (;;) {
            pump(alive);
            if (!alive) cancel_parked(false);
            auto now = std::chrono::steady_clock::now();
            if ((in_flight_ == 0 && parked_.empty()) || now >= start + kTeardownBound) break;
            if (!cancelled && now >= start + kTeardownGrace) cancelled = cancel_everything();
            batcher_->wait_for_wake(remaining_ms(start + kTeardownBound, 100));
        }
        batcher_->rearm_wake();
    }
    cancel_parked(alive);  // what the bound left waiting
    torn_down_ = true;
    batcher_->detach_ring(this);
    if (ring_ && in_flight_ > 0) {
        keep_ring_forever(self);  // the kernel may still write into their buffers
        return;
    }
    ring_.reset();  // closing the ring unregisters the batcher's eventfd
}

bool RingLoop::cancel_everything() noexcept {
    io_uring_sqe* entry = ring_->next_entry();
    if (!entry) return false;
    ++in_flight_;
    uring::prep_cancel(*entry, 0, token_of(ignored_completion));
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
