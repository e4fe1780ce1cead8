// SerialChain: order and mutual exclusion within a chain, parallelism across chains.
#include "runtime/serial_chain.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/worker_pool.h"
#include "runtime_test_support.h"

namespace quorvex {
namespace {

using testing_support::kHangGuard;
using testing_support::Signal;

// Tests declare what tasks touch before the pool, so that the pool's
// destructor joins the workers before any of it goes.

// Posts are numbered under one lock, so the numbers are the post order even
// though four threads race to post while the chain is draining.
TEST(SerialChain, TasksFromSeveralThreadsRunOneAtATimeInPostOrder) {
    constexpr int kPosters = 4, kPostsEach = 200, kTotal = kPosters * kPostsEach;
    std::mutex post_mutex;
    int next_ticket = 0;         // guarded by post_mutex
    std::vector<int> run_order;  // no lock: the chain alone must keep its tasks apart
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    Signal done;
    WorkerPool pool;
    pool.start(4);
    auto chain = SerialChain::create(pool);
    {
        std::latch go(kPosters);
        std::vector<std::jthread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&] {
                go.arrive_and_wait();
                for (int i = 0; i < kPostsEach; ++i) {
                    std::lock_guard lock(post_mutex);
                    chain->post([&, ticket = next_ticket++] {
                        if (inside.exchange(true)) ++overlaps;
                        run_order.push_back(ticket);
                        inside = false;
                        done.post();
                    });
                }
            });
        }
    }
    ASSERT_TRUE(done.wait(kTotal));
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(run_order.size(), static_cast<size_t>(kTotal));
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ(run_order[static_cast<size_t>(i)], i) << "position " << i;
}

// Each chain's task waits for the other's to start: only chains that run in
// parallel get both through.
TEST(SerialChain, DifferentChainsRunInParallel) {
    std::binary_semaphore first_started{0}, second_started{0};
    std::atomic<int> met{0};
    Signal done;
    WorkerPool pool;
    pool.start(2);
    auto first = SerialChain::create(pool);
    auto second = SerialChain::create(pool);
    first->post([&] {
        first_started.release();
        if (second_started.try_acquire_for(kHangGuard)) ++met;
        done.post();
    });
    second->post([&] {
        second_started.release();
        if (first_started.try_acquire_for(kHangGuard)) ++met;
        done.post();
    });
    ASSERT_TRUE(done.wait(2));
    EXPECT_EQ(met.load(), 2);
}

TEST(SerialChain, TaskPostedFromItsOwnChainRunsAfterIt) {
    std::vector<int> order;  // no lock: both tasks belong to the chain
    Signal done;
    WorkerPool pool;
    pool.start(2);
    auto chain = SerialChain::create(pool);
    bool inner_started_a_drain = true;
    chain->post([&] {
        inner_started_a_drain = chain->post([&] {
            order.push_back(2);
            done.post();
        });
        order.push_back(1);
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(inner_started_a_drain);  // it joined the running drain: no worker took it over
}

TEST(SerialChain, QueuedWorkKeepsTheChainAliveUntilDrained) {
    Signal ran;
    WorkerPool pool;
    auto chain = SerialChain::create(pool);
    std::weak_ptr<SerialChain> watch = chain;
    EXPECT_FALSE(chain->post([&] { ran.post(); }));  // no worker runs, so none took it over
    chain.reset();
    EXPECT_FALSE(watch.expired());

    pool.start(1);
    ASSERT_TRUE(ran.wait());
    pool.stop();  // joins the worker, so the drain has let go of the chain
    EXPECT_TRUE(watch.expired());
}

TEST(SerialChain, MisbehavingTaskDoesNotStallTheChain) {
    Signal next_ran;
    WorkerPool pool;
    pool.start(1);
    auto chain = SerialChain::create(pool);
    chain->post(Task{});
    chain->post([] { throw std::runtime_error("broken contract"); });
    chain->post([&] { next_ran.post(); });
    ASSERT_TRUE(next_ran.wait());
}

#if defined(__GLIBCXX__)
// A task whose thread is ended under it (pthread_exit, as the interpreter
// does at finalisation) must not strand the tasks posted behind it.
TEST(SerialChain, TasksBehindOneThatEndsItsThreadStillRun) {
    Signal ran;
    WorkerPool pool;
    auto chain = SerialChain::create(pool);
    chain->post([] { pthread_exit(nullptr); });
    chain->post([&] { ran.post(); });
    pool.start(2);
    ASSERT_TRUE(ran.wait());
    pool.stop();
}
#endif

// cleanup drops the pool's queued tasks: a chain whose drain task goes
// unrun destroys what it held (each owner settles itself as cancelled) and
// stays usable for the next post.
TEST(SerialChain, ADrainDroppedUnrunDropsItsTasksAndLeavesTheChainUsable) {
    auto held = std::make_shared<int>(0);
    std::atomic<bool> first_ran{false};
    Signal second_ran;
    WorkerPool pool;
    auto chain = SerialChain::create(pool);
    chain->post([held, &first_ran] { first_ran = true; });
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_EQ(pool.drop_queued(), 1u);
    EXPECT_EQ(held.use_count(), 1);  // destroyed, not kept for a later start
    pool.start(1);
    chain->post([&] { second_ran.post(); });
    EXPECT_TRUE(second_ran.wait());
    EXPECT_FALSE(first_ran.load());
}

// A child after fork has none of the parent's workers: a chain whose drain
// was under way in the parent must not wait for it there. Its posts in the
// child run on the renewed process-wide pool, and the parent's queued tasks
// never run a second time.
TEST(SerialChainDeathTest, ChainDrainingAtForkRunsAfreshInTheChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in a child of a threaded process";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WorkerPool& pool = WorkerPool::instance();
            pool.start(1);
            auto chain = SerialChain::create(pool);
            std::binary_semaphore release(0);
            Signal draining;
            std::atomic<int> parents_tasks_run{0};
            chain->post([&] {
                draining.post();
                (void)release.try_acquire_for(kHangGuard);
            });
            chain->post([&] { parents_tasks_run.fetch_add(1); });
            if (!draining.wait()) std::_Exit(3);
            const pid_t child = ::fork();
            if (child == 0) {
                WorkerPool::renew_after_fork();
                pool.start(1);
                Signal ran;
                chain->post([&] { ran.post(); });
                std::_Exit(ran.wait() && parents_tasks_run.load() == 0 ? 0 : 1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            release.release();
            std::_Exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvex
