// RingLoop: one submission ring per event loop, driven by that loop's thread alone.
#include "backend/ring_loop.h"

#if QUORVEX_HAVE_IO_URING

#include <nanobind/nanobind.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/no_destroy.h"
#include "config/config.h"
#include "interp/future_calls.h"
#include "platform/io_uring/entry_prep.h"

namespace nb = nanobind;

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

std::atomic<uint64_t> process_generation{0};

struct Registry {
    std::mutex mutex;  // guards both lists; never held across a call into the interpreter
    std::vector<std::shared_ptr<RingLoop>> rings;
    /// Rings whose entries never finished, or a forked parent's: never unmapped.
    std::vector<std::shared_ptr<RingLoop>> kept;
};

Registry& registry() {
    static NoDestroy<Registry> r;
    return r.get();
}

std::vector<std::shared_ptr<RingLoop>> snapshot() {
    std::lock_guard lock(registry().mutex);
    return registry().rings;
}

void unregister(const std::shared_ptr<RingLoop>& ring) {
    std::lock_guard lock(registry().mutex);
    std::erase(registry().rings, ring);
}

// Waits until `fd` is readable or `timeout_ms` passes, interpreter lock released.
void wait_readable(int fd, int timeout_ms) {
    nb::gil_scoped_release unlocked;
    pollfd entry{fd, POLLIN, 0};
    (void)::poll(&entry, 1, timeout_ms);
}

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
    : batcher_(std::move(batcher)), owner_(std::this_thread::get_id()), generation_(process_generation.load()) {}

// Shut down (with the interpreter lock) before the last holder lets go, or
// kept for good: nothing interpreter-owned is left to release here.
RingLoop::~RingLoop() = default;

std::shared_ptr<RingLoop> RingLoop::for_batcher(const std::shared_ptr<LoopBatcher>& batcher) {
    if (!batcher) return nullptr;
    std::vector<std::shared_ptr<RingLoop>> stale;
    for (auto& ring : snapshot()) {
        if (ring->serves(batcher.get())) return ring;
        if (ring->batcher_->retired() || ring->loop_closed()) stale.push_back(ring);
    }
    for (auto& ring : stale) ring->shut_down();
    auto fresh = std::make_shared<RingLoop>(Key{}, batcher);
    // A failed set-up leaves no ring and no reader: the record serves its
    // loop as unusable, so the setup is not retried for every operation.
    (void)fresh->set_up();
    std::lock_guard lock(registry().mutex);
    registry().rings.push_back(fresh);
    return fresh;
}

bool RingLoop::set_up() {
    const Config& config = Config::instance();
    uring::RingOptions options;
    options.queue_depth = config.io_uring_queue_depth();
    options.sqpoll = config.io_uring_sqpoll();
    uring::RingSetup setup = uring::Ring::create(options, *this);
    if (!setup.ring) return false;
    try {
        wake_ = std::make_unique<sys::WakeupFd>();
    } catch (const std::exception&) {
        return false;
    }
    ring_.emplace(std::move(*setup.ring));
    if (ring_->register_eventfd(wake_->read_fd()) != 0 || !add_reader()) {
        ring_.reset();
        return false;
    }
    return true;
}

namespace {

// Held only by the reader callback the loop keeps: when the loop lets go of
// it (loop.close() drops its selector's handles, or the reader is removed),
// the ring goes too, its descriptors with it, instead of waiting for the
// next call that sweeps closed loops.
struct ReaderLifetime {
    explicit ReaderLifetime(std::weak_ptr<RingLoop> owner) noexcept : ring(std::move(owner)) {}
    ReaderLifetime(const ReaderLifetime&) = delete;
    ReaderLifetime& operator=(const ReaderLifetime&) = delete;
    ~ReaderLifetime() {
        if (auto self = ring.lock()) self->reader_dropped();
    }
    std::weak_ptr<RingLoop> ring;
};

}  // namespace

bool RingLoop::add_reader() {
    PyObject* loop = batcher_->loop();
    if (!loop || batcher_->retired()) return false;
    set_up_failed_ = true;  // until the loop holds the reader: its callback's end is no teardown
    auto lifetime = std::make_shared<ReaderLifetime>(weak_from_this());
    nb::object callback;
    try {
        callback = nb::cpp_function(
            [lifetime]() {
                if (auto self = lifetime->ring.lock()) self->on_readable();
            },
            nb::name("reap"));
    } catch (...) {
        PyErr_Clear();
        return false;
    }
    lifetime.reset();  // the callback's copy is the only one
    nb::object fd = nb::int_(wake_->read_fd());
    PyObject* result = PyObject_CallMethod(loop, "add_reader", "OO", fd.ptr(), callback.ptr());
    if (!result) {
        PyErr_Clear();  // a loop without readers: its files use worker transfers
        return false;
    }
    Py_DECREF(result);
    loop_ = Py_NewRef(loop);
    set_up_failed_ = false;
    return true;
}

void RingLoop::reader_dropped() noexcept {
    if (set_up_failed_ || shutting_down_ || torn_down_) return;
    if (!usable_here()) return;  // another thread, or a forked child: the sweep's
    shut_down();
}

bool RingLoop::serves(const LoopBatcher* batcher) const noexcept {
    return batcher_.get() == batcher && !torn_down_ && generation_ == process_generation.load();
}

bool RingLoop::usable_here() const noexcept {
    return ring_.has_value() && !torn_down_ && std::this_thread::get_id() == owner_ &&
           generation_ == process_generation.load();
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
    if (!loop_ || loop_closed()) {
        close_unmute_window();
        return;
    }
    if (!fence_) {
        std::weak_ptr<RingLoop> weak = weak_from_this();
        try {
            fence_ = nb::cpp_function(
                         [weak]() {
                             if (auto self = weak.lock()) self->on_fence();
                         },
                         nb::name("fence"))
                         .release()
                         .ptr();
        } catch (...) {
            PyErr_Clear();
        }
    }
    PyObject* result = fence_ ? PyObject_CallMethod(loop_, "call_soon", "O", fence_) : nullptr;
    if (!result) {
        PyErr_Clear();
        close_unmute_window();
        return;
    }
    Py_DECREF(result);
    fence_scheduled_ = true;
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
        wake_->signal();  // the reader reaps on the loop's next turn
        return;
    }
    uring::prep_nop(*entry, token_of(ignored_completion));
    (void)submit_retrying(*ring_);
    wake_->consume();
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

void RingLoop::on_readable() noexcept {
    if (!usable_here()) return;
    wake_->consume();  // before reaping: a completion posted after it signals again
    pump(true);
    sweep_retired_batchers();
}

bool RingLoop::run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    if (!usable_here() || settling_) return false;
    // A close after the loop has closed (a file collected at exit, say):
    // what completes is let go through the batcher, never settled on it.
    const bool alive = !loop_closed();
    for (;;) {
        pump(alive);
        if (done()) return true;
        int wait_ms = remaining_ms(deadline, kPollSliceMs);
        if (wait_ms <= 0) return true;
        wait_readable(wake_->read_fd(), wait_ms);
        wake_->consume();
    }
}

bool RingLoop::loop_closed() const noexcept {
    if (!loop_) return batcher_->retired();
    return loop_is_closed(loop_);
}

void RingLoop::shut_down() noexcept {
    if (torn_down_ || shutting_down_) return;
    shutting_down_ = true;  // removing the reader below ends its callback
    auto self = shared_from_this();
    const bool alive = !loop_closed() && !batcher_->retired();
    if (loop_ && !loop_closed()) {
        nb::object fd = nb::int_(wake_->read_fd());
        PyObject* result = PyObject_CallMethod(loop_, "remove_reader", "O", fd.ptr());
        if (!result) PyErr_Clear();
        Py_XDECREF(result);
    }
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
            wait_readable(wake_->read_fd(), remaining_ms(start + kTeardownBound, 100));
            wake_->consume();
        }
    }
    cancel_parked(alive);  // what the bound left waiting
    torn_down_ = true;
    Py_CLEAR(loop_);
    Py_CLEAR(fence_);
    unregister(self);
    if (ring_ && in_flight_ > 0) {
        // The kernel may still write into their buffers: never unmapped.
        std::lock_guard lock(registry().mutex);
        registry().kept.push_back(self);
        return;
    }
    ring_.reset();
    wake_.reset();
}

bool RingLoop::cancel_everything() noexcept {
    io_uring_sqe* entry = ring_->next_entry();
    if (!entry) return false;
    ++in_flight_;
    uring::prep_cancel(*entry, 0, token_of(ignored_completion));
    entry->rw_flags = kCancelAny;  // the cancel flags share the per-operation flag word
    return true;
}

void cleanup_rings() {
    for (auto& ring : snapshot()) {
        if (ring->generation_ != process_generation.load()) continue;
        bool owned_here = std::this_thread::get_id() == ring->owner_;
        if (owned_here || ring->loop_closed() || ring->batcher_->retired()) ring->shut_down();
    }
}

// The child's copies of the parent's rings are let go at once: the ring
// descriptor would keep the parent's ring alive in the kernel for the
// child's whole life. Closing the child's descriptors and unmapping its
// copies touches nothing of the parent's (its own mappings and descriptors
// stay, and its transfers write into its own memory). Nothing else of the
// records is used: they are kept, never destroyed, and their interpreter
// references are the parent's loops'.
void forget_rings_after_fork() noexcept {
    process_generation.fetch_add(1);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& ring : r.rings) r.kept.push_back(std::move(ring));
    r.rings.clear();
    for (auto& ring : r.kept) ring->release_descriptors_in_child();
}

void RingLoop::release_descriptors_in_child() noexcept {
    torn_down_ = true;
    ring_.reset();
    wake_.reset();
}

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
