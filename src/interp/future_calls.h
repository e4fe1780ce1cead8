// Calls that settle futures and ask loops, with the one error policy for both.
#pragma once

#include <Python.h>

namespace quorvex {

/// Loop thread: settles `future` now by calling `future.name(value)` (`name`
/// is str_set_result or str_set_exception) unless it was cancelled
/// meanwhile, which is skipped silently, as asyncio's own
/// _set_result_unless_cancelled does. Any other refusal (InvalidStateError:
/// a future settled twice) is a fault and is reported through
/// sys.unraisablehook. Borrows all three.
///
/// The verbs that finish a future, all on the loop thread: settle_now (here,
/// and for a native request in backend/io_request.h), settle_result_now and
/// settle_error_now (loop_binding.h) for a future made by the call itself,
/// settle_at_turn, settle_within_budget, settle_new_future_at_turn and
/// settle_deferred_now (inline_budget.h) for the inline budget's turn. Other
/// threads never settle: they post (backend/io_request.h).
void settle_now(PyObject* future, PyObject* name, PyObject* value) noexcept;

/// Whether `loop.is_closed()` says so; an error from asking counts as open
/// (and is cleared). No error may be pending. Interpreter lock held.
bool loop_is_closed(PyObject* loop) noexcept;

}  // namespace quorvex
