// open_async: a future of a ready AsyncFile, opened on the call, on the ring or on a worker.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "module/fs_path.h"

namespace quorvex {

/// How an open's failure reaches its future.
enum class OpenFailure : uint8_t {
    /// The file API's: os_error_class(errno)(errno, "Failed to open file", name).
    file_api,
    /// The built-in open's: OSError(errno, strerror(errno), os.fspath(path)),
    /// whose constructor picks the subclass by errno.
    builtin,
};

/// A future of the running loop, resolved through the loop's batcher with a
/// ready AsyncFile or with the exception of the open. Raises at once only
/// when no loop runs or the work cannot be queued. `permissions` are those
/// of a file the open creates, before the umask (quorvex.open passes the
/// built-in's 0666). The mode is parsed once, here.
nanobind::object open_async(const FsPath& path, const std::string& mode, uint32_t permissions = 0644,
                            OpenFailure failure = OpenFailure::file_api);

}  // namespace quorvex
