// RingTransport: every transfer as an entry in the event loop's submission ring.
#include "backend/ring_transport.h"

#if QUORVEX_HAVE_IO_URING

#include <chrono>

#include "backend/native_file.h"
#include "backend/ring_loop.h"
#include "backend/ring_transfers.h"
#include "backend/worker_transfers.h"
#include "base/transfer_limits.h"
#include "platform/page_cache.h"

namespace quorvex {

RingTransport::RingTransport(bool appends) : appends_(appends) {}

RingLoop* RingTransport::ring_here(const std::shared_ptr<LoopPort>& port) {
    if (!ring_ || !ring_->serves(port.get())) ring_ = RingLoop::for_port(port);
    return ring_ && ring_->usable_here() ? ring_.get() : nullptr;
}

// A cached small read is one preadv2 on the loop thread: cheaper than an
// entry, its submit and its reap, which the kernel would finish inline anyway.
void RingTransport::start_read(RequestPtr request, uint64_t offset, uint64_t size) {
    if (serve_if_cached(request, offset, size)) return;
    if (RingLoop* ring = ring_here(request->port))
        start_ring_read(*ring, std::move(request), offset, size,
                        reads_hit_cache_ ? ReadHistory::hits : ReadHistory::misses);
    else
        submit_read_task(std::move(request), offset, size);
}

// While reads hit the cache, one preadv2 serves each. Once one misses, the
// file's reads go straight to the ring, and one in kMissProbeEvery asks
// first whether its pages are resident again (cachestat: it starts no
// readahead and copies nothing; where the kernel cannot count, the preadv2
// decides): a preadv2 that misses costs a system call for nothing and
// starts the file's readahead on the loop thread, ahead of the ring entry
// that reads the page anyway. A read the ring takes while the pages are
// back in memory is still served inside its submit, as a cached copy.
bool RingTransport::serve_if_cached(RequestPtr& request, uint64_t offset, uint64_t size) {
    const InlinePermit permit = InlinePermit::file_call_at_call(*request);
    if (!may_serve_cached(*request, size, permit)) return false;
    if (!reads_hit_cache_) {
        if (++reads_since_miss_ % kMissProbeEvery != 0) return false;
        if (sys::range_residency(request->core->fd, offset, size) == sys::Residency::missing) return false;
    }
    reads_hit_cache_ = serve_cached_read(request, offset, size, permit);
    reads_since_miss_ = 0;
    return reads_hit_cache_;
}

// A small write to a file system whose buffered writes cannot be tried
// without blocking goes to a native worker: the ring would hand it to a
// kernel worker that sleeps between writes, and waking it costs more than
// the write (measured on ext4: about 20 us from submit to completion for a
// 100-byte write, against a worker pool that stays awake between calls).
bool RingTransport::write_suits_ring(const IORequest& request, uint64_t size) const noexcept {
    return !appends_ && (!is_small_transfer(size) || request.core->traits.buffered_writes_nowait);
}

void RingTransport::start_write(RequestPtr request, const void*, uint64_t offset, uint64_t size) {
    RingLoop* ring = write_suits_ring(*request, size) ? ring_here(request->port) : nullptr;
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
