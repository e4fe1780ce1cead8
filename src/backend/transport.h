// Transport: how one file's planned transfers are carried out.
#pragma once

#include <cstdint>

#include "backend/io_request.h"
#include "base/task.h"

namespace quorvex {

class NativeFile;

/// The two ways a file lets go of its transport.
enum class Closing : uint8_t {
    /// An asynchronous close, on the loop thread: what may block is returned
    /// and runs off the loop once nothing is pending.
    later,
    /// A synchronous close: the transport waits for the file's transfers
    /// itself (at most the file's close timeout, interpreter lock released).
    now,
};

/// One per file, owned by its NativeFile: the ring of its loop, the worker
/// pool, or a dispatch channel. Requests reach it counted in their file's
/// pending count, from an operation's call on the loop thread; they come
/// back through post or settle_now (io_request.h), never through the
/// transport, which may be gone by then.
///
/// Only those calls come here. Two kinds of transfer bypass the transport,
/// whatever the backend: a stream's reads and writes, which run in call
/// order on the file's serial chain; and the reads and writes the operation
/// gate held behind a barrier (flush, truncate). The gate releases those on
/// whichever thread ends the barrier, the loop thread included, and nothing
/// it releases may complete inline, while a transport may serve a transfer
/// during its call; so NativeFile hands them to the worker pool itself
/// (worker_transfers.h, with InlinePermit::none()), and they complete
/// through the loop's queue.
class Transport {
public:
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    /// Reads `size` bytes at `offset` into the request's data; a request
    /// marked never_inline (readinto) is not served during the call.
    virtual void start_read(RequestPtr request, uint64_t offset, uint64_t size) = 0;
    /// Writes `size` bytes at `offset`: the request's data, or `caller_data`
    /// (valid during the call only) when the request has none of its own.
    virtual void start_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size) = 0;
    /// Lets go of what the transport holds beyond the descriptor, as
    /// `closing` says; for Closing::later, returns the part that may block
    /// (it must not use the transport), else an empty task.
    virtual Task detach(Closing closing, NativeFile& file) = 0;

    /// Small writes (is_small_transfer) are carried from the caller's data.
    bool small_writes_from_caller() const noexcept { return small_writes_from_caller_; }
    /// The file's fileno() is -1 once closed even when the descriptor is the caller's.
    bool forgets_descriptor() const noexcept { return forgets_descriptor_; }

protected:
    Transport() = default;
    bool small_writes_from_caller_ = false;
    bool forgets_descriptor_ = false;
};

}  // namespace quorvex
