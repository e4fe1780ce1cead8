// Blocking calls as the project makes them: transfers that finish what they
// start, and the other file calls retried on EINTR.
#pragma once

#include <cstdint>

namespace quorvex::sys {

/// Outcome of a transfer: the bytes moved and, when it stopped on an error,
/// that errno (0 otherwise).
struct Transfer {
    uint64_t count = 0;
    int error = 0;
};

/// Reads `length` bytes at `offset` into `buffer`, looping over partial counts
/// (the kernel moves at most 0x7ffff000 bytes per call) and retrying EINTR.
/// Stops early only at end of file (error 0, count short) or on an error.
/// An error after partial progress is still reported as that error: callers
/// treat the transfer as failed, never as a silently short one.
Transfer pread_full(int fd, void* buffer, uint64_t length, uint64_t offset) noexcept;

/// One read of `length` bytes at `offset` that never waits for the disk:
/// true when the whole range came from the page cache into `buffer`. False
/// when any of it is not cached, or the file system (or kernel) cannot tell
/// without waiting; `buffer` may then hold part of the data.
bool pread_if_cached(int fd, void* buffer, uint64_t length, uint64_t offset) noexcept;

/// Writes all `length` bytes at `offset`, with the same looping and EINTR
/// policy. A zero-byte result from the kernel is reported as EIO so the loop
/// can never spin. On a descriptor opened with O_APPEND Linux ignores
/// `offset`; each chunk then lands at the current end of file.
Transfer pwrite_full(int fd, const void* buffer, uint64_t length, uint64_t offset) noexcept;

/// One read(2) at the descriptor's own offset, retrying EINTR: what a pipe,
/// socket or device returns (count 0 only at its end of file).
Transfer read_some(int fd, void* buffer, uint64_t length) noexcept;

/// Writes all `length` bytes with write(2) at the descriptor's own offset,
/// looping over partial counts and retrying EINTR, as pwrite_full does.
Transfer write_all(int fd, const void* buffer, uint64_t length) noexcept;

/// open(2) retried on EINTR, as the interpreter retries its own calls.
/// Returns the descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags, unsigned mode) noexcept;

/// fsync / ftruncate retried on EINTR. Return 0, or the errno of the failure.
int fsync_retrying(int fd) noexcept;
int ftruncate_retrying(int fd, int64_t size) noexcept;

}  // namespace quorvex::sys
