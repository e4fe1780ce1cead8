// DeadlineTimer: order of deadlines, early arms, stop and restart.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <vector>

#include "runtime/deadline_timer.h"

namespace quorvex {
namespace {

using Clock = DeadlineTimer::Clock;
using std::chrono::milliseconds;

TEST(DeadlineTimer, RunsDueTasksInDeadlineOrder) {
    DeadlineTimer timer;
    std::mutex mutex;
    std::vector<int> order;
    std::latch done(3);
    // Builds a task that notes its id. The id is copied because the parameter is gone by the time
    // the task runs.
    auto record = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            order.push_back(id);
            // Counted after the push, so when the wait returns all three ids are in the vector.
            done.count_down();
        };
    };
    auto base = Clock::now();
    // Armed in reverse order of deadline, so a timer that ran tasks as they were armed would
    // record 3 first.
    timer.arm(base + milliseconds(30), record(3));
    timer.arm(base + milliseconds(20), record(2));
    timer.arm(base - milliseconds(1), record(1));  // already due
    done.wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(timer.armed(), 0u);
}

TEST(DeadlineTimer, AnEarlierDeadlineWakesASleepingTimer) {
    DeadlineTimer timer;
    std::latch early(1);
    timer.arm(Clock::now() + std::chrono::hours(1), [] {});
    timer.arm(Clock::now(), [&] { early.count_down(); });
    early.wait();  // would hang for an hour if the timer kept sleeping
    // Only the hour-long task is left, and the timer is destroyed with it still armed.
    EXPECT_EQ(timer.armed(), 1u);
}

TEST(DeadlineTimer, StopDropsWhatIsArmedAndALaterArmRestarts) {
    DeadlineTimer timer;
    bool ran = false;
    timer.arm(Clock::now() + std::chrono::hours(1), [&] { ran = true; });
    timer.stop();
    // Stopping discards the armed task without running it early.
    EXPECT_EQ(timer.armed(), 0u);
    EXPECT_FALSE(ran);
    timer.stop();  // twice is harmless
    std::latch again(1);
    timer.arm(Clock::now(), [&] { again.count_down(); });
    again.wait();
}

TEST(DeadlineTimer, AThrowingTaskDoesNotEndTheTimer) {
    DeadlineTimer timer;
    std::latch after(1);
    // An exception that escaped the timer's thread would end the whole process, so the timer has
    // to catch it.
    timer.arm(Clock::now(), [] { throw std::runtime_error("ignored"); });
    // The later deadline puts this task after the throwing one, proving that the timer went on.
    timer.arm(Clock::now() + milliseconds(1), [&] { after.count_down(); });
    after.wait();
}

}  // namespace
}  // namespace quorvex
