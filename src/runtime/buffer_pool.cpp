// Buffer pools: a lock-free per-thread cache in front of one locked pool.
#include "runtime/buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "config/config.h"
#include "base/no_destroy.h"

namespace quorvex {
namespace {

constexpr uint64_t kSmallestCapacity = 4096;
constexpr uint64_t kLargestPowerOfTwo = uint64_t{1} << 63;

/// A new buffer of exactly `capacity` bytes; std::bad_alloc when there is no memory.
BufferPtr allocate_buffer(uint64_t capacity) {
    auto buffer = std::make_unique<Buffer>();
    if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
        if (capacity > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
    }
    buffer->data.reset(std::malloc(static_cast<size_t>(capacity)));
    if (!buffer->data) throw std::bad_alloc();
    buffer->capacity = capacity;
    return buffer;
}

BufferCache& this_thread_cache() {
    thread_local BufferCache cache(BufferPool::instance());
    return cache;
}

}  // namespace

void Buffer::FreeBlock::operator()(void* p) const noexcept { std::free(p); }

uint64_t buffer_capacity_for(uint64_t size) noexcept {
    if (size <= kSmallestCapacity) return kSmallestCapacity;
    if (size > kLargestPowerOfTwo) return std::numeric_limits<uint64_t>::max();
    return std::bit_ceil(size);
}

namespace {

NoDestroy<BufferPool>& process_pool() {
    // Never destroyed: a worker still finishing a task during static
    // destruction may give a buffer back after the pool's destructor ran.
    static NoDestroy<BufferPool> pool(Config::instance().buffer_pool_max());
    return pool;
}

}  // namespace

BufferPool& BufferPool::instance() { return process_pool().get(); }

void BufferPool::renew_after_fork() {
    // The storage is reused without the old pool's destructor: a fresh
    // object of the same type in the same place, which every earlier
    // reference (each thread's cache) now names.
    BufferPool& pool = process_pool().get();
    const uint64_t limit = pool.limit();
    ::new (static_cast<void*>(&pool)) BufferPool(limit);
}

BufferPtr BufferPool::take(uint64_t size) {
    std::lock_guard lock(mutex_);
    // Only the tightest bucket is tried: handing out a much larger buffer
    // would pin memory the request does not need.
    auto bucket = buckets_.lower_bound(size);
    if (bucket != buckets_.end() && !bucket->second.empty()) {
        BufferPtr newest = std::move(bucket->second.back());
        bucket->second.pop_back();
        --count_;
        return newest;
    }
    return allocate_buffer(buffer_capacity_for(size));
}

void BufferPool::give(BufferPtr buffer) noexcept {
    if (!buffer) return;
    std::lock_guard lock(mutex_);
    if (count_ >= limit()) return;  // `buffer` frees itself
    try {
        buckets_[buffer->capacity].push_back(std::move(buffer));
        ++count_;
    } catch (const std::bad_alloc&) {
        // No room for the bookkeeping: freeing the buffer is the right answer anyway.
    }
}

void BufferPool::clear() {
    std::map<uint64_t, std::vector<BufferPtr>> doomed;
    {
        std::lock_guard lock(mutex_);
        doomed.swap(buckets_);
        count_ = 0;
    }
    // The blocks are freed here, without holding up takers and givers.
}

uint64_t BufferPool::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

BufferCache::BufferCache(BufferPool& pool) : pool_(pool) { buffers_.reserve(kCapacity); }

BufferPtr BufferCache::take(uint64_t size) {
    auto fit = std::ranges::find_if(buffers_, [size](const BufferPtr& b) { return b->capacity >= size; });
    if (fit == buffers_.end()) return pool_.take(size);
    BufferPtr buffer = std::move(*fit);
    buffers_.erase(fit);
    return buffer;
}

void BufferCache::give(BufferPtr buffer) noexcept {
    if (!buffer) return;
    if (buffers_.size() < kCapacity) {
        buffers_.push_back(std::move(buffer));  // within the reserved room: cannot throw
        return;
    }
    pool_.give(std::move(buffer));
}

BufferPtr take_buffer(uint64_t size) { return this_thread_cache().take(size); }

void give_buffer(BufferPtr buffer) noexcept {
    if (!buffer) return;
    try {
        this_thread_cache().give(std::move(buffer));
    } catch (...) {
        // This thread's first give could not set up its cache; `buffer`,
        // still ours, frees itself.
    }
}

}  // namespace quorvex
