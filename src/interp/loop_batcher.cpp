// LoopBatcher: the loop-side owner of a loop's completion queue and its wake-up.
#include "interp/loop_batcher.h"

#include <nanobind/nanobind.h>

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/no_destroy.h"
#include "config/config.h"
#include "interp/errors.h"
#include "interp/inline_budget.h"
#include "interp/future_calls.h"
#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// Bumped in a child after fork: batchers of an earlier generation belong to
// the parent's loops.
std::atomic<uint64_t> process_generation{0};

// Held only by the drain callable: when the loop lets go of it (loop.close()
// drops its selector's handles, or the reader is removed), the batcher hears
// of it and tears its ring down then, instead of at the next sweep.
struct ReaderLifetime {
    explicit ReaderLifetime(std::weak_ptr<LoopBatcher> owner) noexcept : batcher(std::move(owner)) {}
    ReaderLifetime(const ReaderLifetime&) = delete;
    ReaderLifetime& operator=(const ReaderLifetime&) = delete;
    ~ReaderLifetime();
    std::weak_ptr<LoopBatcher> batcher;
};

// The drain callable refers back weakly: the loop may still call it after
// the batcher has been retired or freed.
PyObject* make_drain_callable(std::weak_ptr<LoopBatcher> weak) {
    auto lifetime = std::make_shared<ReaderLifetime>(std::move(weak));
    nb::object fn = nb::cpp_function(
        [lifetime]() {
            if (auto batcher = lifetime->batcher.lock()) batcher->drain();
        },
        nb::name("drain"));
    return fn.release().ptr();
}

PyObject* make_fence_callable(std::weak_ptr<LoopBatcher> weak) {
    nb::object fn = nb::cpp_function(
        [weak]() {
            auto batcher = weak.lock();
            if (!batcher) return;
            if (std::shared_ptr<LoopRing> ring = batcher->ring()) ring->on_fence();
        },
        nb::name("fence"));
    return fn.release().ptr();
}

BatchRule batch_rule_from_config() {
    const Config& config = Config::instance();
    return BatchRule{config.iocp_batch_size(), config.adaptive_batch(),
                     config.adaptive_target_latency_us()};
}

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void retire_batchers(const std::vector<std::shared_ptr<LoopBatcher>>& dropped);

bool is_unsupported(PyObject* error_type) {
    return PyErr_GivenExceptionMatches(error_type, PyExc_NotImplementedError) ||
           PyErr_GivenExceptionMatches(error_type, PyExc_AttributeError);
}

}  // namespace

namespace {
ReaderLifetime::~ReaderLifetime() {
    if (auto self = batcher.lock()) self->reader_dropped();
}
}  // namespace

namespace {
// asyncio's loops keep the callbacks ready for their next turn in a deque,
// `_ready`, made once with the loop; other loops (uvloop) show none, and are
// then taken as idle whenever this loop's only operation is a worker's.
PyObject* ready_callbacks_of(PyObject* loop) noexcept {
    PyObject* ready = PyObject_GetAttrString(loop, "_ready");
    if (!ready) {
        PyErr_Clear();
        return nullptr;
    }
    if (PySequence_Check(ready) == 0) Py_CLEAR(ready);  // not a queue we can measure
    return ready;
}
}  // namespace

LoopBatcher::LoopBatcher(Key) noexcept : generation_(process_generation.load()) {}

// Every batcher that registered a reader leaves the registry retired, so the
// last holder, on whatever thread, finds no interpreter reference to release.
LoopBatcher::~LoopBatcher() = default;

std::shared_ptr<LoopBatcher> LoopBatcher::create(PyObject* loop) {
    auto batcher = std::make_shared<LoopBatcher>(Key{});
    batcher->wake_fd_ = std::make_shared<sys::WakeupFd>();
    batcher->loop_ = Py_NewRef(loop);
    batcher->ready_callbacks_ = ready_callbacks_of(loop);
    try {
        batcher->drain_callable_ = make_drain_callable(batcher);
    } catch (...) {
        batcher->retire();
        throw;
    }
    if (batcher->register_reader()) {
        // The wake-up is one write to the descriptor: no interpreter lock.
        batcher->queue_ = CompletionQueue::create(batch_rule_from_config(),
                                                  [fd = batcher->wake_fd_] { fd->signal(); });
        return batcher;
    }
    batcher->wake_fd_.reset();
    batcher->call_soon_threadsafe_ = PyObject_GetAttr(loop, py_cache.str_call_soon_threadsafe);
    if (!batcher->call_soon_threadsafe_) {
        batcher->retire();
        throw nb::python_error();
    }
    batcher->queue_ = CompletionQueue::create(
        batch_rule_from_config(),
        [weak = std::weak_ptr<LoopBatcher>(batcher)] {
            if (auto self = weak.lock()) self->wake_through_call_soon();
        });
    return batcher;
}

// add_reader(fd, drain); false when the loop has no readers (NotImplementedError
// or AttributeError), rethrown for any other failure.
bool LoopBatcher::register_reader() {
    nb::object fd = nb::int_(wake_fd_->read_fd());
    PyObject* result = PyObject_CallMethod(loop_, "add_reader", "OO", fd.ptr(), drain_callable_);
    if (result) {
        Py_DECREF(result);
        uses_reader_ = true;
        Py_CLEAR(drain_callable_);  // the loop's alone, so that its end tells us
        return true;
    }
    PyObject* type = PyErr_Occurred();
    if (type && is_unsupported(type)) {
        PyErr_Clear();
        return false;
    }
    retire();
    throw nb::python_error();
}

// Fallback wake-up, from any thread: the one path on which a thread other
// than the loop's takes the interpreter lock, and only for a loop without
// add_reader. It settles nothing there: a retired batcher's records are only
// let go (the lock is held), so that they hold nothing after the loop closed.
void LoopBatcher::wake_through_call_soon() noexcept {
    if (!Py_IsInitialized() || interpreter_finalizing()) {
        queue_->wake_failed();
        return;  // a thread asking for the lock now would be ended by the interpreter
    }
    PyGILState_STATE state = PyGILState_Ensure();
    bool sent = false;
    if (!retired()) {
        PyObject* result = PyObject_CallOneArg(call_soon_threadsafe_, drain_callable_);
        sent = result != nullptr;
        Py_XDECREF(result);
        if (!sent) wake_refused();
    }
    // A forked parent's batcher keeps its records: they are not the child's to release.
    if (retired() && generation_ == process_generation.load()) abandon_queued();
    if (!sent) queue_->wake_failed();
    PyGILState_Release(state);
}

// The refusal's error is taken first: asking the loop anything with an
// error pending would fail the question itself.
void LoopBatcher::wake_refused() noexcept {
    PyObject* error = take_pending_exception();
    if (loop_is_closed(loop_)) {
        Py_XDECREF(error);
        report_refusal_once();
        retire_batchers({shared_from_this()});
        return;
    }
    if (error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
        Py_DECREF(error);
        PyErr_PrintEx(0);
    }
}

void LoopBatcher::report_refusal_once() noexcept {
    if (std::exchange(refusal_reported_, true)) return;
    PySys_WriteStderr("quorvex: completions dropped: event loop is closed\n");
}

// One wake-up for both sources: consumed first, so that a completion the
// ring posts or a record queued after it signals again.
void LoopBatcher::drain() {
    auto self = shared_from_this();  // a settled record may drop the last other holder
    if (wake_fd_) wake_fd_->consume();
    if (std::shared_ptr<LoopRing> ring = ring_) ring->reap();
    settle_queued();
    sweep_retired_batchers();
}

void LoopBatcher::reader_dropped() noexcept {
    if (std::shared_ptr<LoopRing> ring = ring_) ring->reader_dropped();
}

void LoopBatcher::detach_ring(const LoopRing* ring) noexcept {
    if (ring_.get() == ring) ring_.reset();
}

void LoopBatcher::consume_wake() noexcept {
    if (!wake_fd_) return;
    wake_fd_->consume();
    rearm_wake();
}

void LoopBatcher::wait_for_wake(int timeout_ms) noexcept {
    if (!wake_fd_) return;
    settle_deferred_now();  // the loop's turn cannot come while this waits
    {
        nb::gil_scoped_release unlocked;
        pollfd entry{wake_fd_->read_fd(), POLLIN, 0};
        (void)::poll(&entry, 1, timeout_ms);
    }
    wake_fd_->consume();
}

// A record's wake-up is out (the queue sends no other until its batch is
// taken) and may have been consumed by a wait outside the reader.
void LoopBatcher::rearm_wake() noexcept {
    if (wake_fd_ && queue_ && queue_->has_pending()) wake_fd_->signal();
}

bool LoopBatcher::schedule_ring_fence() noexcept {
    if (loop_closed()) return false;
    if (!fence_callable_) {
        try {
            fence_callable_ = make_fence_callable(weak_from_this());
        } catch (...) {
            PyErr_Clear();
            return false;
        }
    }
    PyObject* result = PyObject_CallMethod(loop_, "call_soon", "O", fence_callable_);
    if (!result) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(result);
    return true;
}

bool LoopBatcher::loop_closed() const noexcept { return retired() || loop_is_closed(loop_); }

uint64_t fork_generation() noexcept { return process_generation.load(); }

bool LoopBatcher::forked() const noexcept { return generation_ != process_generation.load(); }

void LoopBatcher::settle_queued() {
    if (!queue_) return;
    CompletionBatch batch = queue_->take();
    const bool keep = !retired();
    if (keep)
        require_loop_thread("completion drain");
    else
        require_interpreter_lock("completion drain (retired loop)");
    int64_t result = 0;
    while (Completion* completion = batch.pop(result)) {
        if (keep)
            completion->settle(result);
        else
            completion->abandon();
    }
}

void LoopBatcher::abandon_queued() noexcept {
    if (!queue_) return;
    CompletionBatch batch = queue_->take();
    int64_t result = 0;
    while (Completion* completion = batch.pop(result)) completion->abandon();
}

// The ring goes first: its teardown waits out what the kernel still writes.
void LoopBatcher::retire() {
    if (retired_.exchange(true)) return;
    if (std::shared_ptr<LoopRing> ring = std::exchange(ring_, nullptr)) ring->shut_down();
    if (uses_reader_ && loop_ && generation_ == process_generation.load() && !loop_is_closed(loop_)) {
        nb::object fd = nb::int_(wake_fd_->read_fd());
        PyObject* result = PyObject_CallMethod(loop_, "remove_reader", "O", fd.ptr());
        if (!result) PyErr_Clear();  // a loop closing meanwhile: its selector is gone anyway
        Py_XDECREF(result);
    }
    abandon_queued();
    Py_CLEAR(drain_callable_);
    Py_CLEAR(fence_callable_);
    Py_CLEAR(call_soon_threadsafe_);
    Py_CLEAR(ready_callbacks_);
    Py_CLEAR(loop_);
}

// Measured on uvloop, where the ready queue cannot be seen: waiting for
// every append in a server appending a log line per request (benchmark row
// s2) cost it 7 % of its requests per second, the loop held up while other
// connections' callbacks were ready.
void LoopBatcher::await_quick_post_when_idle(std::chrono::nanoseconds unseen_limit) noexcept {
    if (!queue_ || queue_->in_flight() != 1) return;
    std::chrono::nanoseconds limit = CompletionQueue::kQuickPostWait;
    if (ready_callbacks_) {
        // The inline budget's own turn callback is no other work.
        const Py_ssize_t ours = inline_turn_scheduled(loop_) ? 1 : 0;
        const Py_ssize_t ready = PyObject_Length(ready_callbacks_);
        if (ready < 0) PyErr_Clear();
        if (ready != ours) return;
    } else {
        limit = unseen_limit;
    }
    if (limit.count() > 0) (void)queue_->await_quick_post(limit);
}

bool LoopBatcher::retired() const noexcept { return retired_.load(std::memory_order_acquire) || forked(); }

void LoopBatcher::forget_after_fork() noexcept {
    retired_.store(true, std::memory_order_release);
    if (ring_) ring_->release_in_child();
    // Queued records belong to operations of the parent: never settled here.
    // The descriptor is the child's own copy; the parent's loop keeps its own.
    if (wake_fd_) wake_fd_->close();
}

// ---- registry ------------------------------------------------------------

namespace {

using Entry = std::pair<PyObject*, std::shared_ptr<LoopBatcher>>;  // loop identity

struct Registry {
    std::mutex mutex;  // guards both lists; never held across a call into the interpreter
    std::vector<Entry> entries;
    /// Retired batchers that operations still in flight may post to.
    std::vector<std::shared_ptr<LoopBatcher>> retired;
    std::atomic<bool> has_retired{false};
    /// Torn-down rings whose entries never finished: never unmapped.
    std::vector<std::shared_ptr<LoopRing>> kept_rings;

    std::shared_ptr<LoopBatcher> find(PyObject* loop) {
        for (auto& [key, batcher] : entries)
            if (key == loop) return batcher;
        return nullptr;
    }
};

// Batchers still registered at process exit hold interpreter objects that
// must not be released after finalisation.
Registry& registry() {
    static NoDestroy<Registry> r;
    return r.get();
}

std::vector<Entry> snapshot_entries() {
    std::lock_guard lock(registry().mutex);
    return registry().entries;
}

// Moves `dropped` from the live list to the retired one, then retires them.
// The registry lock is not held while they are retired: that calls into the
// interpreter, whose finalisers may come back here.
void retire_batchers(const std::vector<std::shared_ptr<LoopBatcher>>& dropped) {
    if (dropped.empty()) return;
    {
        std::lock_guard lock(registry().mutex);
        std::erase_if(registry().entries, [&](const Entry& entry) {
            return std::find(dropped.begin(), dropped.end(), entry.second) != dropped.end();
        });
        for (auto& batcher : dropped) registry().retired.push_back(batcher);
        registry().has_retired.store(true, std::memory_order_release);
    }
    for (auto& batcher : dropped) batcher->retire();
}

void retire_closed_loops() {
    std::vector<std::shared_ptr<LoopBatcher>> dropped;
    for (auto& [loop, batcher] : snapshot_entries())
        if (batcher->retired() || loop_is_closed(batcher->loop())) dropped.push_back(batcher);
    retire_batchers(dropped);
}

// Lets go of what reached retired batchers; forgets those with nothing in flight.
void reap_retired() {
    if (!registry().has_retired.load(std::memory_order_acquire)) return;
    std::vector<std::shared_ptr<LoopBatcher>> retired;
    {
        std::lock_guard lock(registry().mutex);
        retired.swap(registry().retired);
        registry().has_retired.store(false, std::memory_order_release);
    }
    std::vector<std::shared_ptr<LoopBatcher>> still_busy;
    for (auto& batcher : retired) {
        batcher->drain();
        if (batcher->in_flight() > 0) still_busy.push_back(batcher);
    }
    if (still_busy.empty()) return;
    std::lock_guard lock(registry().mutex);
    for (auto& batcher : still_busy) registry().retired.push_back(batcher);
    registry().has_retired.store(true, std::memory_order_release);
}

}  // namespace

void sweep_retired_batchers() {
    // Not re-entered from the drains it runs (a settled record cannot sweep).
    static thread_local bool sweeping = false;
    if (sweeping) return;
    sweeping = true;
    reap_retired();
    sweeping = false;
}

std::shared_ptr<LoopBatcher> existing_batcher(PyObject* loop) {
    std::lock_guard lock(registry().mutex);
    return registry().find(loop);
}

std::shared_ptr<LoopBatcher> batcher_for_loop(PyObject* loop) {
    if (auto found = existing_batcher(loop); found && !found->retired()) return found;
    retire_closed_loops();
    sweep_retired_batchers();
    auto fresh = LoopBatcher::create(loop);
    std::shared_ptr<LoopBatcher> winner;
    try {
        std::lock_guard lock(registry().mutex);
        winner = registry().find(loop);
        if (winner && winner->retired()) {
            std::erase_if(registry().entries, [&](const Entry& e) { return e.second == winner; });
            winner.reset();
        }
        if (!winner) registry().entries.emplace_back(loop, fresh);
    } catch (...) {
        fresh->retire();  // never registered: nothing else would let its references go
        throw;
    }
    if (winner) {
        fresh->retire();
        return winner;
    }
    return fresh;
}

void cleanup_batchers() {
    retire_closed_loops();
    sweep_retired_batchers();
    for (auto& [loop, batcher] : snapshot_entries()) batcher->queue().wake_if_pending();
}

void forget_batchers_after_fork() {
    process_generation.fetch_add(1);
    std::vector<Entry> entries;
    std::vector<std::shared_ptr<LoopBatcher>> retired;
    {
        std::lock_guard lock(registry().mutex);
        entries.swap(registry().entries);
        retired.swap(registry().retired);
        registry().has_retired.store(false);
    }
    // Kept, never released: their references belong to the parent's loops,
    // and releasing them could run the parent's finalisers in the child.
    static NoDestroy<std::vector<std::shared_ptr<LoopBatcher>>> parents;
    for (auto& [loop, batcher] : entries) {
        batcher->forget_after_fork();
        parents.get().push_back(std::move(batcher));
    }
    for (auto& batcher : retired) {
        batcher->forget_after_fork();
        parents.get().push_back(std::move(batcher));
    }
    // The child's copies of a ring's descriptors would keep the parent's
    // ring alive in the kernel for the child's whole life.
    std::lock_guard lock(registry().mutex);
    for (auto& ring : registry().kept_rings) ring->release_in_child();
}

void cleanup_rings() {
    for (auto& [loop, batcher] : snapshot_entries())
        if (std::shared_ptr<LoopRing> ring = batcher->ring()) ring->clean_up();
}

void keep_ring_forever(std::shared_ptr<LoopRing> ring) {
    std::lock_guard lock(registry().mutex);
    registry().kept_rings.push_back(std::move(ring));
}

}  // namespace quorvex
