// IoUringBackend: every transfer as an entry in the event loop's submission ring.
#include "backend/io_uring_backend.h"

#include <chrono>

#include "backend/file_open.h"

#if QUORVEX_HAVE_IO_URING
#include "backend/ring_loop.h"
#include "backend/ring_transfers.h"
#include "backend/worker_transfers.h"
#include "base/no_destroy.h"
#endif

namespace quorvex {
namespace {

#if QUORVEX_HAVE_IO_URING
// The loop binding shared by every ring-backed file.
LoopCache& ring_backend_loop_cache() {
    // Built on the first call and shared by every ring backend, whose constructor hands it to the
    // base class.
    static NoDestroy<LoopCache> cache;
    return cache.get();
}
#endif

}  // namespace

#if QUORVEX_HAVE_IO_URING

IoUringBackend::IoUringBackend(int descriptor, const std::string& mode, bool owned, const FileFacts& facts)
    : IOBackendBase(ring_backend_loop_cache()) {
    load_settings();
    OpenMode parsed = parse_mode(mode);
    adopt(descriptor, owned, parsed.append, false, facts.size, facts.offset);
    // Has to follow adopt, which finds out whether the descriptor carries O_APPEND: an adopted
    // descriptor with that flag gets an append line even if the mode does not ask for appending.
    if (appends()) append_line_ = make_append_line();
}

// Closes here rather than in the base, because close_impl uses ring_, which is gone by the time
// the base destructor runs.
IoUringBackend::~IoUringBackend() { close_impl(); }

RingLoop* IoUringBackend::ring_here(const std::shared_ptr<LoopBatcher>& batcher) {
    if (!ring_ || !ring_->serves(batcher.get())) ring_ = RingLoop::for_batcher(batcher);
    return ring_ && ring_->usable_here() ? ring_.get() : nullptr;
}

void IoUringBackend::carry_read(RequestPtr request, uint64_t offset, uint64_t size, bool) {
    if (RingLoop* ring = ring_here(request->batcher))
        start_ring_read(*ring, std::move(request), offset, size);
    else
        submit_read_task(std::move(request), offset, size);
}

void IoUringBackend::carry_write(RequestPtr request, const void*, uint64_t offset, uint64_t size) {
    if (RingLoop* ring = ring_here(request->batcher))
        start_ring_write(*ring, std::move(request), offset, size, append_line_);
    else
        submit_write_task(std::move(request), offset, size);
}

void IoUringBackend::close_impl() {
    if (!begin_closing()) return;
    bool idle = true;
    if (core && core->pending.load() > 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(close_timeout_ms);
        std::shared_ptr<FileCore> file = core;
        if (!ring_ || !ring_->active()) {
            idle = wait_idle();  // only worker transfers can be outstanding
        } else if (ring_->run_until([&file] { return file->pending.load() == 0; }, deadline)) {
            idle = core->pending.load() == 0 || wait_idle();
        } else {
            // Not drivable from here (another thread, or a close run while the
            // ring settles): waiting would only stall the ring's own thread,
            // so the descriptor closes when the last transfer lets go of it.
            idle = core->pending.load() == 0;
        }
    }
    release_core(idle);
    if (owns_fd) fd = -1;
}

#endif  // QUORVEX_HAVE_IO_URING

}  // namespace quorvex
