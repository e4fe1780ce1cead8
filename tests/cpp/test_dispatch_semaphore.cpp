// Semaphore and deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "dispatch_test_support.h"

namespace quorvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;

// Checks that a semaphore gives out one unit per successful wait, that waits without a unit fail
// at their deadline, and that time_after turns delays into such deadlines. Zero and past deadlines
// make a wait a plain poll, which keeps the counting checks quick.
TEST(DispatchSemaphore, HandsOutExactlyTheUnitsItHas) {
    Semaphore semaphore(2);
    EXPECT_TRUE(semaphore.wait_for(0ns));
    EXPECT_TRUE(semaphore.wait_until(Clock::now()));
    EXPECT_FALSE(semaphore.wait_for(0ns)) << "only two units were there";
    EXPECT_FALSE(semaphore.wait_for(1ms));
    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait_for(0ns));
    semaphore.wait();
    EXPECT_FALSE(semaphore.wait_until(time_after(-1s)));
}

TEST(DispatchSemaphore, WakesAWaiterOnAnotherThread) {
    Semaphore semaphore;
    bool woke = false;
    {
        // Signal and wait may come in either order, since an early unit is kept; the join at the
        // end of the block makes woke readable.
        std::jthread waiter([&] { woke = semaphore.wait_until(time_after(kPatience)); });
        semaphore.signal();
    }
    EXPECT_TRUE(woke);
}

TEST(DispatchSemaphore, RejectsANegativeCount) {
    EXPECT_THROW(Semaphore(-1), std::invalid_argument);
}

TEST(DispatchTime, TimeAfterIsNowPlusTheDelayAndSaturates) {
    const TimePoint before = Clock::now();
    const TimePoint deadline = time_after(1s);
    const TimePoint after = Clock::now();
    EXPECT_GE(deadline, before + 1s);
    EXPECT_LE(deadline, after + 1s);
    // Now plus the largest delay would overflow, so the result must stick at the maximum.
    EXPECT_EQ(time_after(std::chrono::nanoseconds::max()), TimePoint::max());
    EXPECT_LT(time_after(-1s), Clock::now());
}

}  // namespace
}  // namespace quorvex::dispatch
