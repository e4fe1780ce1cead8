// The four ways a request is completed, and the result it resolves to.
#include <nanobind/nanobind.h>

#include "backend/io_backend_base.h"
#include "module/errors.h"
#include "module/py_cache.h"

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

PyObject* set_exception_of(IORequest& r) {
    PyObject* method = PyObject_GetAttr(r.future, py_cache.str_set_exception);
    if (!method) PyErr_Clear();  // the future stays unresolved: nothing else can be done
    return method;
}

// Counts the completion in the file's and the loop's books. Returns true
// when it was the last operation in flight on the loop.
bool end_operation(IORequest& r) {
    return r.batcher && r.batcher->end_operation();
}

// A value or exception that could not be made leaves an error pending on a
// thread where nobody will see it; print it rather than lose it silently.
PyObject* checked(PyObject* value) {
    if (!value) PyErr_Print();
    return value;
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

void IOBackendBase::complete_async(RequestPtr request, uint64_t count) {
    request->core->end_operation();
    nb::gil_scoped_acquire gil;
    IORequest& r = *request;
    PyObject* value = checked(make_result(r, count));
    PyObject* method = std::exchange(r.set_result, nullptr);
    Py_CLEAR(r.future);
    bool last = end_operation(r);
    if (r.batcher)
        r.batcher->deliver(method, value, last);
    else {
        Py_XDECREF(method);
        Py_XDECREF(value);
    }
    release_request(std::move(request));
}

void IOBackendBase::fail_async(RequestPtr request, int error) {
    request->core->end_operation();
    nb::gil_scoped_acquire gil;
    IORequest& r = *request;
    PyObject* exception = checked(make_os_error(error, "I/O operation failed"));
    PyObject* method = set_exception_of(r);
    Py_CLEAR(r.future);
    Py_CLEAR(r.set_result);
    bool last = end_operation(r);
    if (r.batcher)
        r.batcher->deliver(method, exception, last);
    else {
        Py_XDECREF(method);
        Py_XDECREF(exception);
    }
    release_request(std::move(request));
}

void IOBackendBase::complete_inline(RequestPtr request, int64_t result) {
    request->core->end_operation();
    IORequest& r = *request;
    PyObject* method = nullptr;
    PyObject* value = nullptr;
    if (result < 0) {
        value = make_os_error(static_cast<int>(-result), "I/O operation failed");
        method = set_exception_of(r);
    } else {
        value = make_result(r, static_cast<uint64_t>(result));
        method = std::exchange(r.set_result, nullptr);
    }
    Py_CLEAR(r.future);
    Py_CLEAR(r.set_result);
    if (end_operation(r) && r.batcher->has_pending()) r.batcher->schedule_drain();
    if (method && value) {
        PyObject* called = PyObject_CallOneArg(method, value);
        if (called)
            Py_DECREF(called);
        else
            PyErr_Print();
    } else if (!value) {
        PyErr_Print();
    }
    Py_XDECREF(method);
    Py_XDECREF(value);
    release_request(std::move(request));
}

void IOBackendBase::fail_inline(RequestPtr request, int error) {
    request->core->end_operation();
    IORequest& r = *request;
    if (r.batcher) r.batcher->end_operation();
    PyObject* exception = make_os_error(error, "I/O operation failed");
    PyObject* method = set_exception_of(r);
    if (method && exception) {
        PyObject* called = PyObject_CallOneArg(method, exception);
        if (called)
            Py_DECREF(called);
        else
            PyErr_Print();
    }
    Py_XDECREF(method);
    Py_XDECREF(exception);
    release_request(std::move(request));
}

}  // namespace quorvex
