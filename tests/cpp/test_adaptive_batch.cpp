// Adaptive batch sizing: the median, the limit it gives, and the sampling ring.
#include "runtime/adaptive_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvex {
namespace {

// These tests check how gaps between posts become a batch limit, first through the two free
// functions on plain tables and then through AdaptiveBatchSizer. PostClock hands the sizer
// invented timestamps, so nothing sleeps and each gap is exact. The sizer turns each timestamp
// into a sample in its ring, and on the sixteenth post, and again on the thirty-second, the median
// of the held samples sets a new limit. The number and order of posts therefore matter as much as
// their gaps.
constexpr uint64_t kDefaultMax = 64;
constexpr uint32_t kDefaultTarget = 1000;

/// Feeds posts to a sizer on a made-up steady clock.
class PostClock {
public:
    explicit PostClock(AdaptiveBatchSizer& sizer) : sizer_(sizer) {}
    // Takes an absolute time and accepts one earlier than the last, which the clock-behind steps
    // rely on.
    void post_at_ns(int64_t now_ns) {
        now_ns_ = now_ns;
        sizer_.on_post(now_ns_);
    }
    void post_after_us(int64_t gap_us) { post_at_ns(now_ns_ + gap_us * 1000); }
    void posts_after_us(int count, int64_t gap_us) {
        for (int i = 0; i < count; ++i) post_after_us(gap_us);
    }

private:
    AdaptiveBatchSizer& sizer_;
    // Only differences between posts count, and the first post has no predecessor, so this
    // starting point never shows in a sample.
    int64_t now_ns_ = 5'000'000'000;
};

TEST(MedianGap, TakesTheMiddleOrTheFlooredMeanOfTheTwoMiddles) {
    struct Case {
        std::vector<uint64_t> gaps;
        uint64_t median;
    };
    // Both orders of the same gaps appear because callers need not sort. An even count averages
    // and floors: {4, 4, 9, 9} gives (4 + 9) / 2 = 6.
    const std::vector<Case> cases = {
        {{7}, 7},        {{3, 1, 2}, 2},      {{1, 2, 3, 10}, 2}, {{10, 3, 2, 1}, 2},
        {{1, 2}, 1},     {{4, 4, 9, 9}, 6},   {{0, 0, 0, 0}, 0},  {{1'000'000, 1}, 500'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(median_gap_us(c.gaps), c.median) << testing::PrintToString(c.gaps);
    }
}

// Against a full sort, over every length the ring can have.
TEST(MedianGap, AgreesWithSortingAtEveryRingLength) {
    // A fixed seed makes a failing length fail again with the same gaps.
    uint64_t state = 0x2545f4914f6cdd1d;
    auto next_gap = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The low bits of such a generator repeat quickly, so the upper 31 are used. Gaps fall in
        // 0 to 1999.
        return (state >> 33) % 2000;
    };
    for (size_t n = 1; n <= AdaptiveBatchSizer::kRingSize; ++n) {
        std::vector<uint64_t> gaps(n);
        std::generate(gaps.begin(), gaps.end(), next_gap);
        std::vector<uint64_t> sorted = gaps;
        std::sort(sorted.begin(), sorted.end());
        // With n = 5 this is index 2; with n = 4 it is the floored mean of indexes 1 and 2.
        const uint64_t expected = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        ASSERT_EQ(median_gap_us(gaps), expected) << "n " << n << ": " << testing::PrintToString(gaps);
    }
}

TEST(BatchLimit, IsTargetOverMedianRoundedAndClamped) {
    struct Case {
        uint64_t median;
        uint32_t target;
        uint64_t max_batch;
        uint64_t limit;
    };
    // Rounding is to nearest: 1000 / 400 = 2.5 gives 3, while 1000 / 667 = 1.499 gives 1. A
    // quotient that rounds to 0, as 1000 / 3000 does, is raised to 1. A zero median gives the
    // target itself, still capped by the maximum: 10 stays 10, but 1000 becomes 64.
    const Case cases[] = {
        {0, kDefaultTarget, kDefaultMax, 64},    {10, kDefaultTarget, kDefaultMax, 64},
        {100, kDefaultTarget, kDefaultMax, 10},  {400, kDefaultTarget, kDefaultMax, 3},
        {1000, kDefaultTarget, kDefaultMax, 1},  {3000, kDefaultTarget, kDefaultMax, 1},
        {2000, kDefaultTarget, kDefaultMax, 1},  {667, kDefaultTarget, kDefaultMax, 1},
        {2, 3, kDefaultMax, 2},                  {1, 1, kDefaultMax, 1},
        {0, 10, kDefaultMax, 10},
        {20, 10000, 256, 256},                   {80, 10000, 256, 125},
        {1, 4'294'967'295u, UINT64_MAX, 4'294'967'295u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batch_limit_for(c.median, c.target, c.max_batch), c.limit)
            << "median " << c.median << ", target " << c.target << ", max " << c.max_batch;
    }
}

TEST(AdaptiveBatchSizer, RecordsGapsInMicrosecondsCappedAtOneSecond) {
    AdaptiveBatchSizer sizer(kDefaultMax, true, kDefaultTarget);
    PostClock clock(sizer);
    EXPECT_EQ(sizer.last_sample(), 0u);
    // The next step expects 250 us measured from here, so a timestamp of zero must count as a real
    // earlier post.
    clock.post_at_ns(0);
    EXPECT_EQ(sizer.last_sample(), AdaptiveBatchSizer::kFirstSampleUs) << "first post";

    struct Step {
        const char* name;
        int64_t gap_ns;
        uint64_t sample;
    };
    // Each gap is relative to the step before, so the order matters. A clock that runs backwards
    // yields the one-second cap, neither zero nor a wrapped number.
    const Step steps[] = {
        {"250 us", 250'000, 250},
        {"truncated to whole us", 1'999, 1},
        {"under one us", 999, 0},
        {"exactly one second", 1'000'000'000, 1'000'000},
        {"over one second", 7'000'000'000, 1'000'000},
        {"clock behind by 1 ns", -1, 1'000'000},
        {"clock behind by 1 s", -1'000'000'000, 1'000'000},
    };
    int64_t now = 0;
    for (const Step& step : steps) {
        now += step.gap_ns;
        clock.post_at_ns(now);
        EXPECT_EQ(sizer.last_sample(), step.sample) << step.name;
    }
}

TEST(AdaptiveBatchSizer, LimitFollowsTheMedianGapEverySixteenthPost) {
    struct Case {
        const char* name;
        bool adaptive;
        uint32_t target;
        uint64_t max_batch;
        int64_t gap_us;
        uint64_t limit_after_16;
    };
    // The first sample is 1000 whatever the gap, but the other fifteen outvote it, so the median
    // at post 16 is the gap itself. For 20 us that makes 10000 / 20 = 500, cut to 256.
    const Case cases[] = {
        {"100 us gaps", true, kDefaultTarget, kDefaultMax, 100, 10},
        {"5 ms gaps", true, kDefaultTarget, kDefaultMax, 5000, 1},
        {"20 us gaps, large target", true, 10000, 256, 20, 256},
        {"not adaptive", false, kDefaultTarget, kDefaultMax, 100, kDefaultMax},
    };
    for (const Case& c : cases) {
        AdaptiveBatchSizer sizer(c.max_batch, c.adaptive, c.target);
        PostClock clock(sizer);
        // Until the sixteenth post the limit stays at the maximum.
        for (int post = 1; post <= 15; ++post) {
            clock.post_after_us(c.gap_us);
            ASSERT_EQ(sizer.limit(), c.max_batch) << c.name << ", post " << post;
        }
        clock.post_after_us(c.gap_us);
        EXPECT_EQ(sizer.limit(), c.limit_after_16) << c.name;
        EXPECT_EQ(sizer.sample_count(), 16u) << c.name << ": sampling does not depend on adaptive";
        if (!c.adaptive) {
            EXPECT_EQ(sizer.adaptive_limit(), c.max_batch) << c.name;
        }
    }
}

// Samples after 16 posts of 100 us: 1000 and fifteen 100s (limit 10). Sixteen
// 5 ms gaps then move the median to (1000 + 5000) / 2, but only at post 32.
TEST(AdaptiveBatchSizer, NewGapsCountOnlyAtTheNextRecomputation) {
    AdaptiveBatchSizer sizer(kDefaultMax, true, kDefaultTarget);
    PostClock clock(sizer);
    clock.posts_after_us(16, 100);
    ASSERT_EQ(sizer.limit(), 10u);
    // At post 31 the median would already be 1000 and the limit 1, so a sizer that recomputed
    // early would fail the next check.
    clock.posts_after_us(15, 5000);
    EXPECT_EQ(sizer.limit(), 10u);
    clock.post_after_us(5000);
    EXPECT_EQ(sizer.limit(), 1u);
}

TEST(AdaptiveBatchSizer, RingKeepsTheLatest128Gaps) {
    AdaptiveBatchSizer sizer(kDefaultMax, true, kDefaultTarget);
    PostClock clock(sizer);
    // Takes the first-sample slot, so the 128 gaps that follow make 129 posts and overwrite
    // exactly that one entry.
    clock.post_after_us(0);
    for (int64_t gap = 1; gap <= 128; ++gap) clock.post_after_us(gap);

    EXPECT_EQ(sizer.sample_count(), AdaptiveBatchSizer::kRingSize);
    // Sorted before comparing, so the check does not depend on where the ring wrapped.
    std::vector<uint64_t> held(sizer.samples().begin(), sizer.samples().end());
    std::sort(held.begin(), held.end());
    std::vector<uint64_t> latest(128);
    for (size_t i = 0; i < latest.size(); ++i) latest[i] = i + 1;
    EXPECT_EQ(held, latest) << "the first sample (1000) should be overwritten";
    EXPECT_EQ(sizer.last_sample(), 128u);
}

}  // namespace
}  // namespace quorvex
