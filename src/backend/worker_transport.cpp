// WorkerTransport: every transfer as positional calls on the worker pool.
#include "backend/worker_transport.h"

#include "backend/native_file.h"
#include "backend/worker_transfers.h"

namespace quorvex {

void WorkerTransport::start_read(RequestPtr request, uint64_t offset, uint64_t size) {
    submit_read_task(std::move(request), offset, size);
}

void WorkerTransport::start_write(RequestPtr request, const void*, uint64_t offset, uint64_t size) {
    submit_write_task(std::move(request), offset, size);
}

Task WorkerTransport::detach(Closing closing, NativeFile& file) {
    if (closing == Closing::now) (void)file.wait_idle();
    return Task();
}

}  // namespace quorvex
