// open_async: the open runs on the worker pool; the loop gets a ready AsyncFile.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "module/fs_path.h"

namespace quorvex {

/// A future of the running loop, resolved through the loop's batcher with a
/// ready AsyncFile or with the exception of the open. Raises at once only
/// when no loop runs or the work cannot be queued. `permissions` are those
/// of a file the open creates, before the umask (quorvex.open passes the
/// built-in's 0666).
nanobind::object open_async(const FsPath& path, const std::string& mode, uint32_t permissions = 0644);

}  // namespace quorvex
