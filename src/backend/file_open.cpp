// Opening a path or adopting a descriptor for a backend.
#include "backend/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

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

}  // namespace

OpenedFile open_descriptor(const std::string& path, int flags, mode_t permissions) noexcept {
    OpenedFile opened;
    opened.fd = sys::open_retrying(path.c_str(), flags | O_CLOEXEC, permissions);
    if (opened.fd == -1) {
        opened.error = errno;
        return opened;
    }
    // open(2) accepts a directory for reading; the built-in open does not.
    // The status is kept: it is all the backend's choice needs.
    if (::fstat(opened.fd, &opened.status) != 0) opened.status = {};
    if (S_ISDIR(opened.status.st_mode)) {
        ::close(opened.fd);
        opened.fd = -1;
        opened.error = EISDIR;
    }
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

FileFacts inspect_opened(int fd, const struct stat& status) noexcept { return facts_from(fd, status); }

int64_t current_size(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

}  // namespace quorvex
