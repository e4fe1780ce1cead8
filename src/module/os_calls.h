// os_calls: awaitable os file-system calls whose system call runs on the native worker pool.
#pragma once

#include <nanobind/nanobind.h>

namespace quorvex {

/// Adds the private `_os_*` functions (stat, lstat, fstat, statvfs, rename,
/// unlink, mkdir, rmdir, link, symlink, readlink, access, listdir, fsync,
/// fdatasync, sendfile, chown, truncate, fchmod, posix_fallocate,
/// posix_fadvise, the xattr calls, copy_file_range, and the open of a new
/// temporary name). Each returns a future of the running loop resolved
/// with what the os function returns, or with the exception it raises.
void bind_os_calls(nanobind::module_& m);

}  // namespace quorvex
