// Backend selection: which backend serves a file, chosen in one place.
#pragma once

#include <memory>
#include <string>

#include "backend/io_backend_base.h"

namespace quorvex {

/// The environment variable that forces a backend by the name
/// get_backend_info() reports for it ("io_uring", "dispatch_io", "thread_pool"). Read at
/// every selection (one getenv), so a test may set it per test.
inline constexpr const char* kBackendVariable = "QUORVEX_BACKEND";

/// Backends are tried in order of preference (the submission ring, dispatch
/// I/O, then the thread pool), from the forced one when the variable names one. A backend that
/// cannot be set up hands the descriptor it already opened to the next, so
/// a path is opened once. Descriptors that are not regular files go to the
/// thread-pool backend. A genuine open failure is reported once. An unknown
/// name in the variable raises ValueError.
std::unique_ptr<IOBackendBase> create_backend(const std::string& path, const std::string& mode);
std::unique_ptr<IOBackendBase> create_backend(int fd, const std::string& mode, bool owns_fd);

}  // namespace quorvex
