// OsCallRecord: one blocking os call run on a worker and settled on the loop thread.
#include "module/os_call_record.h"

#include <nanobind/nanobind.h>

#include <chrono>
#include <utility>

#include "base/no_destroy.h"
#include "interp/errors.h"
#include "interp/future_calls.h"
#include "interp/loop_binding.h"
#include "interp/py_cache.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {

using OsCallPtr = std::unique_ptr<OsCallRecord, OsCallRecordDeleter>;

namespace {

// Worker thread, no interpreter lock: runs the call and hands the record to
// its loop's queue, which owns it from then on.
void run_and_post(OsCallPtr record) noexcept {
    int64_t result = record->perform();
    CompletionQueue& queue = record->queue_of_batcher();
    queue.post(record.release(), result);
}

// The longest the loop thread waits for a call that a worker took over at
// once. A quick call (a stat of a cached inode) posts within it, before the
// loop goes to sleep, which then finds its wake-up already sent instead of
// paying a sleep and a wake-up, several times longer than this wait.
constexpr auto kQuickPostWait = std::chrono::microseconds(3);

// Loop thread, after handing the loop's only operation in flight to a worker
// already awake: waits until it is posted or kQuickPostWait has passed. The
// future is still settled by the loop's drain, never here.
void wait_briefly_for_post(const CompletionQueue& queue) noexcept {
    const auto until = std::chrono::steady_clock::now() + kQuickPostWait;
    // The count is read far more often than the clock, which costs more.
    for (uint32_t reads = 1; queue.in_flight() != 0; ++reads) {
        if (reads % 8 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
}

// What submitting to a loop needs: its bound create_future and its batcher.
struct LoopTarget {
    nb::object create_future;
    std::shared_ptr<LoopBatcher> batcher;
};

// The loop of the last os call, so that the calls that follow on the same
// loop look nothing up on it.
LoopCache& last_loop() {
    static NoDestroy<LoopCache> cache;
    return cache.get();
}

LoopTarget target_of(const nb::object& loop) {
    LoopCache& cache = last_loop();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.loop.is(loop) && cache.batcher && !cache.batcher->retired())
            return LoopTarget{cache.create_future, cache.batcher};
    }
    LoopTarget fresh{loop.attr(py_cache.str_create_future), batcher_for_loop(loop.ptr())};
    LoopTarget replaced;  // let go after the lock: dropping a loop may run any code
    nb::object replaced_loop;
    {
        std::lock_guard lock(cache.mutex);
        replaced_loop = std::exchange(cache.loop, loop);
        replaced.create_future = std::exchange(cache.create_future, fresh.create_future);
        replaced.batcher = std::exchange(cache.batcher, fresh.batcher);
    }
    return fresh;
}

}  // namespace

// Settled or abandoned on the loop thread, or let go there when submission
// failed: the interpreter lock is held whenever a record is destroyed (the
// deleter posts any other one instead).
OsCallRecord::~OsCallRecord() {
    Py_XDECREF(future_);
    Py_XDECREF(name_);
    Py_XDECREF(name2_);
}

void OsCallRecord::set_error_names(PyObject* name, PyObject* name2) noexcept {
    Py_XSETREF(name_, Py_XNewRef(name));
    Py_XSETREF(name2_, Py_XNewRef(name2));
}

void OsCallRecord::settle(int64_t result) noexcept {
    batcher_->require_loop_thread("os call settle");
    std::unique_ptr<OsCallRecord> self(this);
    if (result < 0) return fail(static_cast<int>(-result));
    PyObject* value = nullptr;
    try {
        value = build(result);
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(py_cache.os_error, e.what());
    }
    if (!value) return resolve_with_pending();
    resolve(py_cache.str_set_result, value);
    Py_DECREF(value);
}

void OsCallRecord::abandon() noexcept {
    require_interpreter_lock("os call abandon");
    std::unique_ptr<OsCallRecord> self(this);
}

// The os module's own error: strerror's text and the names as given; the
// OSError constructor picks the subclass for the errno.
void OsCallRecord::fail(int error) noexcept {
    PyObject* exception = make_os_call_error(error, name_, name2_);
    if (!exception) return resolve_with_pending();
    resolve(py_cache.str_set_exception, exception);
    Py_DECREF(exception);
}

void OsCallRecord::resolve_with_pending() noexcept {
    PyObject* exception = take_pending_exception();
    if (!exception) exception = PyObject_CallNoArgs(py_cache.os_error);
    if (!exception) return PyErr_PrintEx(0);  // nothing can reach the future
    resolve(py_cache.str_set_exception, exception);
    Py_DECREF(exception);
}

// A future cancelled meanwhile is skipped silently.
void OsCallRecord::resolve(PyObject* method_name, PyObject* value) noexcept {
    settle_now(future_, method_name, value);
}

CompletionQueue& OsCallRecord::queue_of_batcher() const noexcept { return batcher_->queue(); }

void OsCallRecordDeleter::operator()(OsCallRecord* record) const noexcept {
    if (record->batcher_) {
        CompletionQueue& queue = record->queue_of_batcher();
        queue.post(record, -ECANCELED);
        return;
    }
    std::default_delete<OsCallRecord>()(record);
}

PyObject* submit_os_call(std::unique_ptr<OsCallRecord> record) {
    nb::object loop = nb::steal(PyObject_CallNoArgs(py_cache.get_running_loop));
    if (!loop.is_valid()) throw nb::python_error();
    LoopTarget target = target_of(loop);
    nb::object future = target.create_future();
    std::shared_ptr<LoopBatcher> batcher = std::move(target.batcher);
    ensure_worker_pool();
    nb::object returned = future;
    record->future_ = future.release().ptr();
    batcher->begin_operation();
    record->batcher_ = batcher;  // the local one keeps the queue for the wait below
    // From here a record that is never run is posted as cancelled.
    OsCallPtr owned(record.release());
    bool started_at_once =
        WorkerPool::instance().submit([owned = std::move(owned)]() mutable { run_and_post(std::move(owned)); });
    if (started_at_once && batcher->queue().in_flight() == 1) wait_briefly_for_post(batcher->queue());
    return returned.release().ptr();
}

}  // namespace quorvex
