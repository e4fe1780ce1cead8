// Transfers run as positional calls on the worker pool: the thread backend's only
// route, and the route of the ring and dispatch backends where theirs cannot serve.
#include "backend/worker_transfers.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "backend/file_plan.h"
#include "base/transfer_limits.h"
#include "platform/posix_io.h"
#include "runtime/worker_pool.h"

namespace quorvex {
namespace {

// Writes up to this size are worth the loop thread's brief wait for their
// post (CompletionQueue::await_quick_post): a copy into the page cache of
// about 1 us per 4 KiB, well inside the wait.
constexpr uint64_t kQuickWriteMax = 64 * 1024;

// One per parallel read; the chunk that finishes last completes the request.
struct ParallelRead {
    ParallelRead(RequestPtr r, uint64_t offset, uint64_t size)
        : request(std::move(r)), base_offset(offset), split(size), counts(split.chunks()),
          chunks_left(split.chunks()) {}

    void read_chunk(size_t chunk) {
        auto* destination = static_cast<char*>(data_ptr(*request)) + split.start_of(chunk);
        sys::Transfer t = sys::pread_full(request->core->fd, destination, split.length_of(chunk),
                                          base_offset + split.start_of(chunk));
        counts[chunk] = t.count;
        int expected = 0;
        if (t.error != 0) first_error.compare_exchange_strong(expected, t.error);
        // The last decrement orders every chunk's writes before the outcome.
        if (chunks_left.fetch_sub(1) == 1)
            post(std::move(request), split.outcome(first_error.load(), [this](size_t i) { return counts[i]; }));
    }

    RequestPtr request;
    const uint64_t base_offset;
    const SplitRead split;
    std::vector<uint64_t> counts;  // each slot written by its own chunk only
    std::atomic<size_t> chunks_left;
    std::atomic<int> first_error{0};
};

}  // namespace

// Reads within the small-transfer limit are served on the calling (loop)
// thread when the page cache holds all of them: a copy of a few tens of
// microseconds, as a plain pread would cost, against a round trip through a
// worker and the loop's next turns (which a loop busy in Python makes
// several milliseconds long). readinto is never served inline: its caller
// asked for a completion later.
bool may_serve_cached(const IORequest& request, uint64_t size, InlinePermit permit) noexcept {
    return permit && within_small_transfer_limit(size) && !request.never_inline;
}

bool serve_cached_read(RequestPtr& request, uint64_t offset, uint64_t size, InlinePermit permit) noexcept {
    if (!may_serve_cached(*request, size, permit) ||
        !sys::pread_if_cached(request->core->fd, data_ptr(*request), size, offset))
        return false;
    settle_now(std::move(request), static_cast<int64_t>(size));
    return true;
}

void submit_read_task(RequestPtr request, uint64_t offset, uint64_t size, InlinePermit permit) {
    if (serve_cached_read(request, offset, size, permit)) return;
    WorkerPool::instance().submit([request = std::move(request), offset, size]() mutable {
        sys::Transfer t = sys::pread_full(request->core->fd, data_ptr(*request), size, offset);
        post(std::move(request), t.error, t.count);
    });
}

void submit_read_task(RequestPtr request, uint64_t offset, uint64_t size) {
    const InlinePermit permit = InlinePermit::file_call_at_call(*request);
    submit_read_task(std::move(request), offset, size, permit);
}

void submit_write_task(RequestPtr request, uint64_t offset, uint64_t size) {
    std::shared_ptr<SerialChain> chain = request->core->append_chain;
    // Only the call on the loop thread waits (a write a gate releases later
    // runs under the gate's lock); the request is the task's from here, so
    // the wait holds the port itself.
    std::shared_ptr<LoopPort> port = InlinePermit::at_call(*request) ? request->port : nullptr;
    Task task = [request = std::move(request), offset, size]() mutable {
        sys::Transfer t = sys::pwrite_full(request->core->fd, data_ptr(*request), size, offset);
        post(std::move(request), t.error, t.count);
    };
    const bool started_at_once = chain ? chain->post(std::move(task)) : WorkerPool::instance().submit(std::move(task));
    // A small write to the page cache takes a few microseconds: an awaited
    // one posts before the loop would have gone to sleep.
    if (port && started_at_once && size <= kQuickWriteMax) port->await_quick_post_when_idle(std::chrono::nanoseconds(0));
}

void submit_parallel_read(RequestPtr request, uint64_t offset, uint64_t size) {
    auto read = std::make_shared<ParallelRead>(std::move(request), offset, size);
    WorkerPool& pool = WorkerPool::instance();
    for (size_t chunk = 0; chunk < read->split.chunks(); ++chunk)
        pool.submit([read, chunk] { read->read_chunk(chunk); });
}

}  // namespace quorvex
