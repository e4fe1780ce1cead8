// Adaptive batch sizing: a ring of post-to-post gaps and the limit it implies.
#include "runtime/adaptive_batch.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorvex {

uint64_t median_gap_us(std::span<const uint64_t> gaps) noexcept {
    std::array<uint64_t, AdaptiveBatchSizer::kRingSize> scratch;
    const size_t n = std::min(gaps.size(), scratch.size());
    if (n == 0) return 0;
    std::copy_n(gaps.begin(), n, scratch.begin());
    const auto first = scratch.begin();
    const auto upper = first + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(first, upper, first + static_cast<std::ptrdiff_t>(n));
    if (n % 2 == 1) return *upper;
    // nth_element leaves every element before `upper` no greater than it, so
    // the lower middle value is the largest of those.
    const uint64_t lower = *std::max_element(first, upper);
    return std::midpoint(lower, *upper);  // rounds towards `lower`, i.e. down
}

uint64_t batch_limit_for(uint64_t median_us, uint32_t target_latency_us, uint64_t max_batch) noexcept {
    const uint64_t median = std::max<uint64_t>(median_us, 1);
    // The quotient is at most 2^32, so it always fits the rounding's result.
    const double per_target = static_cast<double>(target_latency_us) / static_cast<double>(median);
    uint64_t limit = static_cast<uint64_t>(std::llround(per_target));
    if (limit == 0) limit = 1;
    if (limit > max_batch) limit = max_batch;
    return limit;
}

void AdaptiveBatchSizer::on_post(int64_t now_ns) noexcept {
    record_sample(now_ns);
    if (++posts_since_update_ == kRecomputePeriod) {
        posts_since_update_ = 0;
        recompute_limit();
    }
}

uint64_t AdaptiveBatchSizer::last_sample() const noexcept {
    if (sample_count_ == 0) return 0;
    return samples_[(sample_next_ + kRingSize - 1) % kRingSize];
}

void AdaptiveBatchSizer::record_sample(int64_t now_ns) noexcept {
    if (sample_count_ == 0) {
        samples_[0] = kFirstSampleUs;
        sample_next_ = 1;
        sample_count_ = 1;
    } else {
        // Unsigned on purpose: the clock is read before the owner's lock, so a
        // post that lost the race for it can be "earlier" than the last one;
        // its negative gap wraps to a huge value and is stored as the cap.
        const uint64_t gap_ns = static_cast<uint64_t>(now_ns) - static_cast<uint64_t>(last_post_time_);
        samples_[sample_next_] = std::min(gap_ns / 1000, kGapCapUs);
        sample_next_ = (sample_next_ + 1) % kRingSize;
        if (sample_count_ < kRingSize) ++sample_count_;
    }
    last_post_time_ = now_ns;
}

void AdaptiveBatchSizer::recompute_limit() noexcept {
    if (!adaptive_ || sample_count_ < kMinSamples) return;
    adaptive_limit_ = batch_limit_for(median_gap_us(samples()), target_latency_us_, max_batch_);
}

}  // namespace quorvex
