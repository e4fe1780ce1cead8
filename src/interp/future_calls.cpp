// Calls that settle futures and ask loops, with the one error policy for both.
#include "interp/future_calls.h"

#include "interp/py_cache.h"

namespace quorvex {
namespace {

// True when `future.cancelled()` says so; a failure to ask is reported.
bool cancelled(PyObject* future) noexcept {
    PyObject* answer = PyObject_CallMethodNoArgs(future, py_cache.str_cancelled);
    if (!answer) {
        PyErr_WriteUnraisable(future);
        return false;
    }
    const bool result = answer == Py_True;
    Py_DECREF(answer);
    return result;
}

}  // namespace

void settle_future(PyObject* future, PyObject* method, PyObject* value) noexcept {
    if (cancelled(future)) return;
    PyObject* result = PyObject_CallOneArg(method, value);
    if (!result) {
        PyErr_WriteUnraisable(future);
        return;
    }
    Py_DECREF(result);
}

void settle_future_named(PyObject* future, PyObject* name, PyObject* value) noexcept {
    PyObject* method = PyObject_GetAttr(future, name);
    if (!method) {
        PyErr_WriteUnraisable(future);
        return;
    }
    settle_future(future, method, value);
    Py_DECREF(method);
}

bool loop_is_closed(PyObject* loop) noexcept {
    PyObject* closed = PyObject_CallMethod(loop, "is_closed", nullptr);
    if (!closed) {
        PyErr_Clear();
        return false;
    }
    bool result = closed == Py_True;
    Py_DECREF(closed);
    return result;
}

}  // namespace quorvex
