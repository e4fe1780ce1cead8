// RingTransport: every transfer as an entry in the event loop's submission ring.
#include "backend/ring_transport.h"

#if QUORVEX_HAVE_IO_URING

#include <chrono>

#include "backend/native_file.h"
#include "backend/ring_loop.h"
#include "backend/ring_transfers.h"
#include "backend/worker_transfers.h"

namespace quorvex {

RingTransport::RingTransport(bool appends) : appends_(appends) {}

RingLoop* RingTransport::ring_here(const std::shared_ptr<LoopPort>& port) {
    if (!ring_ || !ring_->serves(port.get())) ring_ = RingLoop::for_port(port);
    return ring_ && ring_->usable_here() ? ring_.get() : nullptr;
}

// A cached small read is one preadv2 on the loop thread: cheaper than an
// entry, its submit and its reap, which the kernel would finish inline anyway.
void RingTransport::start_read(RequestPtr request, uint64_t offset, uint64_t size, bool may_serve_inline) {
    if (may_serve_inline && serve_cached_read(request, offset, size, InlinePermit::file_call_at_call(*request))) return;
    if (RingLoop* ring = ring_here(request->port))
        start_ring_read(*ring, std::move(request), offset, size);
    else
        submit_read_task(std::move(request), offset, size);
}

void RingTransport::start_write(RequestPtr request, const void*, uint64_t offset, uint64_t size) {
    RingLoop* ring = appends_ ? nullptr : ring_here(request->port);
    if (ring)
        start_ring_write(*ring, std::move(request), offset, size);
    else
        submit_write_task(std::move(request), offset, size);
}

Task RingTransport::detach(Closing closing, NativeFile& file) {
    std::shared_ptr<FileCore> core = file.file_core();  // held: settling may run Python code
    if (closing == Closing::later || !core || core->pending.load() == 0) return Task();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(file.close_timeout_ms());
    if (!ring_ || !ring_->active()) {
        (void)file.wait_idle();  // only worker transfers can be outstanding
    } else {
        // Worker transfers count in `pending` too, so the ring's run waits
        // for them as well: when it stops at the deadline, a second wait could
        // only stall the loop for another timeout.
        (void)ring_->run_until([&core] { return core->pending.load() == 0; }, deadline);
    }
    // Otherwise not drivable from here (another thread, or a close run while
    // the ring settles): waiting would only stall the ring's own thread, so
    // the descriptor closes when the last transfer lets go of it.
    return Task();
}

}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
