// os_results: os.stat_result and os.statvfs_result built from the native structs.
#pragma once

#include <Python.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace quorvex {

/// The os.stat_result that os.stat would return for `st` (every field: the
/// integer, float and nanosecond times, st_blksize, st_blocks, st_rdev).
/// New reference, or null with an exception pending. Interpreter lock held.
PyObject* make_stat_result(const struct stat& st) noexcept;

/// The os.statvfs_result that os.statvfs would return for `st`, f_fsid
/// included. New reference, or null with an exception pending.
PyObject* make_statvfs_result(const struct statvfs& st) noexcept;

}  // namespace quorvex
