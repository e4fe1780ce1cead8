// Calls that settle futures and ask loops, with the one error policy for both.
#pragma once

#include <Python.h>

namespace quorvex {

/// Loop thread: settles `future` by calling `method(value)` (its bound
/// set_result or set_exception) unless it was cancelled meanwhile, which is
/// skipped silently, as asyncio's own _set_result_unless_cancelled does.
/// Any other refusal (InvalidStateError: a future settled twice) is a fault
/// and is reported through sys.unraisablehook. Borrows all three.
void settle_future(PyObject* future, PyObject* method, PyObject* value) noexcept;

/// settle_future with the method named `name` (str_set_result or str_set_exception).
void settle_future_named(PyObject* future, PyObject* name, PyObject* value) noexcept;

/// Whether `loop.is_closed()` says so; an error from asking counts as open
/// (and is cleared). No error may be pending. Interpreter lock held.
bool loop_is_closed(PyObject* loop) noexcept;

}  // namespace quorvex
