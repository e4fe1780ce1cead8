// ThreadIOBackend: every transfer as positional calls on the worker pool.
#include "backend/thread_io_backend.h"

#include "backend/worker_transfers.h"
#include "base/no_destroy.h"
#include "runtime/worker_pool.h"

namespace quorvex {
namespace {

LoopCache& thread_backend_loop_cache() {
    static NoDestroy<LoopCache> cache;
    return cache.get();
}

}  // namespace

ThreadIOBackend::ThreadIOBackend(int descriptor, const std::string& mode, bool owned, const FileFacts& facts)
    : IOBackendBase(thread_backend_loop_cache()) {
    // parse_mode throws on a bad mode before adopt runs, so the descriptor has not been taken over
    // by then.
    load_settings();
    OpenMode parsed = parse_mode(mode);
    adopt(descriptor, owned, parsed.append, facts.stream, facts.size, facts.offset);
}

ThreadIOBackend::~ThreadIOBackend() { close_impl(); }

// The inline flag is ignored: submit_read_task decides from the calling thread and the request
// whether a cached read completes at once.
void ThreadIOBackend::carry_read(RequestPtr request, uint64_t offset, uint64_t size, bool) {
    submit_read_task(std::move(request), offset, size);
}

void ThreadIOBackend::carry_write(RequestPtr request, const void*, uint64_t offset, uint64_t size) {
    submit_write_task(std::move(request), offset, size);
}

// Transfers are waited for before the core is released, and release_core is told whether they
// finished. A borrowed descriptor keeps its number in fd afterwards.
void ThreadIOBackend::close_impl() {
    if (!begin_closing()) return;
    bool idle = wait_idle();
    release_core(idle);
    if (owns_fd) fd = -1;
}

}  // namespace quorvex
