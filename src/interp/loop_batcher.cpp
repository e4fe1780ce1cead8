// LoopBatcher: carries finished operations back to their event loop in batches.
#include "interp/loop_batcher.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "config/config.h"
#include "interp/py_cache.h"
#include "runtime/deadline_timer.h"
#include "base/no_destroy.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A closed loop can take no callback; an error from asking counts as open.
bool loop_is_closed(PyObject* loop) {
    PyObject* closed = PyObject_CallMethod(loop, "is_closed", nullptr);
    if (!closed) {
        PyErr_Clear();
        return false;
    }
    bool result = closed == Py_True;
    Py_DECREF(closed);
    return result;
}

// The drain callable refers back weakly: the batcher owns the callable, and
// the loop may still call it after the batcher has been retired or freed.
PyObject* make_drain_callable(std::weak_ptr<LoopBatcher> weak) {
    nb::object fn = nb::cpp_function(
        [weak]() {
            if (auto batcher = weak.lock()) batcher->drain();
        },
        nb::name("drain"));
    return fn.release().ptr();
}

}  // namespace

LoopBatcher::LoopBatcher(uint64_t max_batch, bool adaptive, uint32_t target_latency_us)
    : sizer_(max_batch, adaptive, target_latency_us), target_latency_us_(target_latency_us) {}

std::shared_ptr<LoopBatcher> LoopBatcher::create(PyObject* loop) {
    nb::object method = nb::steal(PyObject_GetAttr(loop, py_cache.str_call_soon_threadsafe));
    if (!method.is_valid()) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    const Config& config = Config::instance();
    // The interpreter references go in only once the batcher is owned, so
    // that from here on retire() is the one way they are let go.
    std::shared_ptr<LoopBatcher> batcher(new LoopBatcher(
        config.iocp_batch_size(), config.adaptive_batch(), config.adaptive_target_latency_us()));
    batcher->loop_ = Py_NewRef(loop);
    batcher->call_soon_threadsafe_ = method.release().ptr();
    try {
        batcher->drain_callable_ = make_drain_callable(batcher);
    } catch (...) {
        batcher->retire();
        throw;
    }
    return batcher;
}

// Every batcher leaves the registry retired, and only registered batchers
// are live, so the last holder, on whatever thread, finds nothing to release.
LoopBatcher::~LoopBatcher() = default;

bool LoopBatcher::post(PyObject* method, PyObject* value) {
    bool opened = false;
    return post(method, value, opened);
}

bool LoopBatcher::post(PyObject* method, PyObject* value, bool& opened) {
    bool queued = false;
    bool full = false;
    if (method && value) {
        int64_t now = steady_now_ns();
        std::lock_guard lock(mutex_);
        // Checked under mutex_: retire's sweep of the queue must see every
        // completion that got in before it.
        if (!retired()) queued = queue(method, value, now, opened, full);
    }
    if (!queued) {  // released outside mutex_: a finaliser may post again
        Py_XDECREF(method);
        Py_XDECREF(value);
    }
    return full;
}

bool LoopBatcher::queue(PyObject* method, PyObject* value, int64_t now, bool& opened, bool& full) {
    bool was_idle = completions_.empty() && !drain_scheduled_;
    try {
        completions_.emplace_back(method, value);
    } catch (const std::bad_alloc&) {
        return false;  // no room to queue it: the caller releases it unresolved
    }
    sizer_.on_post(now);
    opened = was_idle;
    full = completions_.size() >= sizer_.limit();
    return true;
}

void LoopBatcher::schedule_drain() {
    {
        std::lock_guard lock(mutex_);
        if (completions_.empty() || drain_scheduled_ || retired()) return;
        drain_scheduled_ = true;
    }
    // Our own references for the call: it runs interpreter code, which may
    // let another thread retire this batcher while it is under way.
    nb::object call = nb::borrow(call_soon_threadsafe_);
    nb::object drain = nb::borrow(drain_callable_);
    PyObject* result = PyObject_CallOneArg(call.ptr(), drain.ptr());
    if (result) {
        Py_DECREF(result);
        return;
    }
    drain_refused();
}

void LoopBatcher::drain_refused() {
    {
        std::lock_guard lock(mutex_);
        drain_scheduled_ = false;
    }
    // Printed without setting sys.last_traceback, which would keep the
    // traceback, and through its frames the loop, alive.
    PyErr_PrintEx(0);  // a closed loop, typically
    // Kept for a closed loop, the completions would hold their futures and
    // values (an opened file, say), and through them the loop itself, with
    // no drain ever to come. An open loop gets them at the next try.
    if (retired() || loop_is_closed(loop_)) abandon_queued();
}

void LoopBatcher::abandon_queued() {
    std::vector<Completion> abandoned;
    {
        std::lock_guard lock(mutex_);
        abandoned.swap(completions_);
    }
    for (auto& [method, value] : abandoned) {
        Py_DECREF(method);
        Py_DECREF(value);
    }
}

void LoopBatcher::deliver(PyObject* method, PyObject* value) {
    bool opened = false;
    bool full = post(method, value, opened);
    bool last = end_operation();
    if (full || last)
        schedule_drain();
    else if (opened)
        arm_deadline();
}

void LoopBatcher::arm_deadline() {
    auto deadline = DeadlineTimer::Clock::now() + std::chrono::microseconds(target_latency_us_);
    try {
        DeadlineTimer::instance().arm(deadline, [weak = weak_from_this()]() {
            if (auto batcher = weak.lock()) batcher->flush_overdue();
        });
    } catch (const std::exception&) {
        schedule_drain();  // no timer thread: deliver now rather than late
    }
}

void LoopBatcher::flush_overdue() {
    {
        std::lock_guard lock(mutex_);
        if (completions_.empty() || drain_scheduled_ || retired()) return;
    }
    if (!Py_IsInitialized()) return;
    nb::gil_scoped_acquire gil;
    schedule_drain();
}

bool LoopBatcher::has_pending() {
    std::lock_guard lock(mutex_);
    return !completions_.empty();
}

void run_resolver(PyObject* method, PyObject* value) {
    PyObject* result = PyObject_CallOneArg(method, value);
    if (result) {
        Py_DECREF(result);
    } else if (py_cache.invalid_state_error &&
               PyErr_ExceptionMatches(py_cache.invalid_state_error)) {
        PyErr_Clear();  // the future was already done: cancelled, typically
    } else {
        PyErr_PrintEx(0);
    }
    Py_DECREF(method);
    Py_DECREF(value);
}

void LoopBatcher::drain() {
    std::vector<Completion> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(completions_);
        drain_scheduled_ = false;
    }
    auto self = shared_from_this();  // a completion may drop the last other holder
    for (const auto& [method, value] : batch) run_resolver(method, value);
}

void LoopBatcher::retire() {
    {
        std::lock_guard lock(mutex_);
        if (retired_.exchange(true)) return;
    }
    abandon_queued();
    Py_CLEAR(drain_callable_);
    Py_CLEAR(call_soon_threadsafe_);
    Py_CLEAR(loop_);
}

// ---- registry ------------------------------------------------------------

namespace {

struct Registry {
    std::mutex mutex;  // guards entries; never held across a call into the interpreter
    std::vector<std::pair<PyObject*, std::shared_ptr<LoopBatcher>>> entries;  // loop identity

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

// Completions still queued do not keep a closed loop's batcher: no drain
// will ever run them, and retiring releases them.
bool is_closed_and_idle(LoopBatcher& batcher) {
    if (batcher.in_flight.load() != 0 || batcher.retired()) return false;
    return loop_is_closed(batcher.loop());
}

// Drops the batchers of loops that were closed with nothing outstanding.
// The registry lock is not held while the loops are asked or the batchers
// retired: both call into the interpreter, whose finalisers may come back here.
void sweep_closed_loops() {
    std::vector<std::pair<PyObject*, std::shared_ptr<LoopBatcher>>> snapshot;
    {
        std::lock_guard lock(registry().mutex);
        snapshot = registry().entries;
    }
    std::vector<std::shared_ptr<LoopBatcher>> dropped;
    for (auto& [loop, batcher] : snapshot)
        if (is_closed_and_idle(*batcher)) dropped.push_back(batcher);
    if (dropped.empty()) return;
    {
        std::lock_guard lock(registry().mutex);
        std::erase_if(registry().entries, [&](const auto& entry) {
            return std::find(dropped.begin(), dropped.end(), entry.second) != dropped.end();
        });
    }
    for (auto& batcher : dropped) batcher->retire();
}

}  // namespace

std::shared_ptr<LoopBatcher> batcher_for_loop(PyObject* loop) {
    {
        std::lock_guard lock(registry().mutex);
        if (auto found = registry().find(loop)) return found;
    }
    sweep_closed_loops();
    auto fresh = LoopBatcher::create(loop);
    std::shared_ptr<LoopBatcher> winner;
    try {
        std::lock_guard lock(registry().mutex);
        winner = registry().find(loop);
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

void destroy_all_batchers() {
    std::vector<std::pair<PyObject*, std::shared_ptr<LoopBatcher>>> entries;
    {
        std::lock_guard lock(registry().mutex);
        entries.swap(registry().entries);
    }
    for (auto& entry : entries) entry.second->retire();
}

}  // namespace quorvex
