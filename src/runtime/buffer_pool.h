// Buffer pools: per-thread caches of 8 in front of one process-wide pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvex {

/// One pooled data area: a malloc'd block whose capacity is 4096 or a larger
/// power of two. Freed when the owning pointer goes.
struct Buffer {
    struct FreeBlock {
        void operator()(void* p) const noexcept;
    };
    std::unique_ptr<void, FreeBlock> data;
    uint64_t capacity = 0;
};
using BufferPtr = std::unique_ptr<Buffer>;

/// Capacity given to a new buffer for a request of `size` bytes. Sizes above
/// 2^63 have no power of two to round to; they get UINT64_MAX, which no
/// allocation satisfies.
uint64_t buffer_capacity_for(uint64_t size) noexcept;

/// Free buffers grouped by exact capacity, bounded by a limit.
class BufferPool {
public:
    explicit BufferPool(uint64_t max_buffers) : max_buffers_(max_buffers) {}

    /// The process-wide pool; its limit is Config buffer_pool_max at creation.
    static BufferPool& instance();
    /// In a child after fork: the process-wide pool becomes a fresh, empty one
    /// in the same place, so the threads' caches reach it. The parent's lock
    /// may have been copied while taken; its buffers are left alone.
    static void renew_after_fork();

    /// Takes the newest buffer of the one bucket whose capacity is the
    /// smallest at least `size`, or allocates one of buffer_capacity_for(size)
    /// (std::bad_alloc when malloc fails).
    BufferPtr take(uint64_t size);
    /// Keeps `buffer` unless the pool holds `limit()` buffers already; then
    /// frees it. Null is ignored. Never throws: it runs on release paths.
    void give(BufferPtr buffer) noexcept;
    void clear();
    void set_limit(uint64_t max_buffers) noexcept { max_buffers_.store(max_buffers); }
    uint64_t limit() const noexcept { return max_buffers_.load(); }
    uint64_t count() const;

private:
    mutable std::mutex mutex_;                          // guards buckets_ and count_
    std::map<uint64_t, std::vector<BufferPtr>> buckets_;  // guarded by mutex_
    uint64_t count_ = 0;                                // guarded by mutex_
    std::atomic<uint64_t> max_buffers_;                 // lock-free: set_limit stores it without mutex_
};

/// A thread's private cache of at most 8 buffers, backed by a pool.
/// Not thread-safe: one per thread.
class BufferCache {
public:
    static constexpr size_t kCapacity = 8;
    explicit BufferCache(BufferPool& pool);

    /// First fit from the oldest entry, else from the pool.
    BufferPtr take(uint64_t size);
    /// Kept while fewer than 8 are cached, else handed to the pool. Null is ignored.
    void give(BufferPtr buffer) noexcept;
    size_t size() const noexcept { return buffers_.size(); }

private:
    BufferPool& pool_;
    std::vector<BufferPtr> buffers_;  // oldest first; room for kCapacity reserved up front
};

/// The calling thread's cache over the process-wide pool (freed at thread exit).
BufferPtr take_buffer(uint64_t size);
void give_buffer(BufferPtr buffer) noexcept;

}  // namespace quorvex
