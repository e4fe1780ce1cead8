// Page-cache residency: whether a file range is in memory, asked without reading it.
#include "platform/page_cache.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quorvex::sys {
namespace {

#if defined(__linux__)
// Older C libraries' headers lack it; the number is the same on every
// architecture (it came after the tables were unified).
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

struct CachestatRange {
    uint64_t off;
    uint64_t len;
};

struct Cachestat {
    uint64_t nr_cache;
    uint64_t nr_dirty;
    uint64_t nr_writeback;
    uint64_t nr_evicted;
    uint64_t nr_recently_evicted;
};

// Set once the kernel has said it has no cachestat; relaxed: a stale false
// only costs one more refused call.
std::atomic<bool> no_cachestat{false};

uint64_t page_size() noexcept {
    static const auto size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}
#endif

}  // namespace

Residency range_residency(int fd, uint64_t offset, uint64_t length) noexcept {
#if defined(__linux__)
    if (length == 0 || no_cachestat.load(std::memory_order_relaxed)) return Residency::unknown;
    CachestatRange range{offset, length};
    Cachestat stat{};
    if (::syscall(__NR_cachestat, fd, &range, &stat, 0) != 0) {
        if (errno == ENOSYS) no_cachestat.store(true, std::memory_order_relaxed);
        return Residency::unknown;  // EOPNOTSUPP (hugetlbfs), EBADF...
    }
    const uint64_t page = page_size();
    const uint64_t pages = (offset + length - 1) / page - offset / page + 1;
    return stat.nr_cache >= pages ? Residency::cached : Residency::missing;
#else
    (void)fd, (void)offset, (void)length;
    return Residency::unknown;
#endif
}

}  // namespace quorvex::sys
