// Config: the process-wide settings record, validated as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace quorvex {

/// One complete set of settings. Copied in and out of the store whole.
struct ConfigValues {
    uint32_t io_worker_count = 0;  // 0: automatic
    uint64_t buffer_pool_max = 512;
    uint64_t buffer_size = 65536;
    uint32_t close_timeout_ms = 4000;
    uint64_t handle_pool_max_per_key = 64;
    uint64_t handle_pool_max_total = 2048;
    uint32_t iocp_batch_size = 64;
    uint32_t io_uring_queue_depth = 256;
    bool io_uring_sqpoll = false;
    bool adaptive_batch = true;
    uint32_t adaptive_target_latency_us = 1000;
    uint32_t inline_budget = 128;  // operations completed inline per loop turn; 0: no limit
    uint32_t inline_budget_us = 500;  // time slice of inline work per loop turn; 0: no limit

    bool operator==(const ConfigValues&) const = default;
};

/// The whole-record rules; true when `values` may be published.
bool is_valid(const ConfigValues& values) noexcept;

/// The store. Readers copy what they need when they are created; a change
/// reaches only objects made afterwards (the buffer pool limit excepted,
/// which the module pushes at once).
class Config {
public:
    static Config& instance();

    ConfigValues snapshot() const;
    /// Publishes `values`, or throws std::invalid_argument("Invalid
    /// configuration") and leaves the record unchanged.
    void update(const ConfigValues& values);

    uint32_t io_worker_count() const { return read(&ConfigValues::io_worker_count); }
    uint64_t buffer_pool_max() const { return read(&ConfigValues::buffer_pool_max); }
    uint64_t buffer_size() const { return read(&ConfigValues::buffer_size); }
    uint32_t close_timeout_ms() const { return read(&ConfigValues::close_timeout_ms); }
    uint32_t iocp_batch_size() const { return read(&ConfigValues::iocp_batch_size); }
    uint32_t io_uring_queue_depth() const { return read(&ConfigValues::io_uring_queue_depth); }
    bool io_uring_sqpoll() const { return read(&ConfigValues::io_uring_sqpoll); }
    bool adaptive_batch() const { return read(&ConfigValues::adaptive_batch); }
    uint32_t adaptive_target_latency_us() const { return read(&ConfigValues::adaptive_target_latency_us); }
    /// Read at every loop turn that spends inline work: one relaxed load, no lock.
    uint32_t inline_budget() const noexcept { return inline_budget_.load(std::memory_order_relaxed); }
    /// Read once per loop turn that spends inline work, as inline_budget.
    uint32_t inline_budget_us() const noexcept { return inline_budget_us_.load(std::memory_order_relaxed); }

private:
    template <typename T>
    T read(T ConfigValues::*field) const {
        std::shared_lock lock(mutex_);
        return values_.*field;
    }

    mutable std::shared_mutex mutex_;  // guards values_; never held across a call out
    ConfigValues values_;              // guarded by mutex_
    std::atomic<uint32_t> inline_budget_{ConfigValues{}.inline_budget};  // values_.inline_budget, mirrored
    std::atomic<uint32_t> inline_budget_us_{ConfigValues{}.inline_budget_us};  // values_.inline_budget_us, mirrored
};

/// The largest inline_budget configure accepts.
inline constexpr uint32_t kMaxInlineBudget = 65536;
/// The longest inline_budget_us configure accepts: 100 ms.
inline constexpr uint32_t kMaxInlineBudgetMicros = 100000;

/// Worker threads to ask of the pool for `io_worker_count`: the count itself,
/// or for 0 twice the hardware concurrency (0 reported counts as 1), capped at 16.
uint32_t effective_worker_count(uint32_t io_worker_count, unsigned hardware_concurrency) noexcept;
/// The same from the live configuration and this machine.
uint32_t effective_worker_count();

/// Worker count asked for by set_worker_count (0: none); kept equal to
/// io_worker_count by configure and reset to 0 by reset_config. When not 0 it
/// sizes the worker pool at its next start.
extern std::atomic<uint32_t> requested_worker_count;

/// The count the worker pool uses at its next start.
uint32_t worker_count_for_start();

}  // namespace quorvex
