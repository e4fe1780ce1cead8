// DispatchIoTransport: how reads and writes are carried out, by size and residency.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/file_plan.h"
#include "backend/dispatch_io_transport.h"
#include "base/transfer_limits.h"
#include "backend/worker_transfers.h"
#include "platform/posix_io.h"

namespace quorvex {
namespace {

constexpr uint64_t kMaxResidentPages = 64;

uint64_t page_size() {
    static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// A channel operation's request, held by its (copyable) handler. A handler
// destroyed uncalled lets the request go, which completes it as cancelled.
struct ChannelTransfer {
    RequestPtr request;
};

}  // namespace

void DispatchIoTransport::start_read(RequestPtr request, uint64_t offset, uint64_t size) {
    if (size >= SplitRead::kMinSize) return submit_parallel_read(std::move(request), offset, size);
    if (!is_small_transfer(size)) return submit_read_task(std::move(request), offset, size);  // one worker pread
    if (!request->never_inline) {
        // While reads hit the cache, one preadv2 serves each. Once one
        // misses, mincore asks first until it finds a read resident again:
        // a preadv2 that misses starts the file's readahead on the loop
        // thread (tens of microseconds there), mincore has no such effect,
        // and the channel's own read then does that work on an I/O thread.
        if (reads_hit_cache_ && serve_cached_read(request, offset, size, InlinePermit::file_call_at_call(*request)))
            return;
        reads_hit_cache_ = try_resident_read(request, offset, size);
        if (reads_hit_cache_) return;
    }
    channel_read(std::move(request), offset, size);
}

// Serves a small read on the loop thread when every page it touches is
// already in memory: one mincore into a fixed vector, then one pread.
bool DispatchIoTransport::try_resident_read(RequestPtr& request, uint64_t offset, uint64_t size) {
    if (!map_addr || offset > map_len || size > map_len - offset) return false;
    const uint64_t page = page_size();
    const uint64_t first = offset / page;
    const uint64_t pages = (offset + size - 1) / page - first + 1;
    if (pages > kMaxResidentPages) return false;
    unsigned char residency[kMaxResidentPages] = {};
    auto* start = static_cast<char*>(map_addr) + first * page;
    if (::mincore(start, static_cast<size_t>(pages * page), residency) != 0) return false;
    for (uint64_t i = 0; i < pages; ++i)
        if ((residency[i] & 1) == 0) return false;
    sys::Transfer t = sys::pread_full(fd, data_ptr(*request), size, offset);
    settle_now(std::move(request), transfer_outcome(t.error, t.count));
    return true;
}

// The channel reads straight into the request's own memory (the bytes object
// or readinto buffer prepared at submit) and completes it on the I/O thread
// that made the last read: no copy, and no hop through the file's queue.
void DispatchIoTransport::channel_read(RequestPtr request, uint64_t offset, uint64_t size) {
    void* destination = data_ptr(*request);
    auto transfer = std::make_shared<ChannelTransfer>(ChannelTransfer{std::move(request)});
    auto handler = [transfer](size_t count, int error) {
        if (!transfer->request) return;
        post(std::move(transfer->request), error, count);
    };
    try {
        channel->read_into(static_cast<off_t>(offset), static_cast<size_t>(size), destination,
                           std::move(handler));
    } catch (const std::exception&) {
        if (transfer->request) settle_now(std::move(transfer->request), -EIO);
    }
}

// Small writes go to the channel from the caller's data (writes_from_caller),
// except those of an appending file: with O_APPEND the kernel ignores
// offsets, so only the order in which writes run decides where each lands,
// and they go through the file's serial chain, as large writes always do.
void DispatchIoTransport::start_write(RequestPtr request, const void* caller_data, uint64_t offset,
                                    uint64_t size) {
    if (data_ptr(*request) != nullptr)
        return submit_write_task(std::move(request), offset, size);  // the append chain, if any
    channel_write(std::move(request), caller_data, offset, size);
}

// Copied before write returns, so the caller may reuse its buffer at once;
// the channel then works from the data object's own copy, the only one made.
void DispatchIoTransport::channel_write(RequestPtr request, const void* caller_data, uint64_t offset,
                                      uint64_t length) {
    dispatch::Data copy = dispatch::Data::copy(caller_data, static_cast<size_t>(length));
    auto transfer = std::make_shared<ChannelTransfer>(ChannelTransfer{std::move(request)});
    auto handler = [transfer, length](bool done, dispatch::Data, int error) {
        if (!transfer->request) return;
        if (error != 0 || done) post(std::move(transfer->request), error, length);
    };
    try {
        channel->write(static_cast<off_t>(offset), std::move(copy), queue, std::move(handler));
    } catch (const std::exception&) {
        if (transfer->request) settle_now(std::move(transfer->request), -EIO);
    }
}

}  // namespace quorvex
