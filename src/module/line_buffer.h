// LineBuffer: the read buffer of quorvex's high-level files, with a native `async for`.
#pragma once

#include <nanobind/nanobind.h>

namespace quorvex {

/// Adds `LineBuffer` (a base class for the Python file objects) to the module.
/// Its `__anext__` hands out a buffered line through an awaitable that
/// finishes at once, without running Python code; when no complete line is
/// buffered it returns `self._anext_slow()`. Loop-thread only: no threads.
void bind_line_buffer(nanobind::module_& m);

}  // namespace quorvex
