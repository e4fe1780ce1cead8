// Calls that settle futures and ask loops, with the one error policy for both.
#include "interp/future_calls.h"

#include "interp/errors.h"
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

// Looked up as future.name(value) is (instance, then type), but called
// without making a bound method: the hot path of every settle. asyncio's
// own C future refuses a settle of a cancelled future with an error and no
// effect, so it is asked whether it was cancelled only when it refuses;
// any other future is asked first.
void settle_now(PyObject* future, PyObject* name, PyObject* value) noexcept {
    const bool asks_after = py_cache.native_future_type && Py_IS_TYPE(future, reinterpret_cast<PyTypeObject*>(
                                                                                  py_cache.native_future_type));
    if (!asks_after && cancelled(future)) return;
    PyObject* args[] = {nullptr, future, value};  // a free slot before: the callee may use it
    PyObject* result = PyObject_VectorcallMethod(name, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result) {
        Py_DECREF(result);
        return;
    }
    if (asks_after) {
        bool skipped = false;
        {
            SavedError refusal;
            skipped = cancelled(future);
        }
        if (skipped) {
            PyErr_Clear();
            return;
        }
    }
    PyErr_WriteUnraisable(future);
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
