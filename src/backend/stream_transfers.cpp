// Transfers of descriptors that are not regular files.
#include "backend/stream_transfers.h"

#include <cstdlib>

#include "platform/posix_io.h"

namespace quorvex {
namespace {

// Grows the heap data geometrically; the result is built from the bytes
// actually read, so the capacity past them is never seen.
sys::Transfer read_to_end(IORequest& request) {
    sys::Transfer total;
    for (;;) {
        // A full buffer must grow before the next read: a read of zero bytes would return 0 and
        // pass for end of file. With size and count both 4096, size becomes 8192 and the next read
        // gets the 4096 bytes after the data.
        if (total.count == request.size) {
            uint64_t grown = request.size * 2;
            // On failure realloc leaves the old block alone, still owned by heap_data. On success
            // the old pointer is dead, so it is released rather than freed before reset takes the
            // new one.
            void* bigger = std::realloc(request.heap_data.get(), grown);
            if (!bigger) {
                total.error = ENOMEM;
                return total;
            }
            (void)request.heap_data.release();
            request.heap_data.reset(bigger);
            request.size = grown;
        }
        auto* at = static_cast<char*>(request.heap_data.get()) + total.count;
        sys::Transfer t = sys::read_some(request.core->fd, at, request.size - total.count);
        if (t.error != 0) {
            // The count of bytes read before the error stays in the result.
            total.error = t.error;
            return total;
        }
        if (t.count == 0) return total;
        total.count += t.count;
    }
}

}  // namespace

// The task owns the request until post takes it, which keeps the core and its descriptor reachable
// while the call blocks.
void post_stream_read(SerialChain& chain, RequestPtr request, uint64_t size, bool to_end) {
    chain.post(may_block([request = std::move(request), size, to_end]() mutable {
        sys::Transfer t = to_end ? read_to_end(*request)
                                 : sys::read_some(request->core->fd, data_ptr(*request), size);
        post(std::move(request), t.error, t.count);
    }));
}

void post_stream_write(SerialChain& chain, RequestPtr request, uint64_t size) {
    chain.post(may_block([request = std::move(request), size]() mutable {
        sys::Transfer t = sys::write_all(request->core->fd, data_ptr(*request), size);
        post(std::move(request), t.error, t.count);
    }));
}

}  // namespace quorvex
