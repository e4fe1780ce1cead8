// LoopPort: the loop-thread check that ends the process, the interpreter's
// hooks it goes through, and the wake-up a wait outside the reader keeps.
#include "runtime/loop_port.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "fake_loop_port.h"
#include "runtime/blocking_wait.h"
#include "runtime/loop_thread.h"

namespace quorvex {
namespace {

using testing_support::FakeLoopPort;

// The hooks are the process's: each test leaves none behind.
class LoopPortTest : public ::testing::Test {
protected:
    void TearDown() override {
        set_interpreter_lock_check(nullptr);
        set_blocking_wait_hook(nullptr);
    }
};

bool lock_not_held() noexcept { return false; }

// Whoever touches Python for a loop's request from the wrong thread, or
// without the interpreter lock, ends the process with the path's name;
// the loop's own thread with the lock passes.
TEST_F(LoopPortTest, TheLoopThreadCheckEndsTheProcessNamingThePath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto port = FakeLoopPort::create();
    port->require_loop_thread("request settle");  // the loop thread, no interpreter: passes
    EXPECT_DEATH(
        {
            std::thread other([&] { port->require_loop_thread("request settle"); });
            other.join();
        },
        "quorvex: fatal: request settle ran off its loop's thread");
    EXPECT_DEATH(
        {
            set_interpreter_lock_check(&lock_not_held);
            port->require_loop_thread("ring settle");
        },
        "quorvex: fatal: ring settle ran without the interpreter lock");
    EXPECT_DEATH(
        {
            set_interpreter_lock_check(&lock_not_held);
            require_interpreter_lock("request release");
        },
        "quorvex: fatal: request release ran without the interpreter lock");
}

int waits_through_hook = 0;

void counting_hook(FunctionRef<void()> wait) {
    ++waits_through_hook;
    wait();
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// A queued record whose wake-up a wait outside the reader consumed gets it
// back: the queue sends no other until its batch is taken. The wait itself
// goes through the blocking-wait hook.
TEST_F(LoopPortTest, AWaitOutsideTheReaderKeepsTheWakeUpOfQueuedRecords) {
    set_blocking_wait_hook(&counting_hook);
    auto port = FakeLoopPort::create();
    const int fd = port->ring_eventfd();
    ASSERT_GE(fd, 0);

    port->signal_wake();
    port->consume_wake();
    EXPECT_FALSE(readable(fd)) << "nothing queued: the wake-up is gone";

    struct Record final : Completion {
        void settle(int64_t) noexcept override { settled = true; }
        void abandon() noexcept override {}
        bool settled = false;
    } record;
    port->begin_operation();
    port->queue().post(&record, 0);  // wakes the loop (a batch of one)
    ASSERT_TRUE(readable(fd));
    port->consume_wake();
    EXPECT_TRUE(readable(fd)) << "a consume lost the wake-up of a queued record";
    port->wait_for_wake(0);
    EXPECT_EQ(waits_through_hook, 1);
    port->rearm_wake();
    EXPECT_TRUE(readable(fd)) << "a wait lost the wake-up of a queued record";

    port->drain();
    EXPECT_TRUE(record.settled);
    port->rearm_wake();
    EXPECT_FALSE(readable(fd)) << "woken with nothing queued";
}

}  // namespace
}  // namespace quorvex
