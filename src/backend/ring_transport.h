// RingTransport: every transfer as an entry in the event loop's submission ring.
#pragma once

#include <memory>

#include "backend/transport.h"
#include "runtime/loop_port.h"
#include "platform/io_uring/ring_abi.h"

namespace quorvex {

#if QUORVEX_HAVE_IO_URING

class RingLoop;

/// Reads go straight into the result bytes object or the caller's buffer,
/// writes straight from the request's data, through the ring of the loop the
/// file is bound to (RingLoop). Cached transfers complete inside the submit
/// call and are settled before the operation returns; the rest are settled
/// when the ring's eventfd wakes the loop. Appends run on the file's
/// worker chain, in call order: the kernel cannot append to the page cache
/// without blocking, so in the ring each would wait for a kernel worker of
/// its own, one after another. Where the loop's ring cannot be used (its setup
/// failed, or the file is used from a thread other than its loop's) a
/// transfer runs on the worker pool instead, as with WorkerTransport.
/// Chosen only for regular files, where the cached probe found the ring usable.
class RingTransport final : public Transport {
public:
    explicit RingTransport(bool appends);
    void start_read(RequestPtr request, uint64_t offset, uint64_t size, bool may_serve_inline) override;
    void start_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size) override;
    /// Closing::now drives the loop's ring until the file's transfers have
    /// completed (at most its close timeout); the descriptor closes once the
    /// last of them has let go of it.
    Task detach(Closing closing, NativeFile& file) override;

private:
    /// The ring of `port`'s loop when this thread may drive it, else null.
    RingLoop* ring_here(const std::shared_ptr<LoopPort>& port);

    std::shared_ptr<RingLoop> ring_;        // the bound loop's, refreshed when it is torn down
    bool appends_;  // the file appends: its writes go to its worker chain
};

#endif  // QUORVEX_HAVE_IO_URING

}  // namespace quorvex
