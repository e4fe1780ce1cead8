// Calls that settle futures and ask loops, with the one error policy for both.
#pragma once

#include <Python.h>

namespace quorvex {

/// Finishes a call that settled a future on its loop thread, taking the
/// call's result (a new reference, or null with an error set). A future
/// already done (cancelled, typically) refuses with InvalidStateError, which
/// is dropped silently; any other failure is printed. Interpreter lock held.
void finish_future_call(PyObject* result) noexcept;

/// Whether `loop.is_closed()` says so; an error from asking counts as open
/// (and is cleared). Interpreter lock held.
bool loop_is_closed(PyObject* loop) noexcept;

}  // namespace quorvex
