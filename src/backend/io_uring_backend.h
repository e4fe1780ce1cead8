// IoUringBackend: every transfer as an entry in the event loop's submission ring.
#pragma once

#include <memory>
#include <string>

#include "backend/file_open.h"
#include "backend/io_backend_base.h"
#include "platform/io_uring/ring_abi.h"

namespace quorvex {

#if QUORVEX_HAVE_IO_URING

class RingLoop;
class AppendLine;

/// Reads go straight into the result bytes object or the caller's buffer,
/// writes straight from the caller's data, through the ring of the loop the
/// file is bound to (RingLoop). Cached transfers complete inside the submit
/// call and are settled before the operation returns; the rest are settled
/// when the ring's eventfd wakes the loop. Appends run one at a time per
/// file, in call order. Where the loop's ring cannot be used (its setup
/// failed, or the file is used from a thread other than its loop's) a
/// transfer runs on the worker pool instead, as in ThreadIOBackend.
class IoUringBackend final : public IOBackendBase {
public:
    /// Wraps `fd` (a regular file, as `facts` describe it: it starts at the
    /// descriptor's own offset), closing it at close only when `owns_fd`. A
    /// bad mode throws std::invalid_argument. Chosen only where the cached
    /// probe found the ring usable.
    IoUringBackend(int fd, const std::string& mode, bool owns_fd, const FileFacts& facts);
    ~IoUringBackend() override;

    /// Marks the file closed and drives the loop's ring until the file's
    /// transfers have completed (at most close_timeout_ms); the descriptor
    /// closes once the last of them has let go of it.
    void close_impl() override;

protected:
    void carry_read(RequestPtr request, uint64_t offset, uint64_t size,
                    bool may_serve_inline) override;
    void carry_write(RequestPtr request, const void* caller_data, uint64_t offset,
                     uint64_t size) override;

private:
    /// The ring of `batcher`'s loop when this thread may drive it, else null.
    RingLoop* ring_here(const std::shared_ptr<LoopBatcher>& batcher);

    std::shared_ptr<RingLoop> ring_;        // the bound loop's, refreshed when it is torn down
    std::shared_ptr<AppendLine> append_line_;  // set for files that append
};

#endif  // QUORVEX_HAVE_IO_URING

}  // namespace quorvex
