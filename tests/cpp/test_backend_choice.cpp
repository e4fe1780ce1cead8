// Backend choice: the environment's name, the cached ring probe and the fallback chain.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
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
    // Runs after each test, even one that failed an assertion, because all three settings outlive
    // the fixture object. The variable is removed, not set back to an earlier value.
    void TearDown() override {
        ::unsetenv("QUORVEX_BACKEND");
        uring::set_forced_setup_error(0);
        forget_ring_probe();
    }
};

TEST_F(BackendChoiceTest, EnvironmentNamesOnlyTheThreeBackends) {
    // Holds only if the variable is unset when the test starts.
    EXPECT_FALSE(backend_from_environment().has_value());
    // Matching is case-sensitive: "IO_URING" names no backend.
    const std::pair<const char*, std::optional<BackendKind>> cases[] = {
        {"io_uring", BackendKind::io_uring},
        {"dispatch_io", BackendKind::dispatch_io},
        {"thread_pool", BackendKind::thread_pool},
        {"IO_URING", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        ::setenv("QUORVEX_BACKEND", value, 1);
        EXPECT_EQ(backend_from_environment(), expected) << value;
    }
}

TEST_F(BackendChoiceTest, AFailedSetupFallsBackToDispatchThenThread) {
    for (int error : {EPERM, ENOSYS, EINVAL, ENOMEM}) {
        uring::set_forced_setup_error(error);
        // Without this, the verdict cached in the previous round would answer and the new error
        // would go untested.
        forget_ring_probe();
        EXPECT_FALSE(io_uring_available());
        EXPECT_FALSE(io_uring_unavailable_reason().empty());
        // No backend is named here, so the expected one depends on whether the platform has
        // dispatch.
        EXPECT_EQ(selected_backend(), dispatch_io_available() ? BackendKind::dispatch_io : BackendKind::thread_pool);
    }
    ::setenv("QUORVEX_BACKEND", "thread_pool", 1);
    // A named thread pool wins even where dispatch is available.
    EXPECT_EQ(selected_backend(), BackendKind::thread_pool);
}

TEST_F(BackendChoiceTest, TheVerdictIsCachedUntilForgotten) {
    uring::set_forced_setup_error(EPERM);
    forget_ring_probe();
    EXPECT_FALSE(io_uring_available());
    uring::set_forced_setup_error(0);
    EXPECT_FALSE(io_uring_available());  // cached: no second probe
    forget_ring_probe();
    ::setenv("QUORVEX_BACKEND", "io_uring", 1);
    // The real probe's answer varies by machine, so the test only requires that naming io_uring
    // selects it exactly when it works.
    const bool works = io_uring_available();
    EXPECT_EQ(selected_backend() == BackendKind::io_uring, works);
    ::setenv("QUORVEX_BACKEND", "dispatch_io", 1);
    EXPECT_NE(selected_backend(), BackendKind::io_uring);
}

TEST_F(BackendChoiceTest, ConcurrentFirstCallsAgree) {
    // Empties the cache so that the threads compete to make the first probe.
    forget_ring_probe();
    // Each thread writes its own int, so no lock is needed; the joins make the writes visible to
    // the final loop.
    std::vector<int> seen(8, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = io_uring_available() ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int v : seen) EXPECT_EQ(v, seen[0]);
}

}  // namespace
}  // namespace quorvex
