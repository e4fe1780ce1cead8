// Which system calls on a file may run on the loop thread: decided once per
// file system, from its type, and kept per device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace quorvex::fs {

/// What a file system promises about the calls made on its files.
struct Traits {
    /// open, fstat, the size look-up and close answer from memory (a local
    /// block file system or a memory one): they may run on the loop thread.
    bool answers_from_memory = false;
    /// statx with AT_STATX_DONT_SYNC answers from the kernel's attribute
    /// cache without asking the file system (or waiting on its writeback).
    bool cached_attributes = false;
    /// Its files report a size of 0 while they hold data (procfs, sysfs).
    bool size_meaningless = false;
    /// A buffered write that cannot go on at once answers EAGAIN instead of
    /// blocking (the kernel's async buffered writes), so the ring finishes a
    /// write of cached pages inside the submit. Elsewhere (ext4, tmpfs, and
    /// every file system not known to) each ring write is handed to a
    /// kernel worker that has to be woken.
    bool buffered_writes_nowait = false;

    friend bool operator==(const Traits&, const Traits&) = default;
};

/// What a file system of `fstatfs`'s `f_type` promises. Anything not known
/// to answer from memory (FUSE, NFS, SMB, 9p, ceph, a type never seen) may wait.
Traits traits_of_type(int64_t f_type) noexcept;

/// Traits of a file system that may wait and promises nothing else: the
/// decision for a device not learned yet.
inline constexpr Traits kMayWait{};

/// The process-wide decisions, one per device (`st_dev`). Every call is
/// thread-safe: a decision is a word published with release and read with
/// acquire. A device number names one file system only while it is mounted
/// (those without a device of their own get recycled numbers), so every
/// decision is forgotten when the mount table changes, as a thread of the
/// rule's own learns from the kernel; none is kept before that thread runs.
class Rule {
public:
    /// The decision for `device`, when some thread has learned it: a few
    /// atomic loads, never a system call. Any thread.
    static std::optional<Traits> known(dev_t device) noexcept;
    /// known(), or kMayWait while nothing is known.
    static Traits decided(dev_t device) noexcept { return known(device).value_or(kMayWait); }

    /// Learns the decision for the file system of `fd` (on `device`) with
    /// fstatfs, and publishes it. fstatfs asks the file system itself (a
    /// FUSE STATFS, an NFS call): never on the loop thread.
    static Traits learn(int fd, dev_t device) noexcept;
    /// Learns the root directory's device and decision (stat and statfs of
    /// "/"), once; later calls return at once. Never on the loop thread.
    static void learn_root() noexcept;

    /// Whether a path's walk starts on a file system that answers from
    /// memory: the root's for an absolute path (as learned), the working
    /// directory's for a relative one (asked with a cached statx). An open
    /// that may not leave that mount (RESOLVE_NO_XDEV) then reaches only
    /// such a file system. Any thread; false while nothing is known.
    static bool walk_starts_in_memory(const char* path) noexcept;

    /// For tests of the routing: while set, every decision says that calls
    /// may wait (the promises about attributes and sizes stay as learned).
    static void treat_all_as_waiting(bool on) noexcept;
};

}  // namespace quorvex::fs
