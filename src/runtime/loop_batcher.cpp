// LoopBatcher: carries finished operations back to their event loop in batches.
#include "runtime/loop_batcher.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "config/config.h"
#include "module/py_cache.h"
#include "runtime/deadline_timer.h"
#include "runtime/no_destroy.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

LoopBatcher::LoopBatcher(PyObject* loop, uint64_t max_batch, bool adaptive,
                         uint32_t target_latency_us)
    : sizer_(max_batch, adaptive, target_latency_us), target_latency_us_(target_latency_us) {
    loop_ = Py_NewRef(loop);
}

std::shared_ptr<LoopBatcher> LoopBatcher::create(PyObject* loop) {
    PyObject* method = PyObject_GetAttr(loop, py_cache.str_call_soon_threadsafe);
    if (!method) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    const Config& config = Config::instance();
    std::shared_ptr<LoopBatcher> batcher(new LoopBatcher(
        loop, config.iocp_batch_size(), config.adaptive_batch(), config.adaptive_target_latency_us()));
    batcher->call_soon_threadsafe_ = method;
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
    if (!method || !value || retired()) {
        Py_XDECREF(method);
        Py_XDECREF(value);
        return false;
    }
    int64_t now = steady_now_ns();
    std::lock_guard lock(mutex_);
    sizer_.on_post(now);
    opened = completions_.empty() && !drain_scheduled_;
    completions_.emplace_back(method, value);
    return completions_.size() >= sizer_.limit();
}

void LoopBatcher::schedule_drain() {
    {
        std::lock_guard lock(mutex_);
        if (completions_.empty() || drain_scheduled_ || retired()) return;
        drain_scheduled_ = true;
    }
    PyObject* result = PyObject_CallOneArg(call_soon_threadsafe_, drain_callable_);
    if (result) {
        Py_DECREF(result);
        return;
    }
    PyErr_Print();  // a closed loop, typically; the completions wait for the next try
    std::lock_guard lock(mutex_);
    drain_scheduled_ = false;
}

void LoopBatcher::deliver(PyObject* method, PyObject* value, bool last) {
    if (!method || !value) {
        Py_XDECREF(method);
        Py_XDECREF(value);
        return;
    }
    bool opened = false;
    if (post(method, value, opened) || last)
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

uint64_t LoopBatcher::batch_limit() {
    std::lock_guard lock(mutex_);
    return sizer_.limit();
}

void LoopBatcher::run_completion(const Completion& completion) {
    PyObject* result = PyObject_CallOneArg(completion.first, completion.second);
    if (result) {
        Py_DECREF(result);
    } else if (py_cache.invalid_state_error &&
               PyErr_ExceptionMatches(py_cache.invalid_state_error)) {
        PyErr_Clear();  // the future was already done: cancelled, typically
    } else {
        PyErr_Print();
    }
    Py_DECREF(completion.first);
    Py_DECREF(completion.second);
}

void LoopBatcher::drain() {
    std::vector<Completion> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(completions_);
        drain_scheduled_ = false;
    }
    auto self = shared_from_this();  // a completion may drop the last other holder
    for (const Completion& completion : batch) run_completion(completion);
}

void LoopBatcher::retire() {
    std::vector<Completion> abandoned;
    {
        std::lock_guard lock(mutex_);
        if (retired_.exchange(true)) return;
        abandoned.swap(completions_);
    }
    for (auto& [method, value] : abandoned) {
        Py_DECREF(method);
        Py_DECREF(value);
    }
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

bool is_closed_and_idle(LoopBatcher& batcher) {
    if (batcher.in_flight.load() != 0 || batcher.has_pending()) return false;
    PyObject* closed = PyObject_CallMethod(batcher.loop(), "is_closed", nullptr);
    if (!closed) {
        PyErr_Clear();
        return false;
    }
    bool result = closed == Py_True;
    Py_DECREF(closed);
    return result;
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
    {
        std::lock_guard lock(registry().mutex);
        winner = registry().find(loop);
        if (!winner) registry().entries.emplace_back(loop, fresh);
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

size_t registered_batcher_count() {
    std::lock_guard lock(registry().mutex);
    return registry().entries.size();
}

}  // namespace quorvex
