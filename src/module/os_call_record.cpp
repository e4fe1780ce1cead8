// OsCallRecord: one blocking os call run on a worker and settled on the loop thread.
#include "module/os_call_record.h"

#include <nanobind/nanobind.h>

#include <utility>

#include "interp/errors.h"
#include "interp/future_calls.h"
#include "interp/loop_binding.h"
#include "interp/py_cache.h"
#include "runtime/worker_pool.h"

namespace nb = nanobind;

namespace quorvex {

using OsCallPtr = std::unique_ptr<OsCallRecord, CancelledWhenDropped<OsCallRecord>>;

namespace {

// Worker thread, no interpreter lock: runs the call and hands the record to
// its loop's queue, which owns it from then on.
void run_and_post(OsCallPtr record) noexcept {
    int64_t result = record->perform();
    CompletionQueue& queue = record->queue_of_batcher();
    queue.post(record.release(), result);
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

CompletionQueue* OsCallRecord::queue_when_dropped() const noexcept {
    return batcher_ ? &batcher_->queue() : nullptr;
}

PyObject* submit_os_call(std::unique_ptr<OsCallRecord> record) {
    nb::object loop = running_loop();
    // The loop of the last file or os call: further calls on the same loop
    // look nothing up on it.
    LoopTarget target = loop_cache().target_for(loop);
    nb::object future = target.create_future();
    std::shared_ptr<LoopBatcher> batcher = std::move(target.batcher);
    ensure_worker_pool();
    nb::object returned = future;
    record->future_ = future.release().ptr();
    batcher->begin_operation();
    record->batcher_ = batcher;  // the local one is kept for the wait below
    // From here a record that is never run is posted as cancelled.
    OsCallPtr owned(record.release());
    bool started_at_once =
        WorkerPool::instance().submit([owned = std::move(owned)]() mutable { run_and_post(std::move(owned)); });
    if (started_at_once) batcher->await_quick_post_when_idle(CompletionQueue::kBlindQuickPostWait);
    return returned.release().ptr();
}

}  // namespace quorvex
