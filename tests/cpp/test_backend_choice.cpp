// Backend choice: the environment's name, the cached ring probe and the fallback chain.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/backend_choice.h"
#include "config/backend_info.h"
#include "platform/io_uring/ring_abi.h"

namespace quorvex {
namespace {

// Restores the variable, the forced setup error and the probe cache.
class BackendChoiceTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("QUORVEX_BACKEND");
        uring::set_forced_setup_error(0);
        // Clearing the forced error is not enough: the probe's verdict stays cached, so a failure
        // forced in one test would still be read by the next.
        forget_ring_probe();
    }
};

TEST_F(BackendChoiceTest, EnvironmentNamesOnlyTheThreeBackends) {
    // The unset case. The fixture clears the variable only after a test, so this relies on the run
    // starting without a valid QUORVEX_BACKEND.
    EXPECT_FALSE(backend_from_environment().has_value());
    const std::pair<const char*, std::optional<BackendKind>> cases[] = {
        {"io_uring", BackendKind::io_uring},
        {"dispatch_io", BackendKind::dispatch_io},
        {"thread_pool", BackendKind::thread_pool},
        {"IO_URING", std::nullopt},
        {"", std::nullopt},
    };
    // The names match by exact case, and an empty value counts as no choice, like an unset
    // variable.
    for (const auto& [value, expected] : cases) {
        ::setenv("QUORVEX_BACKEND", value, 1);
        EXPECT_EQ(backend_from_environment(), expected) << value;
    }
}

TEST_F(BackendChoiceTest, AFailedSetupFallsBackToDispatchThenThread) {
    for (int error : {EPERM, ENOSYS, EINVAL, ENOMEM}) {
        uring::set_forced_setup_error(error);
        // Without this the later errors would be judged by the verdict cached for EPERM and prove
        // nothing.
        forget_ring_probe();
        EXPECT_FALSE(io_uring_available());
        EXPECT_FALSE(io_uring_unavailable_reason().empty());
        // Dispatch I/O may be missing on the machine running the test, so the expected fallback is
        // asked for rather than fixed.
        EXPECT_EQ(selected_backend(), dispatch_io_available() ? BackendKind::dispatch_io : BackendKind::thread_pool);
    }
    ::setenv("QUORVEX_BACKEND", "thread_pool", 1);
    // ENOMEM is still forced here. Where dispatch I/O is available the fallback would pick it, so
    // this shows the environment's name winning over the chain.
    EXPECT_EQ(selected_backend(), BackendKind::thread_pool);
}

TEST_F(BackendChoiceTest, TheChainEndsWithTheThreadPoolFromAnyStart) {
    const std::pair<BackendKind, std::vector<BackendKind>> cases[] = {
        {BackendKind::io_uring, {BackendKind::io_uring, BackendKind::dispatch_io, BackendKind::thread_pool}},
        {BackendKind::dispatch_io, {BackendKind::dispatch_io, BackendKind::thread_pool}},
        {BackendKind::thread_pool, {BackendKind::thread_pool}},
    };
    for (const auto& [first, expected] : cases) {
        std::span<const BackendKind> chain = backend_chain(first);
        // A span has no equality operator, hence the copy into a vector.
        EXPECT_EQ(std::vector<BackendKind>(chain.begin(), chain.end()), expected) << backend_name(first);
    }
    // An empty reason means available, which is why the chain can end here.
    EXPECT_TRUE(why_unavailable(BackendKind::thread_pool).empty());
}

TEST_F(BackendChoiceTest, TheReportNamesWhatWasPassedOverAndWhy) {
    uring::set_forced_setup_error(EPERM);
    forget_ring_probe();
    EXPECT_EQ(why_unavailable(BackendKind::io_uring), io_uring_unavailable_reason());
    const std::string passed_over = fallback_reason();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(passed_over.rfind("io_uring: ", 0), 0U) << passed_over;
    EXPECT_NE(passed_over.find(io_uring_unavailable_reason()), std::string::npos) << passed_over;

    // A forced start past the failed probe has nothing passed over: the
    // last refusal of a single file is what the report names then.
    ::setenv("QUORVEX_BACKEND", "thread_pool", 1);
    note_refusal(BackendKind::dispatch_io, "Failed to create dispatch I/O channel: Too many open files");
    EXPECT_EQ(fallback_reason(), "dispatch_io: Failed to create dispatch I/O channel: Too many open files");
}

TEST_F(BackendChoiceTest, TheVerdictIsCachedUntilForgotten) {
    uring::set_forced_setup_error(EPERM);
    forget_ring_probe();
    EXPECT_FALSE(io_uring_available());
    uring::set_forced_setup_error(0);
    EXPECT_FALSE(io_uring_available());  // cached: no second probe
    forget_ring_probe();
    ::setenv("QUORVEX_BACKEND", "io_uring", 1);
    const bool works = io_uring_available();
    // Whether a real ring can be set up depends on the kernel and its limits, so the test asks
    // only that the choice and the probe agree.
    EXPECT_EQ(selected_backend() == BackendKind::io_uring, works);
    ::setenv("QUORVEX_BACKEND", "dispatch_io", 1);
    EXPECT_NE(selected_backend(), BackendKind::io_uring);
}

TEST_F(BackendChoiceTest, ConcurrentFirstCallsAgree) {
    forget_ring_probe();
    // Ints rather than bools: vector<bool> packs its elements into shared words, and the threads'
    // unlocked writes would then race.
    std::vector<int> seen(8, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = io_uring_available() ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int v : seen) EXPECT_EQ(v, seen[0]);
}

}  // namespace
}  // namespace quorvex
