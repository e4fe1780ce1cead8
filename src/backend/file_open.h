// Opening a path for a backend: mode parsing and open(2) as Python expects them.
#pragma once

#include <string>

#include "backend/open_mode.h"

namespace quorvex {

/// parse_mode, with its rejection raised as Python's ValueError.
OpenMode parse_mode_or_value_error(const std::string& mode);

/// open(2) with close-on-exec and permission bits 0644, the interpreter lock
/// released meanwhile. Throws the errno-mapped OSError ("Failed to open
/// file", path).
int open_path(const std::string& path, int flags);

/// The size of the open file, or 0 when fstat fails.
int64_t file_size_of(int fd) noexcept;

}  // namespace quorvex
