// The small module functions: cleanup, worker count, pools, in-flight count.
#pragma once

#include <cstdint>

namespace quorvex {

/// Stops the worker pool (interpreter lock released meanwhile, so that a
/// worker finishing a completion can take it) and retires every batcher.
void cleanup();
/// in_flight of the running loop's batcher; RuntimeError when no loop runs.
int64_t debug_batcher_outstanding();
void drain_buffer_pool();
/// Records the count the worker pool uses at its next start (0: automatic).
void set_worker_count(uint32_t count);

}  // namespace quorvex
