// ThreadIOBackend: every transfer as positional calls on the worker pool.
#pragma once

#include <string>

#include "backend/io_backend_base.h"

namespace quorvex {

/// Needs nothing but POSIX calls and the worker pool. Last in the order of
/// preference: it serves every file the ring and dispatch backends do not
/// take (streams among them: pipes, terminals, pseudo files of size 0), and
/// every file when the thread pool is the backend asked for.
class ThreadIOBackend final : public IOBackendBase {
public:
    /// Opens `path` (interpreter lock released around open(2)). Throws the
    /// errno-mapped OSError with the path, or ValueError for a bad mode.
    ThreadIOBackend(const std::string& path, const std::string& mode);
    /// Wraps `fd`, closing it at close only when `owns_fd`. A bad mode
    /// throws std::invalid_argument.
    ThreadIOBackend(int fd, const std::string& mode, bool owns_fd);
    ~ThreadIOBackend() override;

    void close_impl() override;

protected:
    void dispatch_read(RequestPtr request, uint64_t offset, uint64_t size,
                       bool may_serve_inline) override;
    void dispatch_write(const Py_buffer& data, const nanobind::object& future,
                        uint64_t offset) override;
};

}  // namespace quorvex
