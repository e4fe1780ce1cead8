// Opening a path or adopting a descriptor for a backend.
#include "backend/file_open.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "interp/lock_release.h"
#include "platform/posix_io.h"
#include "platform/unique_fd.h"

namespace quorvex {
namespace {

// Pseudo file systems report a size of 0 for files that do hold data.
bool size_is_meaningless(int fd) noexcept {
#if defined(__linux__)
    constexpr long kProcMagic = 0x9fa0;
    constexpr long kSysfsMagic = 0x62656572;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<long>(fs.f_type);
    return type == kProcMagic || type == kSysfsMagic;
#else
    (void)fd;
    return false;
#endif
}

// The size and kind, offset left at 0.
FileFacts facts_from(int fd, const struct stat& st) noexcept {
    FileFacts facts;
    facts.stream = !S_ISREG(st.st_mode) || (st.st_size == 0 && size_is_meaningless(fd));
    if (!facts.stream) facts.size = st.st_size;
    return facts;
}

// The open's fd (or -1 and errno) and fstat's word on it. open(2) accepts
// a directory for reading; the built-in open does not. The status is kept:
// it is all the backend's choice needs.
OpenedFile described(int fd) noexcept {
    OpenedFile opened;
    opened.fd = fd;
    if (fd == -1) {
        opened.error = errno;
        return opened;
    }
    if (::fstat(fd, &opened.status) != 0) opened.status = {};
    if (S_ISDIR(opened.status.st_mode)) {
        ::close(fd);
        opened.fd = -1;
        opened.error = EISDIR;
    }
    return opened;
}

OpenedFile refused() noexcept {
    OpenedFile opened;
    opened.error = EAGAIN;
    return opened;
}

#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_CACHED)
// Cleared once the kernel says it has no cached lookups (before 5.12).
std::atomic<bool> cached_lookups{true};

// openat2 resolving from the name cache only; -1 with errno EAGAIN where a
// lookup would be needed. Not retried on EINTR: it never waits.
int open_from_cache(const char* path, int flags, mode_t permissions) noexcept {
    if (!cached_lookups.load(std::memory_order_relaxed)) {
        errno = EAGAIN;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
    // openat2 refuses a mode for an open that creates nothing.
    how.mode = (flags & O_CREAT) != 0 ? permissions : 0;
    how.resolve = RESOLVE_CACHED;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd == -1 && (errno == ENOSYS || errno == EINVAL)) {
        // No openat2 or no RESOLVE_CACHED: every open goes the waiting way
        // from here on. (EINVAL is also what bad flags give, which never
        // reach here: they come from a parsed mode.)
        cached_lookups.store(false, std::memory_order_relaxed);
        errno = EAGAIN;
    } else if (fd == -1 && errno == EPERM) {
        errno = EAGAIN;  // a filter forbidding the call, or the open's own answer: the waiting way tells
    }
    return static_cast<int>(fd);
}
#else
int open_from_cache(const char*, int, mode_t) noexcept {
    errno = EAGAIN;
    return -1;
}
#endif

}  // namespace

OpenedFile open_descriptor(const std::string& path, int flags, mode_t permissions) noexcept {
    return described(sys::open_retrying(path.c_str(), flags | O_CLOEXEC, permissions));
}

OpenedFile open_descriptor_cached(const std::string& path, int flags, mode_t permissions) noexcept {
    // Creating or truncating may wait on the file system however cached the
    // name is (the kernel refuses a cached lookup for these too).
    if ((flags & (O_CREAT | O_TRUNC)) != 0) return refused();
    const bool nonblocking = (flags & O_NONBLOCK) != 0;
    OpenedFile opened = described(open_from_cache(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, permissions));
    if (opened.fd == -1) return opened.error == EWOULDBLOCK || opened.error == ENXIO ? refused() : opened;
    if (S_ISFIFO(opened.status.st_mode) && (flags & O_ACCMODE) == O_RDONLY && !nonblocking) {
        OpenedFile fifo = refused();  // its open(2) waits for a writer
        fifo.held = opened.fd;
        return fifo;
    }
    // Kept and made blocking as asked (the ring refuses to wait on an
    // O_NONBLOCK file); F_SETFL ignores the access mode and creation flags.
    if (!nonblocking) (void)::fcntl(opened.fd, F_SETFL, flags);
    return opened;
}

OpenedFile open_fifo_reader(const std::string& path, int flags, int held) noexcept {
    sys::UniqueFd end(held);
    pollfd ready{end.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return open_descriptor(path, flags);  // `end` closes after it
    (void)::fcntl(end.get(), F_SETFL, flags);
    OpenedFile opened;
    opened.fd = end.release();
    if (::fstat(opened.fd, &opened.status) != 0) opened.status = {};
    return opened;
}

OpenedFile open_path(const std::string& path, int flags) {
    OpenedFile opened = without_interpreter_lock([&] { return open_descriptor(path, flags); });
    if (opened.fd == -1) throw FileError(opened.error, "Failed to open file", path);
    return opened;
}

FileFacts inspect_descriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileError(errno, "Bad file descriptor");
    FileFacts facts = facts_from(fd, st);
    if (!facts.stream) {
        off_t offset = ::lseek(fd, 0, SEEK_CUR);
        facts.offset = offset < 0 ? 0 : offset;
    }
    return facts;
}

FileFacts inspect_opened(int fd, const struct stat& status, int flags) noexcept {
    FileFacts facts = facts_from(fd, status);
    facts.status_flags = flags;
    return facts;
}

int64_t current_size(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

}  // namespace quorvex
