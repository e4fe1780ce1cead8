// Positional transfers that finish what they start.
#include "platform/posix_io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvex::sys {
namespace {

// Linux's own per-call ceiling; asking for more only returns less.
constexpr uint64_t kMaxChunk = 0x7ffff000;

size_t chunk_of(uint64_t remaining) { return static_cast<size_t>(std::min(remaining, kMaxChunk)); }

// Calls `write_some(done, chunk)` until `length` bytes are written, retrying
// EINTR. A call that writes nothing is EIO (it would loop for ever); an error
// after partial progress is reported with the count written so far.
template <typename WriteSome>
Transfer write_fully(uint64_t length, WriteSome write_some) noexcept {
    Transfer t;
    while (t.count < length) {
        ssize_t n = write_some(t.count, chunk_of(length - t.count));
        if (n < 0) {
            if (errno == EINTR) continue;
            t.error = errno;
            return t;
        }
        if (n == 0) {
            t.error = EIO;
            return t;
        }
        t.count += static_cast<uint64_t>(n);
    }
    return t;
}

}  // namespace

Transfer pread_full(int fd, void* buffer, uint64_t length, uint64_t offset) noexcept {
    auto* out = static_cast<char*>(buffer);
    Transfer t;
    while (t.count < length) {
        ssize_t n = ::pread(fd, out + t.count, chunk_of(length - t.count),
                            static_cast<off_t>(offset + t.count));
        if (n < 0) {
            if (errno == EINTR) continue;
            t.error = errno;
            return t;
        }
        if (n == 0) break;  // end of file
        t.count += static_cast<uint64_t>(n);
    }
    return t;
}

Transfer pwrite_full(int fd, const void* buffer, uint64_t length, uint64_t offset) noexcept {
    const auto* in = static_cast<const char*>(buffer);
    return write_fully(length, [&](uint64_t done, size_t chunk) {
        return ::pwrite(fd, in + done, chunk, static_cast<off_t>(offset + done));
    });
}

Transfer read_some(int fd, void* buffer, uint64_t length) noexcept {
    Transfer t;
    for (;;) {
        ssize_t n = ::read(fd, buffer, chunk_of(length));
        if (n >= 0) {
            t.count = static_cast<uint64_t>(n);
            return t;
        }
        if (errno != EINTR) {
            t.error = errno;
            return t;
        }
    }
}

Transfer write_all(int fd, const void* buffer, uint64_t length) noexcept {
    const auto* in = static_cast<const char*>(buffer);
    return write_fully(length, [&](uint64_t done, size_t chunk) { return ::write(fd, in + done, chunk); });
}

int open_retrying(const char* path, int flags, unsigned mode) noexcept {
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

int fsync_retrying(int fd) noexcept {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

int ftruncate_retrying(int fd, int64_t size) noexcept {
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

bool pread_if_cached(int fd, void* buffer, uint64_t length, uint64_t offset) noexcept {
#if defined(RWF_NOWAIT)
    iovec piece{buffer, static_cast<size_t>(length)};
    ssize_t got = ::preadv2(fd, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    return got >= 0 && static_cast<uint64_t>(got) == length;  // EAGAIN: not cached; EOPNOTSUPP: cannot tell
#else
    (void)fd, (void)buffer, (void)length, (void)offset;
    return false;
#endif
}

}  // namespace quorvex::sys
