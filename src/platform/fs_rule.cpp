// The per-file-system decision: the type table and the per-device cache.
#include "platform/fs_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <poll.h>
#include <pthread.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

namespace quorvex::fs {
namespace {

// f_type values (linux/magic.h and the file systems' own sources), by what
// their calls wait for.
enum : int64_t {
    kExt4 = 0xEF53,  // ext2, ext3 and ext4 share it
    kXfs = 0x58465342,
    kBtrfs = 0x9123683E,
    kF2fs = 0xF2F52010,
    kBcachefs = 0xCA451A4E,
    kJfs = 0x3153464A,
    kReiserfs = 0x52654973,
    kExfat = 0x2011BAB0,
    kMsdos = 0x4D44,
    kZfs = 0x2FC12FC1,
    kErofs = 0xE0F5E1E2,
    kSquashfs = 0x73717368,
    kTmpfs = 0x01021994,
    kRamfs = 0x858458F6,
    kHugetlbfs = 0x958458F6,
    kProc = 0x9FA0,
    kSysfs = 0x62656572,
    kCgroup2 = 0x63677270,
    kDebugfs = 0x64626720,
    kDevpts = 0x1CD1,
    // Container roots. Its calls go to its layers, which for a container
    // are local directories; an overlay stacked on a network file system is
    // not told apart (its mount options would have to be read).
    kOverlay = 0x794C7630,
    // These answer from memory only where their caches allow, and ask a
    // daemon or a server otherwise; they honour AT_STATX_DONT_SYNC.
    kFuse = 0x65735546,
    kNfs = 0x6969,
    kCeph = 0x00C36400,
    kAfs = 0x6B414653,
};

constexpr Traits kLocal{true, true, false};
constexpr Traits kPseudo{true, true, true};
constexpr Traits kRemoteCached{false, true, false};
constexpr Traits kLocalNowaitWrites{true, true, false, true};

// A decision packed in one word: 0 for an empty slot, else the device key
// plus one, the mount table's generation it was learned in, and the trait
// bits, so that one load reads all of them.
constexpr unsigned kTraitBits = 4;
constexpr unsigned kGenerationBits = 28;
constexpr unsigned kKeyShift = kTraitBits + kGenerationBits;
constexpr uint64_t kGenerationMask = (uint64_t{1} << kGenerationBits) - 1;

uint64_t pack(uint64_t key, uint64_t generation, Traits traits) noexcept {
    const uint64_t bits = (traits.answers_from_memory ? 1U : 0U) | (traits.cached_attributes ? 2U : 0U) |
                          (traits.size_meaningless ? 4U : 0U) | (traits.buffered_writes_nowait ? 8U : 0U);
    return ((key + 1) << kKeyShift) | ((generation & kGenerationMask) << kTraitBits) | bits;
}

Traits unpack(uint64_t word) noexcept {
    return Traits{(word & 1U) != 0, (word & 2U) != 0, (word & 4U) != 0, (word & 8U) != 0};
}

bool learned_in(uint64_t word, uint64_t generation) noexcept {
    return ((word >> kTraitBits) & kGenerationMask) == (generation & kGenerationMask);
}

// The kernel's device numbers have 12 bits of major and 20 of minor: the key
// fits in 32 bits. None: not cacheable.
std::optional<uint64_t> key_of(dev_t device) noexcept {
    const uint64_t major_part = major(device);
    const uint64_t minor_part = minor(device);
    if (major_part >= (1U << 12) || minor_part >= (1U << 20)) return std::nullopt;
    return (major_part << 20) | minor_part;
}

// Open addressing over a fixed table: a reader needs no lock. A process sees
// a handful of file systems; a full table only means that later devices are
// asked again (off the loop).
constexpr size_t kSlots = 64;
std::array<std::atomic<uint64_t>, kSlots> decisions{};
std::atomic<uint64_t> root_decision{0};  // the root directory's word, 0 until learned
std::atomic<bool> all_waiting{false};

// Device numbers of file systems without a device of their own (tmpfs,
// overlay, FUSE, NFS) are handed out again once one is unmounted: a
// decision holds only while the mount table has not changed. A thread of
// its own waits for the kernel to say it has (a priority event on
// /proc/self/mountinfo), then empties the table and moves the generation
// on; a decision learned before (racing with the change) carries the old
// generation and is never used. Until that thread runs, nothing is kept.
std::atomic<uint64_t> mount_generation{1};
std::atomic<bool> watching{false};

void forget_all() noexcept {
    mount_generation.fetch_add(1, std::memory_order_acq_rel);
    for (std::atomic<uint64_t>& slot : decisions) slot.store(0, std::memory_order_release);
    root_decision.store(0, std::memory_order_release);
}

void watch_mounts(int table) noexcept {
    pollfd change{table, POLLPRI, 0};
    for (;;) {
        const int ready = ::poll(&change, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (change.revents & POLLNVAL) != 0) break;
        if ((change.revents & (POLLPRI | POLLERR)) != 0) forget_all();
    }
    watching.store(false, std::memory_order_release);  // nothing is kept from here on
    forget_all();
    ::close(table);
}

// True once mount changes are watched (started here, once, by a thread
// that may wait: the open of /proc/self/mountinfo and the thread's start).
bool mounts_watched() noexcept {
    if (watching.load(std::memory_order_acquire)) return true;
    static std::atomic<bool> starting{false};
    if (starting.exchange(true)) return false;
    const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    bool started = false;
    if (table >= 0) {
        pollfd first{table, POLLPRI, 0};
        (void)::poll(&first, 1, 0);  // takes in the table's present state
        try {
            std::thread(watch_mounts, table).detach();
            started = true;
        } catch (...) {
            ::close(table);
        }
    }
    if (started) {
        forget_all();  // anything learned before the watch began is asked again
        watching.store(true, std::memory_order_release);
    }
    starting.store(false);
    return started;
}

// A child after fork has no watcher: nothing is kept until it starts one.
void forget_in_child() noexcept {
    watching.store(false, std::memory_order_relaxed);
    forget_all();
}

[[maybe_unused]] const int fork_hook = ::pthread_atfork(nullptr, nullptr, forget_in_child);

Traits as_told(Traits traits) noexcept {
    if (all_waiting.load(std::memory_order_relaxed)) traits.answers_from_memory = false;
    return traits;
}

std::optional<Traits> find(uint64_t key) noexcept {
    const uint64_t generation = mount_generation.load(std::memory_order_acquire);
    for (size_t probe = 0; probe < kSlots; ++probe) {
        // Acquire: pairs with publish's release (the slot is whole once seen).
        const uint64_t word = decisions[(key + probe) % kSlots].load(std::memory_order_acquire);
        if (word == 0) return std::nullopt;
        if ((word >> kKeyShift) == key + 1) return learned_in(word, generation) ? std::optional(unpack(word)) : std::nullopt;
    }
    return std::nullopt;
}

void publish(uint64_t key, uint64_t generation, Traits traits) noexcept {
    const uint64_t word = pack(key, generation, traits);
    for (size_t probe = 0; probe < kSlots; ++probe) {
        std::atomic<uint64_t>& slot = decisions[(key + probe) % kSlots];
        uint64_t seen = 0;
        if (slot.compare_exchange_strong(seen, word, std::memory_order_release, std::memory_order_acquire)) return;
        if ((seen >> kKeyShift) == key + 1) return;  // learned already (a stale one goes at the next change)
    }
}

Traits traits_by_statfs(const struct statfs& info) noexcept { return traits_of_type(static_cast<int64_t>(info.f_type)); }

}  // namespace

Traits traits_of_type(int64_t f_type) noexcept {
    switch (f_type) {
        case kXfs:
            return kLocalNowaitWrites;
        case kExt4: case kBtrfs: case kF2fs: case kBcachefs: case kJfs: case kReiserfs:
        case kExfat: case kMsdos: case kZfs: case kErofs: case kSquashfs: case kOverlay:
        case kTmpfs: case kRamfs: case kHugetlbfs: case kCgroup2: case kDebugfs: case kDevpts:
            return kLocal;
        case kProc: case kSysfs:
            return kPseudo;
        case kFuse: case kNfs: case kCeph: case kAfs:
            return kRemoteCached;
        default:
            return kMayWait;  // SMB/CIFS, 9p, cluster file systems, anything new
    }
}

std::optional<Traits> Rule::known(dev_t device) noexcept {
    const std::optional<uint64_t> key = key_of(device);
    if (!key) return std::nullopt;
    const std::optional<Traits> traits = find(*key);
    if (!traits) return std::nullopt;
    return as_told(*traits);
}

Traits Rule::learn(int fd, dev_t device) noexcept {
    if (std::optional<Traits> traits = known(device)) return *traits;
    const bool keep = mounts_watched();
    const uint64_t generation = mount_generation.load(std::memory_order_acquire);  // before asking
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return kMayWait;  // not kept: asked again next time
    const Traits traits = traits_by_statfs(info);
    if (const std::optional<uint64_t> key = key_of(device); key && keep) publish(*key, generation, traits);
    return as_told(traits);
}

void Rule::learn_root() noexcept {
    const uint64_t generation = mount_generation.load(std::memory_order_acquire);
    const uint64_t word = root_decision.load(std::memory_order_acquire);
    if (word != 0 && learned_in(word, generation)) return;
    if (!mounts_watched()) return;
    struct stat status {};
    struct statfs info {};
    if (::stat("/", &status) != 0 || ::statfs("/", &info) != 0) return;
    const std::optional<uint64_t> key = key_of(status.st_dev);
    if (!key) return;
    const Traits traits = traits_by_statfs(info);
    publish(*key, generation, traits);
    root_decision.store(pack(*key, generation, traits), std::memory_order_release);
}

bool Rule::walk_starts_in_memory(const char* path) noexcept {
    if (all_waiting.load(std::memory_order_relaxed)) return false;
    if (path[0] == '/') {
        const uint64_t word = root_decision.load(std::memory_order_acquire);
        return word != 0 && learned_in(word, mount_generation.load(std::memory_order_acquire)) &&
               unpack(word).answers_from_memory;
    }
    // The working directory can change at any time: asked each time, from
    // the kernel's cached attributes (no call reaches its file system).
    struct statx cwd {};
    if (::statx(AT_FDCWD, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &cwd) != 0) return false;
    const std::optional<Traits> traits = known(makedev(cwd.stx_dev_major, cwd.stx_dev_minor));
    return traits && traits->answers_from_memory;
}

void Rule::treat_all_as_waiting(bool on) noexcept { all_waiting.store(on, std::memory_order_relaxed); }

}  // namespace quorvex::fs
