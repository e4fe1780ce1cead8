// The shared threads under the queues and channels: how many, and how they behave.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dispatch_test_support.h"
#include "platform/dispatch/executor.h"

namespace quorvex::dispatch {
namespace {

using testing::kPatience;

TEST(DispatchThreads, AThousandQueuesShareAHandfulOfThreads) {
    constexpr int kQueues = 1000;
    std::vector<Queue> queues;
    for (int i = 0; i < kQueues; ++i) queues.push_back(Queue::create_serial("test.many"));

    std::mutex mutex;
    std::set<std::thread::id> threads;  // guarded by mutex
    std::latch all_ran(kQueues);
    for (int round = 0; round < 3; ++round) {
        for (const Queue& queue : queues) {
            queue.async([&, round] {
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                if (round == 2) all_ran.count_down();
            });
        }
    }
    all_ran.wait();
    for (const Queue& queue : queues) queue.barrier_sync();

    std::lock_guard lock(mutex);
    EXPECT_GE(threads.size(), 1u);
    EXPECT_LE(threads.size(), queue_threads().thread_limit());
    EXPECT_LE(queue_threads().thread_limit(), 8u);
    EXPECT_LE(queue_threads().thread_count(), queue_threads().thread_limit());
}

// The interpreter expects signals on its main thread; none of our threads may
// take one, but faults must still reach the thread that caused them.
TEST(DispatchThreads, ThreadsBlockAsynchronousSignalsOnly) {
    struct Observed {
        bool sigint = false, sigterm = false, sigchld = false, sigsegv = true;
    };
    auto observe = [] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return Observed{sigismember(&mask, SIGINT) == 1, sigismember(&mask, SIGTERM) == 1,
                        sigismember(&mask, SIGCHLD) == 1, sigismember(&mask, SIGSEGV) == 1};
    };
    Observed on_queue, on_io;
    Semaphore io_done;
    const Queue queue = Queue::create_serial("test.signals");
    queue.async([&] { on_queue = observe(); });
    io_threads().ensure_started();
    io_threads().submit([&] {
        on_io = observe();
        io_done.signal();
    });
    queue.barrier_sync();
    ASSERT_TRUE(io_done.wait_for(kPatience));

    for (const auto& [name, seen] : {std::pair{"queue thread", on_queue}, std::pair{"io thread", on_io}}) {
        EXPECT_TRUE(seen.sigint) << name;
        EXPECT_TRUE(seen.sigterm) << name;
        EXPECT_TRUE(seen.sigchld) << name;
        EXPECT_FALSE(seen.sigsegv) << name;
    }
}

// Every queue thread is parked in a handler waiting for work that only another
// queue can do. Unless a waiting thread stops counting against the limit, that
// other queue never gets a thread and the waits end in timeouts.
TEST(DispatchThreads, HandlersWaitingOnAnotherQueueDoNotStarveIt) {
    ThreadSet& threads = queue_threads();
    const unsigned waiters = threads.thread_limit();
    Semaphore gate;
    std::latch all_waiting(waiters);
    std::latch all_passed(waiters);
    std::atomic<unsigned> passed{0};
    std::vector<Queue> queues;
    for (unsigned i = 0; i < waiters; ++i) {
        queues.push_back(Queue::create_serial("test.waiter"));
        queues.back().async([&] {
            all_waiting.count_down();
            if (gate.wait_for(kPatience)) passed.fetch_add(1);
            all_passed.count_down();
        });
    }
    all_waiting.wait();
    const Queue opener = Queue::create_serial("test.opener");
    opener.async([&] {
        for (unsigned i = 0; i < waiters; ++i) gate.signal();
    });
    all_passed.wait();
    EXPECT_EQ(passed.load(), waiters);

    // The stand-ins started for the waiters retire once nobody waits.
    for (const Queue& queue : queues) queue.barrier_sync();
    EXPECT_TRUE(threads.wait_for_thread_count_at_most(threads.thread_limit(), time_after(kPatience)))
        << threads.thread_count() << " threads for a limit of " << threads.thread_limit();
}

}  // namespace
}  // namespace quorvex::dispatch
