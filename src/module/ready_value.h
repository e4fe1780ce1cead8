// ReadyValue: the one awaitable that is already finished with a value.
#pragma once

#include <nanobind/nanobind.h>

namespace quorvex {

/// Adds `ReadyValue` to the module. Every awaitable the module hands out
/// already finished is one: what `AsyncFile.close()` returns with no loop
/// running, what `async with` awaits on entry, a line `readline` or
/// `async for` finds buffered, and the high-level files' awaitable flags.
void bind_ready_value(nanobind::module_& m);

/// A new ReadyValue finishing with `value`, whose reference it takes (and
/// releases on failure). Null with the error pending when allocation fails.
/// Interpreter lock held; bind_ready_value ran.
PyObject* make_ready_value(PyObject* value) noexcept;

/// Gives `ready` (a ReadyValue no one else holds) `value` to finish with,
/// taking the reference: reuse without allocation.
void refill_ready_value(PyObject* ready, PyObject* value) noexcept;

}  // namespace quorvex
