// LoopBatcher: asyncio's LoopPort: the reader, the fallback wake-up, the drain, the fence and retirement.
//
// Locks: the interpreter lock; the port's lock (port_lock.h: on a
// free-threaded interpreter, where the interpreter lock no longer makes the
// threads that reach one batcher take turns); and below them the completion
// queue's mutex and the registry's (loop_registry.cpp), each taken alone
// and never held across a call into the interpreter. Every method runs
// with the interpreter lock held, except the fallback wake-up: the queue
// calls it from any thread holding no lock of ours (its mutex is released
// before the wake function runs), and it takes the interpreter lock there.
// So no thread ever waits for the interpreter lock while holding one of
// ours. The port's lock is held across calls into the interpreter (drain's
// settling, retire's remove_reader): a thread waiting for it waits through
// the blocking-wait hook, detached, so the holder's calls never wait for
// it; it is recursive for the finalisers those calls may run; and only one
// port's lock is held at a time (drain sweeps other ports after letting
// go of its own).
#include "interp/loop_batcher.h"

#include <nanobind/nanobind.h>

#include <utility>

#include "config/config.h"
#include "interp/errors.h"
#include "interp/inline_budget.h"
#include "interp/loop_binding.h"
#include "interp/loop_callables.h"
#include "interp/future_calls.h"
#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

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

bool is_unsupported(PyObject* error_type) {
    return PyErr_GivenExceptionMatches(error_type, PyExc_NotImplementedError) ||
           PyErr_GivenExceptionMatches(error_type, PyExc_AttributeError);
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

LoopBatcher::LoopBatcher(Key) noexcept : generation_(fork_generation()) {}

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
    auto held = hold();  // another thread's retire would let go of call_soon_threadsafe_ meanwhile
    bool sent = false;
    if (!retired()) {
        PyObject* result = PyObject_CallOneArg(call_soon_threadsafe_, drain_callable_);
        sent = result != nullptr;
        Py_XDECREF(result);
        if (!sent) wake_refused();
    }
    // A forked parent's batcher keeps its records: they are not the child's to release.
    if (retired() && generation_ == fork_generation()) abandon_queued();
    if (!sent) queue_->wake_failed();
    held.unlock();
    PyGILState_Release(state);
}

// The refusal's error is taken first: asking the loop anything with an
// error pending would fail the question itself.
void LoopBatcher::wake_refused() noexcept {
    PyObject* error = take_pending_exception();
    if (loop_is_closed(loop_)) {
        Py_XDECREF(error);
        report_refusal_once();
        retire_batcher(shared_from_this());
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
    {
        auto held = hold();  // a retiring thread waits until this drain is done
        if (wake_fd_) wake_fd_->consume();
        if (std::shared_ptr<LoopRing> ring = ring_) ring->reap();
        settle_queued();
    }
    sweep_retired_batchers();
}

void LoopBatcher::reader_dropped() noexcept {
    auto held = hold();
    if (std::shared_ptr<LoopRing> ring = ring_) ring->reader_dropped();
}

void LoopBatcher::before_blocking_wait() noexcept { settle_deferred_now(); }

// The running loop of this thread, asked without disturbing an error that
// may be pending (the lock is held: checked by the caller). Whatever the
// call leaves pending is replaced by what was pending before, as `pending`
// goes out of scope.
bool LoopBatcher::runs_loop_here() noexcept {
    SavedError pending;
    nb::object running = running_loop_or_none();
    return running.is_valid() && loop_ && running.ptr() == loop_;
}

void LoopBatcher::sweep_retired() noexcept { sweep_retired_batchers(); }

void LoopBatcher::keep_ring_forever(std::shared_ptr<LoopRing> ring) noexcept {
    quorvex::keep_ring_forever(std::move(ring));
}

// Held: another thread's retire lets go of loop_ and fence_callable_.
bool LoopBatcher::schedule_ring_fence() noexcept {
    auto held = hold();
    if (retired() || loop_is_closed(loop_)) return false;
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

// Held: another thread's retire lets go of loop_.
bool LoopBatcher::loop_closed() const noexcept {
    auto held = hold();
    return retired() || loop_is_closed(loop_);
}

bool LoopBatcher::forked() const noexcept { return generation_ != fork_generation(); }

void LoopBatcher::settle_queued() {
    if (!queue_) return;
    const bool outer = !std::exchange(settling_queued_, true);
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
    if (outer) settling_queued_ = false;
}

void LoopBatcher::abandon_queued() noexcept {
    if (!queue_) return;
    CompletionBatch batch = queue_->take();
    int64_t result = 0;
    while (Completion* completion = batch.pop(result)) completion->abandon();
}

// The ring goes first: its teardown waits out what the kernel still writes.
void LoopBatcher::retire() {
    auto held = hold();  // a drain, a fence or a wake-up on another thread finishes first
    if (retired_.exchange(true)) return;
    if (std::shared_ptr<LoopRing> ring = std::exchange(ring_, nullptr)) ring->shut_down();
    if (uses_reader_ && loop_ && generation_ == fork_generation() && !loop_is_closed(loop_)) {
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
// Held throughout: another thread's retire lets go of ready_callbacks_ and
// loop_, and the settling below is a drain's. The wait is at most 20 us,
// what a retiring thread may then wait longer.
void LoopBatcher::await_quick_post_when_idle(std::chrono::nanoseconds unseen_limit) noexcept {
    if (!queue_ || queue_->in_flight() != 1) return;
    auto held = hold();
    if (retired()) return;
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
    if (limit.count() <= 0 || queue_->await_quick_post(limit) != CompletionQueue::QuickPost::owed) return;
    // Posted while the loop waited, its wake-up left to us: settled here on
    // the call, within the inline budget (as a cached read is), and outside
    // a drain, which must not see a later result overtake its batch.
    if (!settling_queued_ && inline_budget_take(loop_)) {
        settle_queued();
        return;
    }
    queue_->send_owed_wake();
}

bool LoopBatcher::retired() const noexcept { return retired_.load(std::memory_order_acquire) || forked(); }

void LoopBatcher::forget_after_fork() noexcept {
    retired_.store(true, std::memory_order_release);
    if (ring_) ring_->release_in_child();
    // Queued records belong to operations of the parent: never settled here.
    // The descriptor is the child's own copy; the parent's loop keeps its own.
    if (wake_fd_) wake_fd_->close();
}

}  // namespace quorvex
