// Page-cache residency: whether a file range is in memory, asked without reading it.
#pragma once

#include <cstdint>

namespace quorvex::sys {

enum class Residency { cached, missing, unknown };

/// Whether every page of [offset, offset + length) of `fd` is in the page
/// cache, from cachestat(2) (Linux 6.5 and later): it counts the range's
/// pages without touching them, so unlike a preadv2(RWF_NOWAIT) that misses
/// it starts no readahead, and it copies nothing. unknown where the kernel
/// has no cachestat (remembered: later calls cost nothing) or the file
/// cannot say. A range past the end of the file counts as missing.
Residency range_residency(int fd, uint64_t offset, uint64_t length) noexcept;

}  // namespace quorvex::sys
