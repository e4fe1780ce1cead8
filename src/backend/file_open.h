// Opening a path or adopting a descriptor for a NativeFile: open(2) and the
// facts about the file that a NativeFile and the choice of its backend start from.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/open_mode.h"
#include "platform/fs_rule.h"

namespace quorvex {

/// A descriptor and what fstat said of it, or -1 and the errno of the failure.
struct OpenedFile {
    int fd = -1;
    int error = 0;
    struct stat status {};  // valid when fd != -1
    /// A refused open of a FIFO's reader end: the end it opened without
    /// waiting (else -1), for open_fifo_reader.
    int held = -1;
};

/// The blocking open(2) of a FIFO's reader end, given `held`, the end opened
/// without waiting (taken over). That end may have woken a writer waiting
/// in open(2): closed before the blocking open has its own, it would leave
/// that writer facing no one (its writes fail with EPIPE, or what it wrote
/// goes with the pipe). So it stays open until then; and when it is readable
/// already (the woken writer wrote, or came and left) it is the outcome
/// itself, made blocking with `flags`, since a blocking open would now wait
/// for another writer. Blocks while no writer comes: worker threads only.
OpenedFile open_fifo_reader(const std::string& path, int flags, int held) noexcept;

/// open(2) with close-on-exec and `permissions` for a created file (before
/// the umask), retried on EINTR; a directory opened without write access
/// fails with EISDIR. Touches no interpreter state, so any thread may call it.
OpenedFile open_descriptor(const std::string& path, int flags, mode_t permissions = 0644) noexcept;

/// open_descriptor for the loop thread, which must never wait: the path is
/// resolved only from the kernel's name cache (no lookup that could reach a
/// disk or a network server), and the file system's own open, which runs in
/// the call, is made only where that file system answers from memory
/// (fs::Rule): within the mount the walk starts on when that one does
/// (RESOLVE_NO_XDEV), else from the file's folder, found by the cached walk
/// as an O_PATH descriptor, within its mount when that one does. The open itself does not wait either
/// (O_NONBLOCK is added, then taken off again unless `flags` asked for it).
/// Refuses with error EAGAIN where it could wait: a file system that may
/// wait or is not learned yet, a name not in the cache, an open that creates
/// or truncates, a FIFO (its open waits for the other end), a lease, or a
/// kernel without cached lookups. Any other outcome is the open's own.
OpenedFile open_descriptor_cached(const std::string& path, int flags, mode_t permissions = 0644) noexcept;

/// A failed system call on a file, raised to Python as the errno-mapped
/// OSError `cls(error, what()[, filename])` (os_error_class) by the
/// module's translator.
class FileError : public std::runtime_error {
public:
    FileError(int error, const std::string& message, std::optional<std::string> filename = std::nullopt)
        : std::runtime_error(message), error_(error), filename_(std::move(filename)) {}
    int error() const noexcept { return error_; }
    const std::optional<std::string>& filename() const noexcept { return filename_; }

private:
    int error_;
    std::optional<std::string> filename_;
};

/// What a NativeFile and the choice of its backend need to know about an open descriptor.
struct FileFacts {
    /// Pipes, FIFOs, sockets, devices and files whose size says nothing
    /// (procfs, sysfs): moved with read/write at their own offset, in call
    /// order, never clipped to a size.
    bool stream = false;
    int64_t size = 0;    // st_size (0 for a stream)
    int64_t offset = 0;  // the descriptor's own offset (0 when it has none)
    int status_flags = -1;  // the descriptor's F_GETFL flags, when known (-1: ask)
    /// No name links to it (st_nlink 0: O_TMPFILE, or unlinked before).
    bool unlinked = false;
    /// What its file system promises (fs::Rule): kMayWait while unknown.
    fs::Traits traits = fs::kMayWait;
};

/// Thrown by a transport's constructor that cannot serve a descriptor here
/// (its what() says why), before the file takes the descriptor: the choice
/// moves on to the next backend with the descriptor still the caller's. Any
/// other exception of a constructor is a failure of the open itself.
class CannotServe : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Facts about `fd`. Throws FileError EBADF (or what fstat reports) when `fd`
/// is not an open descriptor.
FileFacts inspect_descriptor(int fd);
/// Facts about a descriptor just opened with `flags`, from the fstat
/// `status` its open took: no second fstat, no fcntl, and its offset is 0.
FileFacts inspect_opened(int fd, const struct stat& status, int flags) noexcept;

/// The size of the open file, or -1 when fstat fails. Asks the file system:
/// on the loop thread only where `traits` answer from memory; elsewhere the
/// kernel's cached size where the file system keeps one (no call reaches
/// it), else -1 (the caller's tracked size stands).
int64_t current_size(int fd, const fs::Traits& traits) noexcept;

/// The status of a descriptor as the kernel has it cached (statx with
/// AT_STATX_DONT_SYNC): no call reaches a file system that keeps an
/// attribute cache. Its device is always right, whatever the file system.
bool cached_status(int fd, struct stat& status) noexcept;

}  // namespace quorvex
