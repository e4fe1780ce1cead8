// Calls that settle futures and ask loops, with the one error policy for both.
#include "interp/future_calls.h"

#include "interp/py_cache.h"

namespace quorvex {

void finish_future_call(PyObject* result) noexcept {
    if (result) {
        Py_DECREF(result);
    } else if (py_cache.invalid_state_error && PyErr_ExceptionMatches(py_cache.invalid_state_error)) {
        PyErr_Clear();
    } else {
        PyErr_PrintEx(0);
    }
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
