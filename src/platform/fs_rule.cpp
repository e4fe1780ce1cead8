// The per-file-system decision: the type table and the per-device cache.
#include "platform/fs_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <array>
#include <atomic>
#include <cerrno>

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

// A decision packed in one word: 0 for an empty slot, else the device key
// plus one above the trait bits, so that one load reads both.
constexpr unsigned kTraitBits = 3;

uint64_t pack(uint64_t key, Traits traits) noexcept {
    const uint64_t bits = (traits.answers_from_memory ? 1U : 0U) | (traits.cached_attributes ? 2U : 0U) |
                          (traits.size_meaningless ? 4U : 0U);
    return ((key + 1) << kTraitBits) | bits;
}

Traits unpack(uint64_t word) noexcept { return Traits{(word & 1U) != 0, (word & 2U) != 0, (word & 4U) != 0}; }

// The kernel's device numbers have 12 bits of major and 20 of minor: the key
// fits in 32 bits, and the word in 64 with room to spare. None: not cacheable.
std::optional<uint64_t> key_of(dev_t device) noexcept {
    const uint64_t major_part = major(device);
    const uint64_t minor_part = minor(device);
    if (major_part >= (1U << 12) || minor_part >= (1U << 20)) return std::nullopt;
    return (major_part << 20) | minor_part;
}

// Open addressing over a fixed table: a slot once filled never changes, so
// a reader needs no lock. A process sees a handful of file systems; a full
// table only means that later devices are asked again (off the loop).
constexpr size_t kSlots = 64;
std::array<std::atomic<uint64_t>, kSlots> decisions{};
std::atomic<uint64_t> root_decision{0};  // the root directory's word, 0 until learned
std::atomic<bool> all_waiting{false};

Traits as_told(Traits traits) noexcept {
    if (all_waiting.load(std::memory_order_relaxed)) traits.answers_from_memory = false;
    return traits;
}

std::optional<Traits> find(uint64_t key) noexcept {
    for (size_t probe = 0; probe < kSlots; ++probe) {
        // Acquire: pairs with publish's release (the slot is whole once seen).
        const uint64_t word = decisions[(key + probe) % kSlots].load(std::memory_order_acquire);
        if (word == 0) return std::nullopt;
        if ((word >> kTraitBits) == key + 1) return unpack(word);
    }
    return std::nullopt;
}

void publish(uint64_t key, Traits traits) noexcept {
    const uint64_t word = pack(key, traits);
    for (size_t probe = 0; probe < kSlots; ++probe) {
        std::atomic<uint64_t>& slot = decisions[(key + probe) % kSlots];
        uint64_t seen = 0;
        if (slot.compare_exchange_strong(seen, word, std::memory_order_release, std::memory_order_acquire)) return;
        if ((seen >> kTraitBits) == key + 1) return;  // another thread learned it first
    }
}

Traits traits_by_statfs(const struct statfs& info) noexcept { return traits_of_type(static_cast<int64_t>(info.f_type)); }

}  // namespace

Traits traits_of_type(int64_t f_type) noexcept {
    switch (f_type) {
        case kExt4: case kXfs: case kBtrfs: case kF2fs: case kBcachefs: case kJfs: case kReiserfs:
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
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return kMayWait;  // not cached: asked again next time
    const Traits traits = traits_by_statfs(info);
    if (const std::optional<uint64_t> key = key_of(device)) publish(*key, traits);
    return as_told(traits);
}

void Rule::learn_root() noexcept {
    if (root_decision.load(std::memory_order_acquire) != 0) return;
    struct stat status {};
    struct statfs info {};
    if (::stat("/", &status) != 0 || ::statfs("/", &info) != 0) return;
    const std::optional<uint64_t> key = key_of(status.st_dev);
    if (!key) return;
    const Traits traits = traits_by_statfs(info);
    publish(*key, traits);
    root_decision.store(pack(*key, traits), std::memory_order_release);
}

bool Rule::walk_starts_in_memory(const char* path) noexcept {
    if (all_waiting.load(std::memory_order_relaxed)) return false;
    if (path[0] == '/') {
        const uint64_t word = root_decision.load(std::memory_order_acquire);
        return word != 0 && unpack(word).answers_from_memory;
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
