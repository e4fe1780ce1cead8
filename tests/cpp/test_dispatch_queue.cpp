// Serial queues: order, exclusion, barriers, failure isolation.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch_test_support.h"

namespace quorvex::dispatch {
namespace {

using testing::kPatience;

TEST(DispatchQueue, KeepsEachSubmittersOrderUnderContention) {
    constexpr int kSubmitters = 4;
    constexpr int kPerSubmitter = 2000;
    const Queue queue = Queue::create_serial("test.order");
    // Touched only by handlers: if two ever overlapped, TSan reports it.
    std::vector<std::pair<int, int>> seen;
    {
        std::latch start(kSubmitters);
        std::vector<std::jthread> submitters;
        for (int s = 0; s < kSubmitters; ++s) {
            submitters.emplace_back([&, s] {
                start.arrive_and_wait();
                for (int i = 0; i < kPerSubmitter; ++i) {
                    queue.async([&seen, s, i] { seen.emplace_back(s, i); });
                }
            });
        }
    }
    queue.barrier_sync();

    ASSERT_EQ(seen.size(), size_t{kSubmitters * kPerSubmitter});
    std::vector<int> expected_next(kSubmitters, 0);
    for (const auto& [submitter, index] : seen) {
        ASSERT_EQ(index, expected_next[static_cast<size_t>(submitter)]) << "submitter " << submitter;
        ++expected_next[static_cast<size_t>(submitter)];
    }
}

// Each queue's first handler stays parked while the others are submitted, so
// a queue that let a second handler start early would overlap with it.
TEST(DispatchQueue, NeverRunsTwoHandlersOfOneQueueAtOnce) {
    constexpr int kQueues = 8;
    constexpr int kSubmitters = 4;
    constexpr int kPerSubmitterAndQueue = 300;
    struct Probe {
        Queue queue;
        std::atomic<int> running{0};
        std::atomic<int> overlaps{0};
        int handled = 0;  // handlers only
        void handle() {
            if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
            ++handled;
            std::this_thread::yield();  // widen the window an overlap would need
            running.fetch_sub(1);
        }
    };
    Semaphore gate;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int q = 0; q < kQueues; ++q) {
        probes.push_back(std::make_unique<Probe>());
        Probe* probe = probes.back().get();
        probe->queue = Queue::create_serial("test.exclusive");
        probe->queue.async([probe, &gate] {
            probe->running.fetch_add(1);
            gate.wait();
            probe->running.fetch_sub(1);
        });
    }
    {
        std::latch start(kSubmitters);
        std::vector<std::jthread> submitters;
        for (int s = 0; s < kSubmitters; ++s) {
            submitters.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < kPerSubmitterAndQueue; ++i) {
                    for (auto& probe : probes) probe->queue.async([p = probe.get()] { p->handle(); });
                }
            });
        }
    }
    // Queued behind everything submitted so far: the threads have picked all of
    // it up by the time this returns, while the first handlers are still parked.
    const Queue bystander = Queue::create_serial("test.exclusive.bystander");
    bystander.async([] {});
    bystander.barrier_sync();
    for (int q = 0; q < kQueues; ++q) gate.signal();
    for (size_t q = 0; q < probes.size(); ++q) {
        probes[q]->queue.barrier_sync();
        EXPECT_EQ(probes[q]->overlaps.load(), 0) << "queue " << q;
        EXPECT_EQ(probes[q]->handled, kSubmitters * kPerSubmitterAndQueue) << "queue " << q;
    }
}

TEST(DispatchQueue, BarrierSyncWaitsForEveryEarlierHandler) {
    const Queue queue = Queue::create_serial("test.barrier");
    std::binary_semaphore gate(0);
    bool first_finished = false;  // plain: the barrier must order it before our read
    int later_finished = 0;
    queue.async([&] {
        gate.acquire();
        first_finished = true;
    });
    for (int i = 0; i < 100; ++i) queue.async([&] { ++later_finished; });
    std::jthread opener([&] { gate.release(); });

    queue.barrier_sync();
    EXPECT_TRUE(first_finished);
    EXPECT_EQ(later_finished, 100);
    queue.barrier_sync();  // idle queue: returns at once
}

// With every queue thread parked, a barrier that needed a hop could not
// return until they are let go.
TEST(DispatchQueue, BarrierSyncOnAnIdleQueueNeedsNoThread) {
    const Queue queue = Queue::create_serial("test.barrier.idle");
    int ran = 0;
    for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
    queue.barrier_sync();
    ASSERT_EQ(ran, 10);

    testing::ParkedThreads parked(queue_threads());
    Semaphore returned;
    std::jthread waiter([&] {
        queue.barrier_sync();
        returned.signal();
    });
    const bool returned_while_parked = returned.wait_for(kPatience);
    parked.release();
    waiter.join();
    EXPECT_TRUE(returned_while_parked);
}

// Where run_or_post is called from decides whether the queue is idle. In every
// case the handler runs as the queue's own, exactly once.
TEST(DispatchQueue, RunOrPostRunsHereOnlyWhenTheQueueIsIdle) {
    enum class Caller { idle_queue, busy_queue, own_handler, other_queues_handler };
    struct Case {
        Caller caller;
        const char* name;
        bool runs_here;
    };
    const Case cases[] = {
        {Caller::idle_queue, "idle queue, all queue threads parked", true},
        {Caller::busy_queue, "queue busy with a parked handler", false},
        {Caller::own_handler, "from the queue's own handler", false},
        {Caller::other_queues_handler, "from another queue's handler", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Queue queue = Queue::create_serial("test.run_or_post");
        const Queue other = Queue::create_serial("test.run_or_post.other");
        // Written by the handler; read after it is known to have run.
        std::atomic<int> runs{0};
        std::thread::id ran_on;
        bool current_inside = false, other_current_inside = true, barrier_refused = false;
        // Written by whoever calls run_or_post; read after the barriers.
        std::thread::id caller;
        bool ran_here = false, ran_before_return = false, other_current_after = false;
        auto call = [&] {
            caller = std::this_thread::get_id();
            ran_here = queue.run_or_post([&] {
                ran_on = std::this_thread::get_id();
                current_inside = queue.is_current();
                other_current_inside = other.is_current();
                try {
                    queue.barrier_sync();
                } catch (const std::logic_error&) {
                    barrier_refused = true;
                }
                runs.fetch_add(1);
            });
            ran_before_return = runs.load() == 1;
        };
        Semaphore gate;  // outlives the handler that waits on it
        switch (c.caller) {
            case Caller::idle_queue: {
                testing::ParkedThreads parked(queue_threads());
                call();
                break;
            }
            case Caller::busy_queue:
                queue.async([&] { gate.wait(); });
                call();
                gate.signal();
                break;
            case Caller::own_handler:
                queue.async(call);
                queue.barrier_sync();  // then the one below covers what `call` queued
                break;
            case Caller::other_queues_handler:
                other.async([&] {
                    call();
                    other_current_after = other.is_current();
                });
                other.barrier_sync();
                break;
        }
        queue.barrier_sync();

        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(ran_here, c.runs_here);
        EXPECT_EQ(ran_before_return, c.runs_here);
        if (c.runs_here) {
            EXPECT_EQ(ran_on, caller);
        }
        EXPECT_TRUE(current_inside);
        EXPECT_FALSE(other_current_inside);
        EXPECT_TRUE(barrier_refused) << "a barrier from inside must throw, not wait for itself";
        if (c.caller == Caller::other_queues_handler) {
            EXPECT_TRUE(other_current_after);
        }
    }
}

// A handler posted while another thread runs one inline must wait for it and
// then run on the shared threads; a barrier waits for both. Were they to
// overlap, TSan would flag the plain flag.
TEST(DispatchQueue, WorkArrivingDuringAnInlineHandlerRunsAfterIt) {
    const Queue queue = Queue::create_serial("test.inline.meanwhile");
    Semaphore inside, gate;
    bool inline_finished = false;  // plain: the queue alone orders it
    std::vector<int> order;        // handlers only, then the test after the barrier
    bool posted_saw_inline_finished = false;
    std::thread::id posted_ran_on;
    bool barrier_saw_both = false;

    std::jthread poster([&] {
        if (!inside.wait_for(kPatience)) return;
        queue.async([&] {
            order.push_back(2);
            posted_saw_inline_finished = inline_finished;
            posted_ran_on = std::this_thread::get_id();
        });
        gate.signal();
        queue.barrier_sync();
        barrier_saw_both = inline_finished && order.size() == 2;
    });
    const bool ran_here = queue.run_or_post([&] {
        order.push_back(1);
        inside.signal();
        gate.wait();
        inline_finished = true;
    });
    poster.join();

    EXPECT_TRUE(ran_here);
    EXPECT_TRUE(barrier_saw_both);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(posted_saw_inline_finished);
    EXPECT_NE(posted_ran_on, std::this_thread::get_id()) << "work posted meanwhile belongs on the shared threads";
}

TEST(DispatchQueue, BarrierSyncFromHandlers) {
    const Queue queue = Queue::create_serial("test.barrier.self");
    const Queue other = Queue::create_serial("test.barrier.other");
    int counted = 0;
    for (int i = 0; i < 50; ++i) queue.async([&] { ++counted; });
    int seen_from_other = -1;
    other.async([&] {
        queue.barrier_sync();  // allowed: a different queue's handler
        seen_from_other = counted;
    });
    bool refused = false;
    queue.async([&] {
        try {
            queue.barrier_sync();
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    other.barrier_sync();
    queue.barrier_sync();
    EXPECT_EQ(seen_from_other, 50);
    EXPECT_TRUE(refused) << "barrier_sync from the queue's own handler must throw, not hang";
}

TEST(DispatchQueue, ThrowingHandlerIsDroppedAndTheQueueGoesOn) {
    const Queue queue = Queue::create_serial("test.throw");
    std::vector<int> ran;
    queue.async([&] {
        ran.push_back(1);
        throw std::runtime_error("dropped");
    });
    queue.async([&] {
        ran.push_back(2);
        throw 42;  // not even an exception type
    });
    queue.async([&] { ran.push_back(3); });
    queue.barrier_sync();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueue, KeepsLabelAndQosAndKnowsItsOwnHandlers) {
    const Queue queue = Queue::create_serial("org.quorvex.test", Qos::utility);
    const Queue other = Queue::create_serial("org.quorvex.other");
    EXPECT_EQ(queue.label(), "org.quorvex.test");
    EXPECT_EQ(queue.qos(), Qos::utility);
    EXPECT_EQ(other.qos(), Qos::default_);
    EXPECT_FALSE(queue.is_current());
    bool inside = false;
    bool other_inside = true;
    queue.async([&] {
        inside = queue.is_current();
        other_inside = other.is_current();
    });
    queue.barrier_sync();
    EXPECT_TRUE(inside);
    EXPECT_FALSE(other_inside);
}

TEST(DispatchQueue, QueuedHandlersRunAfterTheLastHandleIsDropped) {
    Semaphore ran;
    {
        const Queue queue = Queue::create_serial("test.dropped");
        for (int i = 0; i < 10; ++i) queue.async([&] { ran.signal(); });
    }
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(ran.wait_for(kPatience)) << "handler " << i;
}

TEST(DispatchQueue, NullHandleRefusesWork) {
    const Queue null;
    EXPECT_FALSE(null);
    EXPECT_FALSE(null.is_current());
    EXPECT_THROW(null.async([] {}), std::logic_error);
    EXPECT_THROW(null.barrier_sync(), std::logic_error);
    EXPECT_THROW(null.run_or_post([] {}), std::logic_error);
}

}  // namespace
}  // namespace quorvex::dispatch
