// Transfers through a loop's submission ring: reads and writes that finish what they start.
#pragma once

#include <cstdint>

#include "backend/io_request.h"
#include "backend/ring_loop.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex {

/// Starts a read of `size` bytes at `offset` into the request's data
/// (its bytes object, or the caller's buffer for readinto), or a write of
/// the request's data, through `ring`. The request must already be counted
/// in its file's pending count. A short count is continued with a new entry
/// (end of file ends a read); EINTR and EAGAIN are retried; an error after
/// partial progress fails the operation, as on the worker path. Transfers
/// above the inline limits (reads 1 MiB, writes 256 KiB) go to kernel
/// workers (IOSQE_ASYNC). Appends do not come here (RingTransport).
/// `history` is the file's: reads of a file that keeps missing the cache
/// have their pages read, readahead included, by a kernel worker rather
/// than inside the submit on the loop thread.
enum class ReadHistory : uint8_t { hits, misses };
void start_ring_read(RingLoop& ring, RequestPtr request, uint64_t offset, uint64_t size,
                     ReadHistory history = ReadHistory::hits);
void start_ring_write(RingLoop& ring, RequestPtr request, uint64_t offset, uint64_t size);

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
