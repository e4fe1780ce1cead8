// The four ways a request is completed, and the result it resolves to.
#include <nanobind/nanobind.h>

#include "backend/io_backend_base.h"
#include "interp/errors.h"
#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

PyObject* shortened_bytes(IORequest& r, uint64_t count) {
    PyObject* full = std::exchange(r.bytes_obj, nullptr);
    if (count >= r.size) return full;
    PyObject* shorter = PyBytes_FromStringAndSize(PyBytes_AS_STRING(full), static_cast<Py_ssize_t>(count));
    Py_DECREF(full);
    return shorter;
}

// The call that settles a request's future, and its argument; both owned.
struct Resolution {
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
    return {method, exception};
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
    return {method, value};
}

// Lets go of the request before its outcome can be seen: a coroutine resumed
// by the result must find its buffer no longer exported by us. Returns the
// loop's batcher, where the operation is still counted in flight.
std::shared_ptr<LoopBatcher> retire_request(RequestPtr request) {
    std::shared_ptr<LoopBatcher> batcher = std::move(request->batcher);
    release_request(std::move(request));
    return batcher;
}

void settle_async(RequestPtr request, Resolution outcome) {
    std::shared_ptr<LoopBatcher> batcher = retire_request(std::move(request));
    if (batcher) {
        batcher->deliver(outcome.method, outcome.value);
    } else {
        Py_XDECREF(outcome.method);
        Py_XDECREF(outcome.value);
    }
}

void settle_inline(RequestPtr request, Resolution outcome) {
    std::shared_ptr<LoopBatcher> batcher = retire_request(std::move(request));
    // The loop is awake; completions posted while this one was in flight
    // waited for the last operation, which this may be.
    if (batcher && batcher->end_operation() && batcher->has_pending()) batcher->schedule_drain();
    if (outcome.method) run_resolver(outcome.method, outcome.value);
}

// Ends the operation when it goes out of scope, after the outcome is
// posted, and also when the thread is unwound while taking the interpreter.
class OperationEnd {
public:
    explicit OperationEnd(IORequest& request) noexcept : core_(std::move(request.core)) {}
    ~OperationEnd() { core_->end_operation(); }
    const FileCore& core() const noexcept { return *core_; }
    OperationEnd(const OperationEnd&) = delete;
    OperationEnd& operator=(const OperationEnd&) = delete;

private:
    std::shared_ptr<FileCore> core_;
};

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

// The operation ends (pending drops) only once its outcome is posted: a
// barrier that the file's last completion starts (flush, truncate, close)
// then settles after every operation issued before it.
void IOBackendBase::complete_async(RequestPtr request, uint64_t count) {
    OperationEnd ends(*request);
    nb::gil_scoped_acquire gil;
    Resolution outcome = success(*request, make_result(*request, count));
    settle_async(std::move(request), outcome);
}

void IOBackendBase::fail_async(RequestPtr request, int error) {
    OperationEnd ends(*request);
    nb::gil_scoped_acquire gil;
    Resolution outcome = failure(*request, make_operation_error(ends.core(), error));
    settle_async(std::move(request), outcome);
}

void IOBackendBase::complete_inline(RequestPtr request, int64_t result) {
    if (result < 0) return fail_inline(std::move(request), static_cast<int>(-result));
    OperationEnd ends(*request);
    Resolution outcome = success(*request, make_result(*request, static_cast<uint64_t>(result)));
    settle_inline(std::move(request), outcome);
}

void IOBackendBase::fail_inline(RequestPtr request, int error) {
    OperationEnd ends(*request);
    Resolution outcome = failure(*request, make_operation_error(ends.core(), error));
    settle_inline(std::move(request), outcome);
}

}  // namespace quorvex
