// PyAsyncFile: the object behind Python's AsyncFile, and its backend factory.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "backend/io_backend_base.h"

namespace quorvex {

/// Builds the backend for a path: the dispatch backend first, the thread-pool
/// backend when that cannot be set up. A genuine open failure is reported once.
std::unique_ptr<IOBackendBase> create_backend(const std::string& path, const std::string& mode);
std::unique_ptr<IOBackendBase> create_backend(int fd, const std::string& mode, bool owns_fd);

/// Python's open refuses text with an embedded NUL; so do we, rather than
/// silently open a shorter path.
void reject_embedded_nul(const std::string& text);

class PyAsyncFile {
public:
    PyAsyncFile(const std::string& path, const std::string& mode);
    PyAsyncFile(int32_t fd, const std::string& mode, bool owns_fd);

    IOBackendBase& backend() noexcept { return *backend_; }

    nanobind::object write(nanobind::handle data);
    nanobind::object write_at(int64_t offset, nanobind::handle data);

private:
    std::unique_ptr<IOBackendBase> backend_;
};

void bind_async_file(nanobind::module_& m);

}  // namespace quorvex
