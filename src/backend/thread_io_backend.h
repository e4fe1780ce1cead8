// ThreadIOBackend: every transfer as positional calls on the worker pool.
#pragma once

#include <string>

#include "backend/file_open.h"
#include "backend/io_backend_base.h"

namespace quorvex {

/// Needs nothing but POSIX calls and the worker pool: serves every kind of
/// descriptor, so it ends the choice of a backend (streams and pseudo files
/// come here directly).
class ThreadIOBackend final : public IOBackendBase {
public:
    /// Wraps `fd`, as `facts` describe it, closing it at close only when
    /// `owns_fd`. A bad mode throws std::invalid_argument.
    ThreadIOBackend(int fd, const std::string& mode, bool owns_fd, const FileFacts& facts);
    ~ThreadIOBackend() override;

    void close_impl() override;

protected:
    void carry_read(RequestPtr request, uint64_t offset, uint64_t size,
                    bool may_serve_inline) override;
    void carry_write(RequestPtr request, const void* caller_data, uint64_t offset,
                     uint64_t size) override;
};

}  // namespace quorvex
