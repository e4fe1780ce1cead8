// RingLoop: one submission ring per event loop, driven by that loop's thread alone.
#include "backend/ring_loop.h"

#if QUORVEX_HAVE_IO_URING

#include <algorithm>

#include "config/config.h"

namespace quorvex {
namespace {

// Longest single wait while driving the ring from a close: worker-pool
// completions of the same file are noticed at least this often.
constexpr int kPollSliceMs = 5;

class IgnoredCompletion final : public RingOperation {
public:
    void finish(RingLoop&, int32_t, bool) noexcept override {}
};
IgnoredCompletion the_ignored_completion;

}  // namespace

RingOperation& ignored_completion() noexcept { return the_ignored_completion; }

RingLoop::RingLoop(Key, std::shared_ptr<LoopPort> port) noexcept
    : port_(std::move(port)), owner_(std::this_thread::get_id()) {}

// Shut down (with the interpreter lock) before the last holder lets go, or
// kept for good: nothing interpreter-owned is left to release here.
RingLoop::~RingLoop() = default;

// The port's ring slot is the one registry: a ring torn down (or never
// set up, which keeps the loop's files on worker transfers without retrying
// the setup) is found there too, and replaced only once torn down.
std::shared_ptr<RingLoop> RingLoop::for_port(const std::shared_ptr<LoopPort>& port) {
    if (!port) return nullptr;
    // Only this class makes ring parts.
    auto existing = std::static_pointer_cast<RingLoop>(port->ring());
    if (existing && existing->serves(port.get())) return existing;
    auto fresh = std::make_shared<RingLoop>(Key{}, port);
    (void)fresh->set_up();
    if (!port->retired()) port->attach_ring(fresh);
    return fresh;
}

// A loop without a reader (woken through call_soon_threadsafe) gets no ring.
bool RingLoop::set_up() {
    const int eventfd = port_->ring_eventfd();
    if (eventfd < 0 || port_->retired()) return false;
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

bool RingLoop::serves(const LoopPort* port) const noexcept {
    return port_.get() == port && !torn_down_ && !port_->forked();
}

bool RingLoop::usable_here() const noexcept {
    return ring_.has_value() && !torn_down_ && std::this_thread::get_id() == owner_ && !port_->forked();
}

io_uring_sqe* RingLoop::next_entry() noexcept {
    if (at_capacity()) return nullptr;
    io_uring_sqe* entry = ring_->next_entry();
    if (!entry) return nullptr;
    capacity_.count_entry();
    return entry;
}

RingLoop::EntryOrParked RingLoop::next_entry_for(RingOperation& operation) noexcept {
    if (at_capacity()) {
        capacity_.park(operation);
        return {nullptr, true};
    }
    return {next_entry(), false};
}

void RingLoop::complete(const uring::Completion& completion) { ready_.push_back(completion); }

void RingLoop::reap() noexcept {
    if (usable_here()) pump(true);
}

// Waits on the port's eventfd, which queued records signal too: their
// wake-up, consumed here, is sent again before returning.
bool RingLoop::run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    if (!usable_here() || settling_) return false;
    // A close after the loop has closed (a file collected at exit, say):
    // what completes is let go through the port, never settled on it.
    const bool alive = !port_->loop_closed();
    for (;;) {
        pump(alive);
        int wait_ms = remaining_ms(deadline, kPollSliceMs);
        if (done() || wait_ms <= 0) break;
        port_->wait_for_wake(wait_ms);
    }
    port_->rearm_wake();
    return true;
}

int RingLoop::remaining_ms(std::chrono::steady_clock::time_point deadline, int cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, cap));
}

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
