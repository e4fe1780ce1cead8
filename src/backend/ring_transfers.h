// Transfers through a loop's submission ring: reads and writes that finish what they start.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "backend/io_request.h"
#include "backend/ring_loop.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex {

class RingTransfer;

/// The appends of one file, one in the ring at a time: with O_APPEND the
/// kernel places each write at the end when it runs, and two entries in
/// flight may run in either order (one inline, one punted to a worker), so
/// only running them one after another keeps call order. Loop thread only.
class AppendLine {
public:
    AppendLine() = default;
    ~AppendLine();
    AppendLine(const AppendLine&) = delete;
    AppendLine& operator=(const AppendLine&) = delete;

private:
    friend class RingTransfer;
    bool busy_ = false;
    std::deque<std::unique_ptr<RingTransfer>> waiting_;
};

std::shared_ptr<AppendLine> make_append_line();

/// Starts a read of `size` bytes at `offset` into the request's data
/// (its bytes object, or the caller's buffer for readinto), or a write of
/// the request's data, through `ring`. The request must already be counted
/// in its file's pending count. A short count is continued with a new entry
/// (end of file ends a read); EINTR and EAGAIN are retried; an error after
/// partial progress fails the operation, as on the worker path. Transfers
/// from the inline limit (256 KiB) on go to a kernel worker (IOSQE_ASYNC). `line`, when
/// given, runs the write after the file's earlier appends.
void start_ring_read(RingLoop& ring, RequestPtr request, uint64_t offset, uint64_t size);
void start_ring_write(RingLoop& ring, RequestPtr request, uint64_t offset, uint64_t size,
                      const std::shared_ptr<AppendLine>& line);

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
