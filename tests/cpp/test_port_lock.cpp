// PortLock and a port's ring slot: reached by several threads at once, as a
// free-threaded interpreter lets them (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "fake_loop_port.h"
#include "runtime/blocking_wait.h"
#include "runtime/port_lock.h"

namespace quorvex {
namespace {

using testing_support::FakeLoopPort;

// Counts the waits made through the blocking-wait hook, and tells the test
// when one has begun.
std::atomic<int> hooked_waits{0};

void counting_hook(FunctionRef<void()> wait) {
    hooked_waits.fetch_add(1);
    hooked_waits.notify_all();
    wait();
}

class PortLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        hooked_waits = 0;
        set_blocking_wait_hook(&counting_hook);
    }
    void TearDown() override {
        set_blocking_wait_hook(nullptr);
        set_port_locking(true);
    }
};

TEST_F(PortLockTest, WaitsOnlyWhenHeldAndThenThroughTheHook) {
    PortLock lock;
    lock.lock();
    lock.lock();  // recursive: a holder may come back through a finaliser it runs
    lock.unlock();
    EXPECT_EQ(hooked_waits.load(), 0);  // never contended so far

    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        lock.lock();
        taken = true;
        lock.unlock();
    });
    hooked_waits.wait(0);  // the waiter is in the hook, waiting for the lock
    EXPECT_FALSE(taken.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(hooked_waits.load(), 1);
}

TEST_F(PortLockTest, TurnedOffItLocksNothing) {
    set_port_locking(false);
    PortLock lock;
    lock.lock();
    std::thread other([&] {
        lock.lock();  // would wait for the holder if it locked
        lock.unlock();
    });
    other.join();
    lock.unlock();
    EXPECT_EQ(hooked_waits.load(), 0);
}

// A ring part that only counts the calls that reach it.
class CountingRing final : public LoopRing {
public:
    void reap() noexcept override {}
    void on_fence() noexcept override { fences.fetch_add(1); }
    void reader_dropped() noexcept override {}
    void clean_up() noexcept override { clean_ups.fetch_add(1); }
    void shut_down() noexcept override {}
    void release_in_child() noexcept override {}
    std::atomic<int> fences{0};
    std::atomic<int> clean_ups{0};
};

// The loop's thread sets rings up and tears them down while another thread
// runs cleanup's ring clean-up and a third reads the slot: each sees a whole
// ring or none (ThreadSanitizer reports the slot's race without the lock).
TEST(PortRingSlot, AttachDetachAndCleanUpFromThreadsAtOnce) {
    auto port = FakeLoopPort::create();
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::latch started(3);
    auto cleaner = std::thread([&] {
        started.arrive_and_wait();
        while (!done.load()) port->clean_up_ring();
    });
    auto reader = std::thread([&] {
        started.arrive_and_wait();
        while (!done.load())
            if (std::shared_ptr<LoopRing> ring = port->ring()) ring->on_fence();
    });
    started.arrive_and_wait();
    std::vector<std::shared_ptr<CountingRing>> rings;
    for (int i = 0; i < kRounds; ++i) {
        auto ring = std::make_shared<CountingRing>();
        port->attach_ring(ring);
        port->run_ring_fence();
        port->detach_ring(ring.get());
        rings.push_back(std::move(ring));
    }
    done = true;
    cleaner.join();
    reader.join();
    EXPECT_EQ(port->ring(), nullptr);
    int fences = 0;
    for (auto& ring : rings) fences += ring->fences.load();
    EXPECT_GE(fences, kRounds);  // the loop thread's own fence reached every ring
}

TEST(PortRingSlot, ARetiredPortTakesNoRing) {
    auto port = FakeLoopPort::create();
    port->close();  // the fake retires with its loop's close
    port->attach_ring(std::make_shared<CountingRing>());
    EXPECT_EQ(port->ring(), nullptr);
}

}  // namespace
}  // namespace quorvex
