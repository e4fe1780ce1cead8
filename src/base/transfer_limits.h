// The one size that divides small transfers from large ones, on every backend.
#pragma once

#include <cstdint>

namespace quorvex {

/// Below it a transfer is small: a write of a mutable buffer is copied at the
/// call (the caller may reuse the buffer as soon as write returns), and a read
/// of cached pages is served on the loop thread. From it on the data moves
/// from and into the caller's memory on a worker (a kernel worker on the
/// ring): copying it on the loop would cost more than the hand-off (about
/// 6 us per 256 KiB, docs/io_uring.md).
inline constexpr uint64_t kSmallTransferLimit = 256 * 1024;

/// Reads up to this size through a submission ring may be tried inline (no
/// kernel worker): the kernel copies cached pages inside the submit call, as
/// a plain pread would on the caller's thread. A 1 MiB read settled so costs
/// about what pread costs, where a kernel worker and the loop's wake-up added
/// half as much again (docs/io_uring.md). From kSmallTransferLimit on, a read
/// is tried so only when it is alone on the ring, wholly cached and within
/// the loop thread's inline slice (ring_transfers.cpp says why). The loop
/// thread's inline budget is spent in proportion to the bytes copied.
inline constexpr uint64_t kRingInlineReadLimit = 1024 * 1024;

}  // namespace quorvex
