// os_calls: awaitable os file-system calls whose system call runs on the native worker pool.
#pragma once

#include <nanobind/nanobind.h>

namespace quorvex {

/// Adds the private `_os_*` functions (stat, lstat, fstat, statvfs, rename,
/// unlink, mkdir, rmdir, link, symlink, readlink, access, listdir, fsync,
/// fdatasync, sendfile). Each returns a future of the running loop resolved
/// with what the os function returns, or with the exception it raises.
void bind_os_calls(nanobind::module_& m);

}  // namespace quorvex
