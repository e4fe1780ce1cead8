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
class Transport {
public:
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    /// Reads `size` bytes at `offset` into the request's data;
    /// `may_serve_inline` is false for readinto.
    virtual void start_read(RequestPtr request, uint64_t offset, uint64_t size, bool may_serve_inline) = 0;
    /// Writes `size` bytes at `offset`: the request's data, or `caller_data`
    /// (valid during the call only) when the request has none of its own.
    virtual void start_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size) = 0;
    /// Lets go of what the transport holds beyond the descriptor, as
    /// `closing` says; for Closing::later, returns the part that may block
    /// (it must not use the transport), else an empty task.
    virtual Task detach(Closing closing, NativeFile& file) = 0;

    /// Writes below this size are carried from the caller's data (0: none are).
    uint64_t caller_write_below() const noexcept { return caller_write_below_; }
    /// The file's fileno() is -1 once closed even when the descriptor is the caller's.
    bool forgets_descriptor() const noexcept { return forgets_descriptor_; }

protected:
    Transport() = default;
    uint64_t caller_write_below_ = 0;
    bool forgets_descriptor_ = false;
};

}  // namespace quorvex
