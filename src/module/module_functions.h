// The small module functions: cleanup, worker count, pools, in-flight count.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace quorvex {

/// Stops the worker pool (interpreter lock released meanwhile, so that a
/// worker finishing a completion can take it) and retires every batcher.
void cleanup();
/// in_flight of the running loop's batcher; RuntimeError when no loop runs.
int64_t debug_batcher_outstanding();
void drain_buffer_pool();
/// Which backend files use here, from a one-time probe.
nanobind::dict get_backend_info();
/// Records the count the worker pool uses at its next start (0: automatic).
void set_worker_count(uint32_t count);

}  // namespace quorvex
