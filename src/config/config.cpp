// Config: the process-wide settings record, validated as a whole.
#include "config/config.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvex {

// Keeps one settings record that is checked and replaced as a whole, and derives the worker count.
// update validates, then writes the record and its two atomic mirrors under the exclusive lock;
// snapshot copies the record under the shared lock. worker_count_for_start prefers a nonzero
// requested_worker_count and otherwise computes from the record.
std::atomic<uint32_t> requested_worker_count{0};

// handle_pool_max_total has no check of its own: the per-key limit is at least 1 and may not
// exceed it, so it cannot be 0.
bool is_valid(const ConfigValues& v) noexcept {
    return v.io_worker_count <= 128 && v.buffer_pool_max != 0 && v.buffer_size != 0 &&
           v.close_timeout_ms >= 1 && v.close_timeout_ms <= 30000 &&
           v.handle_pool_max_per_key >= 1 && v.handle_pool_max_per_key <= v.handle_pool_max_total &&
           v.iocp_batch_size >= 1 && v.iocp_batch_size <= 256 && v.io_uring_queue_depth >= 1 &&
           v.io_uring_queue_depth <= 4096 && v.adaptive_target_latency_us >= 1 &&
           v.adaptive_target_latency_us <= 10000 && v.inline_budget <= kMaxInlineBudget &&
           v.inline_budget_us <= kMaxInlineBudgetMicros;
}

Config& Config::instance() {
    static Config config;
    return config;
}

ConfigValues Config::snapshot() const {
    std::shared_lock lock(mutex_);
    return values_;
}

void Config::update(const ConfigValues& values) {
    if (!is_valid(values)) throw std::invalid_argument("Invalid configuration");
    std::unique_lock lock(mutex_);
    values_ = values;
    // Stored before the lock is released, so concurrent updates cannot leave mirrors from one
    // record beside values of another.
    inline_budget_.store(values.inline_budget, std::memory_order_relaxed);
    inline_budget_us_.store(values.inline_budget_us, std::memory_order_relaxed);
}

uint32_t effective_worker_count(uint32_t io_worker_count, unsigned hardware_concurrency) noexcept {
    if (io_worker_count != 0) return io_worker_count;
    unsigned cores = std::max(hardware_concurrency, 1u);
    // 4 cores give 8 threads, 12 give 16, and an unknown count (0) gives 2.
    return std::min(2 * cores, 16u);
}

uint32_t effective_worker_count() {
    return effective_worker_count(Config::instance().io_worker_count(),
                                  std::thread::hardware_concurrency());
}

uint32_t worker_count_for_start() {
    uint32_t requested = requested_worker_count.load();
    return requested != 0 ? requested : effective_worker_count();
}

}  // namespace quorvex
