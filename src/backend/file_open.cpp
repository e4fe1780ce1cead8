// Opening a path or adopting a descriptor for a backend.
#include "backend/file_open.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#endif

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "runtime/blocking_wait.h"
#include "platform/posix_io.h"
#include "platform/unique_fd.h"

namespace quorvex {
namespace {

// What the file's file system promises. Not learned yet: fstatfs only
// where its answer matters today (pseudo file systems report a size of 0
// for files that do hold data); reached only where the device is new,
// never on the loop thread for an open (its walk started on a learned one).
fs::Traits traits_for(int fd, const struct stat& st) noexcept {
    if (std::optional<fs::Traits> known = fs::Rule::known(st.st_dev)) return *known;
    if (S_ISREG(st.st_mode) && st.st_size == 0) return fs::Rule::learn(fd, st.st_dev);
    return fs::kMayWait;
}

// The size and kind, offset left at 0.
FileFacts facts_from(const struct stat& st, const fs::Traits& traits) noexcept {
    FileFacts facts;
    facts.traits = traits;
    facts.unlinked = st.st_nlink == 0;
    facts.stream = !S_ISREG(st.st_mode) || (st.st_size == 0 && traits.size_meaningless);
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

// openat2 resolving from the name cache only, with `resolve`'s other
// limits; -1 with errno EAGAIN where a lookup would be needed or where
// RESOLVE_NO_XDEV refused a walk into another mount. Not retried on EINTR:
// it never waits.
int open_from_cache(int directory, const char* path, int flags, mode_t permissions, uint64_t resolve) noexcept {
    if (!cached_lookups.load(std::memory_order_relaxed)) {
        errno = EAGAIN;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
    // openat2 refuses a mode for an open that creates nothing.
    how.mode = (flags & O_CREAT) != 0 ? permissions : 0;
    how.resolve = RESOLVE_CACHED | resolve;
    const long fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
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

// A cached walk into another mount: the file's folder is found with an
// O_PATH descriptor (no file system's open runs for one), and the file is
// opened from it, within its mount (RESOLVE_NO_XDEV), only where that
// mount's file system answers from memory. A refusal is EAGAIN (the
// waiting way then gives the open's outcome); any other is the open's own.
int open_across_mounts(const char* path, int flags, mode_t permissions) noexcept {
    errno = EAGAIN;
    const std::string_view whole(path);
    const size_t slash = whole.find_last_of('/');
    const char* name = slash == std::string_view::npos ? path : path + slash + 1;
    if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return -1;
    std::string folder;
    try {
        folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(whole.substr(0, slash));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const int found = open_from_cache(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, 0);
    if (found == -1) {
        errno = EAGAIN;
        return -1;
    }
    sys::UniqueFd where(found);
    struct statx place {};
    // Either refusal is the cached way's, never the open's outcome: EAGAIN.
    if (::statx(found, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &place) != 0 ||
        !fs::Rule::decided(makedev(place.stx_dev_major, place.stx_dev_minor)).answers_from_memory) {
        errno = EAGAIN;
        return -1;
    }
    const int fd = open_from_cache(found, name, flags, permissions, RESOLVE_NO_XDEV);
    if (fd == -1 && errno == EXDEV) errno = EAGAIN;
    return fd;
}
#else
int open_from_cache(int, const char*, int, mode_t, uint64_t) noexcept {
    errno = EAGAIN;
    return -1;
}
int open_across_mounts(const char*, int, mode_t) noexcept {
    errno = EAGAIN;
    return -1;
}
#endif

}  // namespace

// Off the loop thread, an open learns what its file system promises (and
// the root's, once), so that later opens there may take the cached way.
OpenedFile open_descriptor(const std::string& path, int flags, mode_t permissions) noexcept {
    OpenedFile opened = described(sys::open_retrying(path.c_str(), flags | O_CLOEXEC, permissions));
    if (opened.fd != -1) (void)fs::Rule::learn(opened.fd, opened.status.st_dev);
    fs::Rule::learn_root();
    return opened;
}

OpenedFile open_descriptor_cached(const std::string& path, int flags, mode_t permissions) noexcept {
    // Creating or truncating may wait on the file system however cached the
    // name is (the kernel refuses a cached lookup for these too).
    if ((flags & (O_CREAT | O_TRUNC)) != 0) return refused();
    const bool nonblocking = (flags & O_NONBLOCK) != 0;
    const int cached_flags = flags | O_NONBLOCK | O_CLOEXEC;
    // Within the mount the walk starts on, when its file system answers
    // from memory: one call. Else (another mount on the way, or a start
    // not known) the file's own file system decides.
    int fd = -1;
    errno = EXDEV;
    if (fs::Rule::walk_starts_in_memory(path.c_str()))
        fd = open_from_cache(AT_FDCWD, path.c_str(), cached_flags, permissions, RESOLVE_NO_XDEV);
    // (Under RESOLVE_CACHED the kernel refuses a walk into another mount
    // with EAGAIN, as it does a name not in its cache.)
    if (fd == -1 && (errno == EXDEV || errno == EAGAIN)) fd = open_across_mounts(path.c_str(), cached_flags, permissions);
    OpenedFile opened = described(fd);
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
    OpenedFile opened = blocking_wait([&] { return open_descriptor(path, flags); });
    if (opened.fd == -1) throw FileError(opened.error, "Failed to open file", path);
    return opened;
}

FileFacts inspect_descriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileError(errno, "Bad file descriptor");
    FileFacts facts = facts_from(st, fs::Rule::learn(fd, st.st_dev));
    if (!facts.stream) {
        off_t offset = ::lseek(fd, 0, SEEK_CUR);
        facts.offset = offset < 0 ? 0 : offset;
    }
    return facts;
}

FileFacts inspect_opened(int fd, const struct stat& status, int flags) noexcept {
    FileFacts facts = facts_from(status, traits_for(fd, status));
    facts.status_flags = flags;
    return facts;
}

int64_t current_size(int fd, const fs::Traits& traits) noexcept {
    struct stat st {};
    if (traits.answers_from_memory) return ::fstat(fd, &st) == 0 ? st.st_size : -1;
    if (!traits.cached_attributes) return -1;
    return cached_status(fd, st) ? st.st_size : -1;
}

bool cached_status(int fd, struct stat& status) noexcept {
#if defined(__linux__)
    struct statx cached {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &cached) != 0) return false;
    status = {};
    status.st_dev = makedev(cached.stx_dev_major, cached.stx_dev_minor);
    status.st_ino = cached.stx_ino;
    status.st_mode = cached.stx_mode;
    status.st_nlink = cached.stx_nlink;
    status.st_uid = cached.stx_uid;
    status.st_gid = cached.stx_gid;
    status.st_rdev = makedev(cached.stx_rdev_major, cached.stx_rdev_minor);
    status.st_size = static_cast<off_t>(cached.stx_size);
    status.st_blksize = static_cast<blksize_t>(cached.stx_blksize);
    status.st_blocks = static_cast<blkcnt_t>(cached.stx_blocks);
    return true;
#else
    return ::fstat(fd, &status) == 0;
#endif
}

}  // namespace quorvex
