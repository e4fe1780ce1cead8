// WorkerTransport: every transfer as positional calls on the worker pool.
#pragma once

#include "backend/transport.h"

namespace quorvex {

/// Needs nothing but POSIX calls and the worker pool: serves every kind of
/// descriptor, so it ends the choice of a transport (streams and pseudo
/// files come here directly).
class WorkerTransport final : public Transport {
public:
    void start_read(RequestPtr request, uint64_t offset, uint64_t size) override;
    void start_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size) override;
    /// Nothing to let go of: Closing::now only waits for the file's transfers.
    Task detach(Closing closing, NativeFile& file) override;
};

}  // namespace quorvex
