// The drain and fence callables a loop is handed: C functions that refer back to their batcher weakly.
#pragma once

#include <Python.h>

#include <memory>

namespace quorvex {

class LoopBatcher;

/// The reader callback: runs the batcher's drain while it lives. When the
/// loop lets go of it (loop.close() drops its selector's handles, or the
/// reader is removed), the batcher hears of it (reader_dropped). A new
/// reference; throws nanobind::python_error.
PyObject* make_drain_callable(std::weak_ptr<LoopBatcher> weak);
/// The callback the loop runs before it next blocks: the batcher's ring
/// fence while it lives. A new reference; throws nanobind::python_error.
PyObject* make_fence_callable(std::weak_ptr<LoopBatcher> weak);

}  // namespace quorvex
