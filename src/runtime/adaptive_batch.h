// Adaptive batch sizing: the batch limit follows the median gap between posts.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorvex {

/// Median of `gaps` as the batcher defines it: the element of rank n/2, or
/// for even n the mean (rounded down) of ranks n/2 - 1 and n/2. Requires a
/// non-empty span of at most 128 values; needs no allocation.
uint64_t median_gap_us(std::span<const uint64_t> gaps) noexcept;

/// target / median rounded half away from zero, clamped to [1, max_batch];
/// a median of 0 counts as 1.
uint64_t batch_limit_for(uint64_t median_us, uint32_t target_latency_us, uint64_t max_batch) noexcept;

/// The sampling ring and limit of one batcher. Not thread-safe: the owner
/// calls it under its own lock.
class AdaptiveBatchSizer {
public:
    static constexpr size_t kRingSize = 128;
    static constexpr uint64_t kFirstSampleUs = 1000;
    static constexpr uint64_t kGapCapUs = 1'000'000;
    static constexpr uint64_t kRecomputePeriod = 16;
    static constexpr uint64_t kMinSamples = 4;

    AdaptiveBatchSizer(uint64_t max_batch, bool adaptive, uint32_t target_latency_us) noexcept
        : max_batch_(max_batch), adaptive_(adaptive), target_latency_us_(target_latency_us),
          adaptive_limit_(max_batch) {}

    /// Records one post made at steady-clock time `now_ns` and, every 16th
    /// post, recomputes the adaptive limit.
    void on_post(int64_t now_ns) noexcept;

    /// The limit a batch is compared against.
    uint64_t limit() const noexcept { return adaptive_ ? adaptive_limit_ : max_batch_; }

    uint64_t adaptive_limit() const noexcept { return adaptive_limit_; }
    uint64_t sample_count() const noexcept { return sample_count_; }
    /// The sample written most recently (0 when none).
    uint64_t last_sample() const noexcept;
    std::span<const uint64_t> samples() const noexcept { return {samples_.data(), sample_count_}; }

private:
    void record_sample(int64_t now_ns) noexcept;
    void recompute_limit() noexcept;

    uint64_t max_batch_;
    bool adaptive_;
    uint32_t target_latency_us_;
    uint64_t adaptive_limit_;
    std::array<uint64_t, kRingSize> samples_{};
    uint64_t sample_next_ = 0;
    uint64_t sample_count_ = 0;
    uint64_t posts_since_update_ = 0;
    int64_t last_post_time_ = 0;
};

}  // namespace quorvex
