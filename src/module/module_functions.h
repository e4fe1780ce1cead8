// The small module functions: cleanup, worker count, pools, in-flight count.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace quorvex {

/// Stops the worker pool and the deadline timer, settling every operation
/// they still held (cancelled when dropped unrun), and retires the batchers
/// of closed loops. A later operation starts what it needs again.
void cleanup();
/// in_flight of the running loop's batcher; RuntimeError when no loop runs.
int64_t debug_batcher_outstanding();
/// {"wakeups", "drains", "reader"} of the running loop's batcher: wake-ups
/// sent, batches taken, and whether it is woken through a reader.
nanobind::dict debug_wakeups();
/// In a child after fork: fresh pool, timer, dispatch threads and batchers.
void after_fork_in_child();
void drain_buffer_pool();
/// Which backend new files get here (QUORVEX_BACKEND, then one-time probes).
nanobind::dict get_backend_info();
/// Makes every later ring setup fail with `error` (0 lifts it) and forgets
/// the cached probe, so that new files take the fallback (tests).
void force_io_uring_setup_error(int error);
/// io_uring_enter calls made so far in the process (0 without the interface).
uint64_t ring_enter_count() noexcept;
/// Records the count the worker pool uses at its next start (0: automatic).
void set_worker_count(uint32_t count);

}  // namespace quorvex
