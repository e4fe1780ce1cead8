// Buffer pools: capacities, the one-bucket rule, limits, caches and the
// per-thread front end.
#include "runtime/buffer_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

namespace quorvex {
namespace {

constexpr uint64_t KiB = 1024;

/// A pool holding one buffer of each given capacity, given in this order.
void fill(BufferPool& pool, std::initializer_list<uint64_t> capacities) {
    // With a limit of 0 the source keeps nothing, so its buffers are newly allocated. The target's
    // own limit still applies: a buffer given beyond it is not kept.
    BufferPool source(0);
    for (uint64_t capacity : capacities) pool.give(source.take(capacity));
}

TEST(BufferPool, NewBufferCapacityFollowsTheRequest) {
    struct Case {
        uint64_t size, capacity;
    };
    // Capacities are powers of two with a floor of 4 KiB: 0 and 1 give 4096, 4096 stays as it is,
    // 4097 and 5000 give 8192, and 65537 gives 131072.
    const Case cases[] = {
        {0, 4 * KiB},       {1, 4 * KiB},        {4 * KiB, 4 * KiB},     {4 * KiB + 1, 8 * KiB},
        {5000, 8 * KiB},    {64 * KiB, 64 * KiB}, {64 * KiB + 1, 128 * KiB}, {1000 * KiB, 1024 * KiB},
    };
    BufferPool pool(16);
    for (const Case& c : cases) {
        EXPECT_EQ(buffer_capacity_for(c.size), c.capacity) << "size " << c.size;
        // The buffer is never given back, so the pool stays empty and every pass tests a new
        // allocation.
        BufferPtr buffer = pool.take(c.size);
        ASSERT_TRUE(buffer && buffer->data) << "size " << c.size;
        EXPECT_EQ(buffer->capacity, c.capacity) << "size " << c.size;
        std::memset(buffer->data.get(), 0xa5, buffer->capacity);  // the sanitizers check the block is that large
    }
    // 2^63 is the largest power of two that 64 bits can hold. One byte more cannot be rounded up
    // without overflow, so the answer becomes the maximum value, which no allocation can meet.
    EXPECT_EQ(buffer_capacity_for(uint64_t{1} << 63), uint64_t{1} << 63);
    EXPECT_EQ(buffer_capacity_for((uint64_t{1} << 63) + 1), std::numeric_limits<uint64_t>::max());
}

TEST(BufferPool, TakeReturnsTheNewestBufferOfTheTightestBucket) {
    BufferPool pool(16);
    BufferPool source(0);
    BufferPtr older = source.take(64 * KiB), newer = source.take(64 * KiB);
    const Buffer* newer_address = newer.get();
    pool.give(std::move(older));
    pool.give(std::move(newer));
    // Given last, the 8 KiB buffer is the newest in the pool but too small for 9000 bytes.
    // Newest-first therefore has to apply among the buffers that fit, not across the whole pool.
    fill(pool, {8 * KiB});

    // A new allocation for 9000 bytes would have 16 KiB, so getting the 64 KiB address back proves
    // reuse. The older 64 KiB buffer and the 8 KiB one remain.
    BufferPtr taken = pool.take(9000);
    EXPECT_EQ(taken.get(), newer_address);
    EXPECT_EQ(pool.count(), 2u);
}

// Once the 8192 bucket is empty, a 5000-byte request allocates rather than
// taking a 65536 buffer from the next bucket up.
TEST(BufferPool, TakeLooksAtOneBucketOnly) {
    BufferPool pool(16);
    fill(pool, {8 * KiB, 64 * KiB, 64 * KiB});
    // Held until the test ends, so the only 8 KiB buffer cannot return to its bucket.
    BufferPtr emptied_bucket = pool.take(8 * KiB);
    ASSERT_EQ(pool.count(), 2u);

    BufferPtr fresh = pool.take(5000);
    // Capacity 8 KiB and an unchanged count together show an allocation: both 64 KiB buffers would
    // have fitted and neither was taken.
    EXPECT_EQ(fresh->capacity, 8 * KiB);
    EXPECT_EQ(pool.count(), 2u);
}

TEST(BufferPool, GiveKeepsBuffersUpToTheLimit) {
    BufferPool pool(2);
    // The third buffer finds two already held and is refused.
    fill(pool, {4 * KiB, 8 * KiB, 4 * KiB});
    EXPECT_EQ(pool.count(), 2u);
    pool.give(nullptr);
    EXPECT_EQ(pool.count(), 2u);
}

TEST(BufferPool, LoweredLimitKeepsTheSurplusAndRefusesUntilBelowIt) {
    BufferPool pool(8);
    fill(pool, {4 * KiB, 4 * KiB, 4 * KiB, 4 * KiB});
    pool.set_limit(2);
    EXPECT_EQ(pool.limit(), 2u);
    EXPECT_EQ(pool.count(), 4u);

    // Three takes bring the count from 4 to 1, just below the new limit. The first give then makes
    // it 2, and the other two are refused.
    BufferPtr a = pool.take(1), b = pool.take(1), c = pool.take(1);
    ASSERT_EQ(pool.count(), 1u);
    pool.give(std::move(a));
    pool.give(std::move(b));
    EXPECT_EQ(pool.count(), 2u) << "the second give reached the limit";
    pool.give(std::move(c));
    EXPECT_EQ(pool.count(), 2u);
}

TEST(BufferPool, ClearEmptiesThePoolButNotCaches) {
    BufferPool pool(16);
    BufferCache cache(pool);
    fill(pool, {4 * KiB, 8 * KiB, 64 * KiB});
    // This moves the 8 KiB buffer out of the pool, so the pool holds two and the cache one when
    // clear runs.
    cache.give(pool.take(8 * KiB));
    ASSERT_EQ(pool.count(), 2u);

    pool.clear();
    EXPECT_EQ(pool.count(), 0u);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(pool.take(1)->capacity, 4 * KiB);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang announces its sanitizers through __has_feature, GCC through the __SANITIZE_ macros below.
// The feature test is nested because a compiler without __has_feature could not parse it in the
// same condition.
#define QUORVEX_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEX_SANITIZED_ALLOCATOR 1
#endif

#if !defined(QUORVEX_SANITIZED_ALLOCATOR)
// (The sanitizers' allocators report an impossible malloc instead of failing it.)
TEST(BufferPool, FailedAllocationThrowsAndLeavesThePoolAlone) {
    BufferPool pool(16);
    fill(pool, {4 * KiB});
    // The two sizes fail by different routes: 2^62 is a valid capacity that cannot be allocated,
    // while 2^63 + 1 has no power of two above it and asks for the maximum value.
    for (uint64_t size : {uint64_t{1} << 62, (uint64_t{1} << 63) + 1}) {
        EXPECT_THROW((void)pool.take(size), std::bad_alloc) << "size " << size;
        EXPECT_EQ(pool.count(), 1u) << "size " << size;
    }
}
#endif

TEST(BufferCache, TakeIsFirstFitFromTheOldestEntry) {
    struct Case {
        const char* name;
        std::vector<uint64_t> cached;  // oldest first
        uint64_t request;
        size_t expected_index;  // into `cached`
    };
    const std::vector<Case> cases = {
        {"small then large", {4 * KiB, 64 * KiB}, 5000, 1},
        {"oldest fit wins over a tighter one", {64 * KiB, 8 * KiB}, 5000, 0},
        {"exact fit", {4 * KiB, 8 * KiB, 16 * KiB}, 8 * KiB, 1},
    };
    for (const Case& c : cases) {
        BufferPool pool(16);
        BufferCache cache(pool);
        std::vector<const Buffer*> addresses;
        for (uint64_t capacity : c.cached) {
            BufferPtr buffer = pool.take(capacity);
            // Kept only for comparison, as ownership moves to the cache on the next line.
            addresses.push_back(buffer.get());
            cache.give(std::move(buffer));
        }
        BufferPtr taken = cache.take(c.request);
        EXPECT_EQ(taken.get(), addresses[c.expected_index]) << c.name;
        EXPECT_EQ(cache.size(), c.cached.size() - 1) << c.name;
        for (size_t i = 0; i < c.cached.size(); ++i) {
            if (i == c.expected_index) continue;
            // One byte fits any buffer, so first fit hands out the oldest one left. Skipping the
            // index already taken, the addresses must come back in their original order.
            BufferPtr rest = cache.take(1);
            EXPECT_EQ(rest.get(), addresses[i]) << c.name << ": the others keep their order";
        }
    }
}

TEST(BufferCache, FallsBackToThePoolBothWays) {
    BufferPool pool(16);
    BufferCache cache(pool);
    // The pool is empty for all nine takes, so each allocates. Eight buffers fill the cache and
    // the ninth spills into the pool.
    for (int i = 0; i < 9; ++i) cache.give(pool.take(4 * KiB));
    EXPECT_EQ(cache.size(), BufferCache::kCapacity);
    EXPECT_EQ(pool.count(), 1u);
    cache.give(nullptr);
    EXPECT_EQ(cache.size(), BufferCache::kCapacity);

    fill(pool, {64 * KiB});
    // The cache holds only 4 KiB buffers, so the request goes on to the pool and gets its 64 KiB
    // buffer. The spilled 4 KiB one stays there, hence a count of 1.
    BufferPtr large = cache.take(10 * KiB);
    EXPECT_EQ(large->capacity, 64 * KiB);
    EXPECT_EQ(pool.count(), 1u);
    EXPECT_EQ(cache.size(), BufferCache::kCapacity);
}

/// Runs `body` on a thread of its own, so with an empty buffer cache.
template <typename F>
void on_fresh_thread(F body) {
    // Joining at once keeps whatever the body captured by reference alive, and lets the caller
    // read the shared pool without a race.
    std::jthread(std::move(body)).join();
}

// The shared pool is one per process, so these tests empty it and fix its limit at 16 first, then
// restore the limit for whatever runs later.
class ThreadBuffers : public testing::Test {
protected:
    void SetUp() override {
        shared_.clear();
        saved_limit_ = shared_.limit();
        shared_.set_limit(16);
    }
    void TearDown() override {
        shared_.set_limit(saved_limit_);
        shared_.clear();
    }
    BufferPool& shared_ = BufferPool::instance();
    uint64_t saved_limit_ = 0;
};

TEST_F(ThreadBuffers, ThreadReusesWhatItGaveBackWithoutThePool) {
    on_fresh_thread([&] {
        BufferPtr first = take_buffer(100);
        const Buffer* address = first.get();
        give_buffer(std::move(first));
        // The 100-byte request got a 4 KiB buffer, so the same one can serve a full 4 KiB request.
        BufferPtr again = take_buffer(4 * KiB);
        EXPECT_EQ(again.get(), address);
        give_buffer(std::move(again));
    });
    // The thread has ended by now, and the buffer left in its cache did not move to the shared
    // pool.
    EXPECT_EQ(shared_.count(), 0u);
}

TEST_F(ThreadBuffers, NinthGiveOnOneThreadReachesTheSharedPool) {
    // Buffers from a separate source never lower the shared count, so the final 1 can only be the
    // ninth give.
    BufferPool source(0);
    on_fresh_thread([&] {
        for (int i = 0; i < 9; ++i) give_buffer(source.take(4 * KiB));
        give_buffer(nullptr);
    });
    EXPECT_EQ(shared_.count(), 1u);
}

TEST_F(ThreadBuffers, CacheOfAnotherThreadIsNotTouchedByClear) {
    // Declared before the thread, so they outlive it: the jthread joins first when the scope ends.
    // They force the order give, clear, take.
    std::binary_semaphore given{0}, cleared{0};
    std::jthread holder([&] {
        const Buffer* address = nullptr;
        {
            BufferPtr buffer = take_buffer(1);
            address = buffer.get();
            give_buffer(std::move(buffer));
        }
        given.release();
        cleared.acquire();
        EXPECT_EQ(take_buffer(1).get(), address);
    });
    given.acquire();
    shared_.clear();
    cleared.release();
}

// Many threads trading buffers through one small shared pool: for the race detector.
TEST(BufferPool, ConcurrentTradersKeepItWithinItsLimit) {
    constexpr int kThreads = 4, kRounds = 2000;
    BufferPool pool(6);
    {
        // The inner scope joins all traders before the count is read.
        std::vector<std::jthread> traders;
        for (int t = 0; t < kThreads; ++t) {
            traders.emplace_back([&pool, t] {
                BufferCache cache(pool);
                std::vector<BufferPtr> held;
                for (int round = 0; round < kRounds; ++round) {
                    // The exponent runs from 12 to 16, so sizes go from 4 KiB to 64 KiB. For t =
                    // 0, round 1 gives 7 % 5 = 2, which is 16 KiB.
                    const uint64_t size = uint64_t{1} << (12 + (round * 7 + t) % 5);
                    held.push_back(cache.take(size));
                    if (held.size() > 10) {
                        for (BufferPtr& b : held) cache.give(std::move(b));  // eight stay, the rest spill
                        held.clear();
                    }
                }
            });
        }
    }
    EXPECT_LE(pool.count(), 6u);
}

// A child after fork gets an empty pool in the same place, so every thread's
// cache, which holds a reference to it, reaches the fresh one.
TEST(BufferPoolDeathTest, RenewedAfterForkInPlace) {
    // This style runs the binary afresh for the death test instead of continuing in a bare fork,
    // so threads from earlier tests cannot matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a process of its own, so the lowered limit does not reach other tests.
    // Exit code 1 comes from the forked child's checks, 2 from its parent's.
    EXPECT_EXIT(
        {
            BufferPool& pool = BufferPool::instance();
            pool.set_limit(3);
            pool.give(pool.take(4096));
            const pid_t child = ::fork();
            if (child == 0) {
                BufferPool::renew_after_fork();
                // The contents are dropped, but the address and the limit of 3 survive. The take
                // and give after it show that the renewed pool works.
                const bool fresh = &BufferPool::instance() == &pool && pool.count() == 0 && pool.limit() == 3;
                pool.give(pool.take(4096));
                std::_Exit(fresh && pool.count() == 1 ? 0 : 1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            std::_Exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 && pool.count() == 1 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvex
