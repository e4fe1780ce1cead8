// How a request is completed (posted from any thread, or inline on its loop
// thread), and the result it resolves to.
#include <nanobind/nanobind.h>

#include "backend/io_backend_base.h"
#include "interp/errors.h"
#include "interp/future_calls.h"
#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

PyObject* shortened_bytes(IORequest& r, uint64_t count) {
    PyObject* full = std::exchange(r.bytes_obj, nullptr);
    if (count >= r.size) return full;
    // Shrunk in place when nothing else holds it (the usual case): no copy.
    if (Py_REFCNT(full) == 1 && _PyBytes_Resize(&full, static_cast<Py_ssize_t>(count)) == 0) return full;
    if (!full) return nullptr;
    PyObject* shorter = PyBytes_FromStringAndSize(PyBytes_AS_STRING(full), static_cast<Py_ssize_t>(count));
    Py_DECREF(full);
    return shorter;
}

// The call that settles a request's future, and its argument; all owned.
struct Resolution {
    PyObject* future = nullptr;
    PyObject* method = nullptr;
    PyObject* value = nullptr;
};

// set_exception(exception). An exception that could not be made is replaced
// by the error that prevented it (MemoryError, typically): a future left
// unresolved would hang its awaiting coroutine for good.
Resolution failure(IORequest& r, PyObject* exception) {
    if (!exception) exception = take_pending_exception();
    PyObject* method = PyObject_GetAttr(r.future, py_cache.str_set_exception);
    if (!method || !exception) {
        PyErr_PrintEx(0);  // nothing can reach the future: say so rather than lose it
        Py_XDECREF(method);
        Py_XDECREF(exception);
        return {};
    }
    return {Py_NewRef(r.future), method, exception};
}

// set_result(value), or failure when the value could not be made.
Resolution success(IORequest& r, PyObject* value) {
    if (!value) return failure(r, nullptr);
    PyObject* method = std::exchange(r.set_result, nullptr);
    if (!method) method = PyObject_GetAttr(r.future, py_cache.str_set_result);
    if (!method) {
        PyErr_PrintEx(0);
        Py_DECREF(value);
        return {};
    }
    return {Py_NewRef(r.future), method, value};
}

Resolution outcome_of(IORequest& r, int64_t result) {
    if (result < 0) {
        int error = static_cast<int>(-result);
        return failure(r, r.core ? make_operation_error(*r.core, error) : make_os_error(error, "I/O operation failed"));
    }
    return success(r, make_result(r, static_cast<uint64_t>(result)));
}

// Calls `method(value)`, taking the references: the step that resolves a
// future on its loop thread (a cancelled one is skipped).
void run_resolver(Resolution outcome) {
    if (!outcome.method) return;
    settle_future(outcome.future, outcome.method, outcome.value);
    Py_DECREF(outcome.future);
    Py_DECREF(outcome.method);
    Py_DECREF(outcome.value);
}

}  // namespace

PyObject* make_result(IORequest& r, uint64_t count) {
    switch (r.result_kind) {
        case ResultKind::count: return PyLong_FromUnsignedLongLong(count);
        case ResultKind::none: Py_RETURN_NONE;
        case ResultKind::bytes:
            if (r.is_readinto) return PyLong_FromUnsignedLongLong(count);
            if (r.bytes_obj) return shortened_bytes(r, count);
            return PyBytes_FromStringAndSize(static_cast<const char*>(data_ptr(r)),
                                             static_cast<Py_ssize_t>(count));
    }
    return nullptr;
}

// The request is let go before its outcome can be seen: a coroutine resumed
// by the result must find its buffer no longer exported by us.
void IORequest::settle(int64_t result) noexcept {
    batcher->require_loop_thread("request settle");
    RequestPtr self(this);
    Resolution outcome = outcome_of(*self, result);
    self->batcher.reset();  // counted out when it was posted
    release_request(std::move(self));
    run_resolver(outcome);
}

// The operation ends (the file's pending count drops) only once its outcome
// is posted: a barrier that the file's last completion starts (flush,
// truncate, close) then settles after every operation issued before it.
void IOBackendBase::post_outcome(RequestPtr request, int64_t outcome) {
    std::shared_ptr<FileCore> core = request->core;
    post_request(std::move(request), outcome);
    core->end_operation();
}


void IOBackendBase::complete_inline(RequestPtr request, int64_t result) {
    if (request->batcher)
        request->batcher->require_loop_thread("inline completion");
    else
        require_interpreter_lock("inline completion");
    std::shared_ptr<FileCore> core = request->core;
    Resolution outcome = outcome_of(*request, result);
    std::shared_ptr<LoopBatcher> batcher = std::move(request->batcher);
    release_request(std::move(request));
    // The loop is awake; completions posted while this one was in flight
    // waited for the last operation, which this may be.
    if (batcher) batcher->end_operation();
    run_resolver(outcome);
    core->end_operation();
}

}  // namespace quorvex
