// Config: whole-record validation, publication and the worker count rules.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "config/config.h"

namespace quorvex {
namespace {

TEST(Config, WholeRecordRules) {
    struct Case {
        const char* name;
        std::function<void(ConfigValues&)> change;
        bool valid;
    };
    // The cases sit on both sides of a bound where they can, such as 128 and 129 workers. The
    // per-key case sets no total, so it leans on the default total being below 4096.
    const Case cases[] = {
        {"defaults", [](ConfigValues&) {}, true},
        {"128 workers", [](ConfigValues& v) { v.io_worker_count = 128; }, true},
        {"129 workers", [](ConfigValues& v) { v.io_worker_count = 129; }, false},
        {"no buffers", [](ConfigValues& v) { v.buffer_pool_max = 0; }, false},
        {"zero buffer size", [](ConfigValues& v) { v.buffer_size = 0; }, false},
        {"timeout 0", [](ConfigValues& v) { v.close_timeout_ms = 0; }, false},
        {"timeout 30000", [](ConfigValues& v) { v.close_timeout_ms = 30000; }, true},
        {"timeout 30001", [](ConfigValues& v) { v.close_timeout_ms = 30001; }, false},
        {"per key above total", [](ConfigValues& v) { v.handle_pool_max_per_key = 4096; }, false},
        {"per key 0", [](ConfigValues& v) { v.handle_pool_max_per_key = 0; }, false},
        {"total 0", [](ConfigValues& v) { v.handle_pool_max_total = 0; }, false},
        {"batch 0", [](ConfigValues& v) { v.iocp_batch_size = 0; }, false},
        {"batch 256", [](ConfigValues& v) { v.iocp_batch_size = 256; }, true},
        {"depth 4097", [](ConfigValues& v) { v.io_uring_queue_depth = 4097; }, false},
        {"latency 10001", [](ConfigValues& v) { v.adaptive_target_latency_us = 10001; }, false},
        {"latency 0", [](ConfigValues& v) { v.adaptive_target_latency_us = 0; }, false},
        {"inline budget off", [](ConfigValues& v) { v.inline_budget = 0; }, true},
        {"inline budget 65536", [](ConfigValues& v) { v.inline_budget = kMaxInlineBudget; }, true},
        {"inline budget 65537", [](ConfigValues& v) { v.inline_budget = kMaxInlineBudget + 1; }, false},
        {"no time slice", [](ConfigValues& v) { v.inline_budget_us = 0; }, true},
        {"slice 100 ms", [](ConfigValues& v) { v.inline_budget_us = kMaxInlineBudgetMicros; }, true},
        {"slice above 100 ms", [](ConfigValues& v) { v.inline_budget_us = kMaxInlineBudgetMicros + 1; }, false},
    };
    for (const Case& c : cases) {
        // Starting from the defaults, each change alters one field, so a refusal points at a
        // single rule.
        ConfigValues v;
        c.change(v);
        EXPECT_EQ(is_valid(v), c.valid) << c.name;
    }
}

TEST(Config, FailedUpdateLeavesTheRecord) {
    Config& config = Config::instance();
    ConfigValues changed;
    changed.buffer_size = 4096;
    changed.inline_budget = 7;
    changed.inline_budget_us = 70;
    config.update(changed);
    ConfigValues bad = changed;
    // Only the timeout is invalid. The budgets 9 and 90 are acceptable on their own, so an update
    // applied field by field would leave them behind and show up below.
    bad.close_timeout_ms = 0;
    bad.inline_budget = 9;
    bad.inline_budget_us = 90;
    EXPECT_THROW(config.update(bad), std::invalid_argument);
    EXPECT_EQ(config.snapshot(), changed);
    EXPECT_EQ(config.buffer_size(), 4096u);
    EXPECT_EQ(config.inline_budget(), 7u);  // the lock-free copies follow only published records
    EXPECT_EQ(config.inline_budget_us(), 70u);
    // Config is shared by the whole process, so the defaults go back for later tests.
    config.update(ConfigValues{});
}

TEST(Config, EffectiveWorkerCount) {
    // A nonzero first argument is used as it is. With zero the count is twice the second argument,
    // kept between 2 and 16: 4 gives 8, 64 is capped at 16, and 0 still gives 2.
    EXPECT_EQ(effective_worker_count(7, 4), 7u);
    EXPECT_EQ(effective_worker_count(0, 4), 8u);
    EXPECT_EQ(effective_worker_count(0, 8), 16u);
    EXPECT_EQ(effective_worker_count(0, 64), 16u);
    EXPECT_EQ(effective_worker_count(0, 0), 2u);
}

TEST(Config, RequestedCountWinsAtTheNextStart) {
    requested_worker_count.store(3);
    EXPECT_EQ(worker_count_for_start(), 3u);
    // Zero means no request, so the count comes from the configuration again. It also leaves the
    // global as later tests expect it.
    requested_worker_count.store(0);
    EXPECT_EQ(worker_count_for_start(), effective_worker_count());
}

}  // namespace
}  // namespace quorvex
