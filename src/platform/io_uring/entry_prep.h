// Filling submission entries: one helper per operation the backends use,
// plus the entry flags (linking, draining, forcing a worker).
//
// Every helper overwrites the fields its operation reads on an entry that
// Ring::next_entry handed out zeroed, and stores `token` as the entry's
// user_data: the 64-bit value its completion carries back. Pointers given
// here (buffers, paths, statx records) must stay valid until the entry's
// completion is reaped, not only until submit. The per-operation flag words
// (fsync, open, statx, rename, unlink, link flags) share one union in the
// entry, written through rw_flags so that older kernel headers build too.
#pragma once

#include "platform/io_uring/ring_abi.h"

#if QUORVEX_HAVE_IO_URING

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>


namespace quorvex::uring {

/// Position meaning "the descriptor's current file position" for read and
/// write (pipes, sockets, files opened for appending). Kernel 5.6 on.
inline constexpr int64_t kCurrentPosition = -1;

namespace detail {

inline void fill(io_uring_sqe& entry, uint8_t opcode, int fd, const void* addr, uint32_t len, uint64_t off,
                 uint64_t token) noexcept {
    entry.opcode = opcode;
    entry.fd = fd;
    entry.addr = reinterpret_cast<uintptr_t>(addr);
    entry.len = len;
    entry.off = off;
    entry.user_data = token;
}

inline uint64_t pointer_word(const void* pointer) noexcept { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace detail

/// Sets IOSQE_IO_LINK (the next entry starts only after this one succeeds),
/// IOSQE_IO_DRAIN (this one starts after every earlier one finished) or
/// IOSQE_ASYNC (go straight to a kernel worker, never inline).
enum class EntryFlag : uint8_t { link = kSqeIoLink, drain = kSqeIoDrain, async = kSqeAsync };

inline void add_flag(io_uring_sqe& entry, EntryFlag flag) noexcept {
    entry.flags = static_cast<uint8_t>(entry.flags | static_cast<uint8_t>(flag));
}

inline bool has_flag(const io_uring_sqe& entry, EntryFlag flag) noexcept {
    return (entry.flags & static_cast<uint8_t>(flag)) != 0;
}

/// Completes with the number of bytes read (short at end of file), or
/// -errno. `offset` kCurrentPosition reads at, and advances, the position.
/// One entry moves at most 0x7ffff000 bytes: callers loop on short counts.
inline void prep_read(io_uring_sqe& entry, int fd, void* buffer, uint32_t length, int64_t offset,
                      uint64_t token) noexcept {
    detail::fill(entry, op::read, fd, buffer, length, static_cast<uint64_t>(offset), token);
}

/// Makes a read entry take only what the page cache holds up to date
/// (RWF_NOWAIT): the kernel copies those pages and stops short, or completes
/// with -EAGAIN, where it would otherwise wait for pages still being read,
/// or start their readahead, inside the submit or as task work on the
/// submitting thread. -EOPNOTSUPP where the file system cannot promise it.
inline void add_cached_only(io_uring_sqe& entry) noexcept { entry.rw_flags |= kRwfNowait; }

/// Completes with the number of bytes written, or -errno.
inline void prep_write(io_uring_sqe& entry, int fd, const void* buffer, uint32_t length, int64_t offset,
                       uint64_t token) noexcept {
    detail::fill(entry, op::write, fd, buffer, length, static_cast<uint64_t>(offset), token);
}

/// Completes with 0, or -errno. `data_only` is fdatasync.
inline void prep_fsync(io_uring_sqe& entry, int fd, bool data_only, uint64_t token) noexcept {
    detail::fill(entry, op::fsync, fd, nullptr, 0, 0, token);
    entry.rw_flags = data_only ? IORING_FSYNC_DATASYNC : 0U;
}

/// Completes with the new descriptor, or -errno. Pass O_CLOEXEC in `flags`
/// as every other open of the project does.
inline void prep_openat(io_uring_sqe& entry, int dirfd, const char* path, int flags, mode_t mode,
                        uint64_t token) noexcept {
    detail::fill(entry, op::openat, dirfd, path, mode, 0, token);
    entry.rw_flags = static_cast<uint32_t>(flags);
}

/// Completes with 0, or -errno. The descriptor is gone either way, as with
/// close(2); requests already in flight on it keep their own reference.
inline void prep_close(io_uring_sqe& entry, int fd, uint64_t token) noexcept {
    detail::fill(entry, op::close, fd, nullptr, 0, 0, token);
}

/// Completes with 0 after filling `out`, or -errno.
inline void prep_statx(io_uring_sqe& entry, int dirfd, const char* path, int flags, unsigned mask,
                       struct statx* out, uint64_t token) noexcept {
    detail::fill(entry, op::statx, dirfd, path, mask, detail::pointer_word(out), token);
    entry.rw_flags = static_cast<uint32_t>(flags);
}

/// Asks the kernel to cancel the request whose token is `target`. Completes
/// with 0 (cancelled: the target then completes with -ECANCELED, or -EINTR
/// if a worker was already running it), -EALREADY (running, cancellation
/// may still come), -ENOENT (no such request in flight) or another -errno.
inline void prep_cancel(io_uring_sqe& entry, uint64_t target, uint64_t token) noexcept {
    detail::fill(entry, op::async_cancel, -1, nullptr, 0, 0, token);
    entry.addr = target;
}

/// Completes with 0: an empty request, for wake-ups and tests.
inline void prep_nop(io_uring_sqe& entry, uint64_t token) noexcept {
    detail::fill(entry, op::nop, -1, nullptr, 0, 0, token);
}

}  // namespace quorvex::uring

#endif  // QUORVEX_HAVE_IO_URING
