// The one size that divides small transfers from large ones, on every backend.
#pragma once

#include <cstdint>

namespace quorvex {

/// Transfers of fewer than kSmallTransferLimit bytes are small
/// (is_small_transfer): a write of a mutable buffer is copied at the call
/// (the caller may reuse the buffer as soon as write returns), and is
/// carried from the caller's data by a transport that can; a read through a
/// ring is settled inside the submit call, and a dispatch read goes to its
/// channel (a large one is one worker pread). Copying more on the loop would
/// cost more than the hand-off to a worker (about 6 us per 256 KiB,
/// docs/io_uring.md).
///
/// A transfer of exactly the limit is large everywhere but in two places,
/// which keep it with the small ones (within_small_transfer_limit: at most
/// the limit): the worker transport's read of cached pages is served on the
/// loop thread, and a write through a ring is not sent to a kernel worker
/// (IOSQE_ASYNC) but left to the submit call.
inline constexpr uint64_t kSmallTransferLimit = 256 * 1024;

constexpr bool is_small_transfer(uint64_t size) noexcept { return size < kSmallTransferLimit; }
constexpr bool within_small_transfer_limit(uint64_t size) noexcept { return size <= kSmallTransferLimit; }

/// Reads through a submission ring of at least kSmallTransferLimit bytes and
/// at most this size are tried inline, in the submit call (the kernel copies
/// cached pages there, as a plain pread would on the caller's thread), only
/// when alone on the ring, wholly cached and within the loop thread's inline
/// slice (ring_transfers.cpp says why); smaller ones always are, larger ones
/// go to kernel workers. A 1 MiB read settled inline costs about what pread
/// costs, where a kernel worker and the loop's wake-up added half as much
/// again (docs/io_uring.md). The loop thread's inline budget is spent in
/// proportion to the bytes copied.
inline constexpr uint64_t kRingInlineReadLimit = 1024 * 1024;

}  // namespace quorvex
