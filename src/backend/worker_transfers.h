// Transfers run as positional calls on the worker pool: the thread backend's only
// route, and the route of the ring and dispatch backends where theirs cannot serve.
#pragma once

#include <cstdint>

#include "backend/io_request.h"

namespace quorvex {

/// Serves the read on the calling thread when `permit` allows it, it is at
/// most 256 KiB, not a readinto, and one preadv2(RWF_NOWAIT) gets all of it
/// from the page cache: one system call, as a plain pread costs. Then the
/// request is settled (and taken) and the answer is true; otherwise the
/// request is left to the caller (its data area may hold a partial copy).
bool serve_cached_read(RequestPtr& request, uint64_t offset, uint64_t size, InlinePermit permit) noexcept;
/// Whether serve_cached_read would try the read at all (permit, size, not a readinto).
bool may_serve_cached(const IORequest& request, uint64_t size, InlinePermit permit) noexcept;

/// One task reading `size` bytes at `offset` into the request's data. A read
/// of at most 256 KiB (not a readinto) that the page cache holds in full is
/// served at once instead, when `permit` allows completing it here.
void submit_read_task(RequestPtr request, uint64_t offset, uint64_t size, InlinePermit permit);
/// submit_read_task with the permit of a call on this thread: granted on the
/// request's loop thread only.
void submit_read_task(RequestPtr request, uint64_t offset, uint64_t size);

/// One task writing the request's data at `offset`; through the file's
/// append chain when it has one, so that appends land in call order.
void submit_write_task(RequestPtr request, uint64_t offset, uint64_t size);

/// Splits a read into the chunks of a SplitRead, read in parallel; the
/// result is its contiguous prefix.
void submit_parallel_read(RequestPtr request, uint64_t offset, uint64_t size);

}  // namespace quorvex
