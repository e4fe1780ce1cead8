// WorkerPool: ordering, start/stop life cycle, failure paths, signal mask.
#include "runtime/worker_pool.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

using testing_support::kHangGuard;
using testing_support::Signal;

// Tests declare what tasks touch before the pool, so that the pool's
// destructor joins the workers before any of it goes.

/// Tasks that report when they start, then park until released one by one.
/// With every worker parked, the set of started tasks shows which tasks the
/// pool handed out, independent of thread scheduling.
class ParkedTasks {
public:
    // The semaphores start at zero, so each task parks until its own release. They sit behind
    // unique_ptr because a binary_semaphore can be neither copied nor moved, which a growing
    // vector needs.
    explicit ParkedTasks(size_t n) {
        for (size_t i = 0; i < n; ++i) releases_.push_back(std::make_unique<std::binary_semaphore>(0));
    }

    // The returned closure keeps a pointer to this object, so the object must outlive the pool
    // that runs the task; ids must be below the n given to the constructor.
    Task task(size_t id) {
        return [this, id] {
            {
                // The id is recorded before the signal is posted, so a test that has waited for a
                // start also finds it in the set. The inner scope ends the lock before the task
                // parks; otherwise one parked task would block every other start.
                std::lock_guard lock(mutex_);
                started_.insert(id);
            }
            started_signal_.post();
            (void)releases_[id]->try_acquire_for(kHangGuard);
        };
    }
    void release(size_t id) { releases_[id]->release(); }
    // Each semaphore holds at most one release, so a task that was released earlier must have
    // taken that release before this runs.
    void release_all() {
        for (auto& r : releases_) r->release();
    }
    [[nodiscard]] bool wait_started(size_t times) { return started_signal_.wait(times); }

    /// True when exactly tasks 0 .. count-1 have started.
    bool started_prefix(size_t count) {
        std::lock_guard lock(mutex_);
        // Ids are distinct and start at 0, so the size and the largest id settle the question: {0,
        // 1, 3} has three entries, but its largest is 3 rather than 2, so it is not the prefix of
        // length 3.
        return started_.size() == count && (count == 0 || *started_.rbegin() == count - 1);
    }

private:
    std::vector<std::unique_ptr<std::binary_semaphore>> releases_;
    std::mutex mutex_;
    std::set<size_t> started_;  // guarded by mutex_
    Signal started_signal_;
};

TEST(WorkerPool, OneWorkerStartsAndFinishesTasksInSubmissionOrder) {
    constexpr int kTasks = 50;
    std::mutex mutex;
    std::vector<int> events;  // guarded by mutex: +i on start, -i on finish (ids from 1)
    Signal done;
    WorkerPool pool;
    pool.start(1);
    for (int id = 1; id <= kTasks; ++id) {
        // Start and finish are logged under two separate locks, leaving a gap in which an
        // overlapping task could log its own start. With a strictly serial worker the list reads
        // 1, -1, 2, -2 and so on.
        pool.submit([&, id] {
            {
                std::lock_guard lock(mutex);
                events.push_back(id);
            }
            std::lock_guard lock(mutex);
            events.push_back(-id);
            done.post();
        });
    }
    ASSERT_TRUE(done.wait(kTasks));
    std::vector<int> expected;
    for (int id = 1; id <= kTasks; ++id) expected.insert(expected.end(), {id, -id});
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, expected);
}

TEST(WorkerPool, TasksSubmittedBeforeStartRunOnceStarted) {
    Signal done;
    WorkerPool pool;
    for (int i = 0; i < 3; ++i) pool.submit([&] { done.post(); });
    // With no worker to take them, all three tasks must still be counted as queued, and submitting
    // must not create workers by itself.
    EXPECT_EQ(pool.queued(), 3u);
    EXPECT_EQ(pool.running_count(), 0u);
    pool.start(2);
    ASSERT_TRUE(done.wait(3));
    EXPECT_EQ(pool.queued(), 0u);
}

// Also shows first-in, first-out hand-out with several workers: each worker
// freed by a release takes exactly the next task in submission order.
TEST(WorkerPool, TasksLeftByStopRunInOrderWithTheNextWorkers) {
    constexpr size_t kWorkers = 2, kTasks = 7;
    ParkedTasks tasks(kTasks);
    WorkerPool pool;
    // Starting and stopping first makes this a pool that has already lost a set of workers, and
    // the new count of 2 differs from the old 3, so the check on running_count cannot pass on a
    // stale value.
    pool.start(3);
    pool.stop();
    for (size_t id = 0; id < kTasks; ++id) pool.submit(tasks.task(id));
    EXPECT_EQ(pool.queued(), kTasks);
    EXPECT_TRUE(tasks.started_prefix(0));

    pool.start(kWorkers);
    EXPECT_EQ(pool.running_count(), kWorkers);
    ASSERT_TRUE(tasks.wait_started(kWorkers));
    EXPECT_TRUE(tasks.started_prefix(kWorkers));
    // Releasing one task frees exactly one worker. With two workers, releasing task 0 lets task 2
    // start, so the started set must be 0 to 2, a prefix of length 0 + 2 + 1. The loop ends at id
    // 4, whose release starts the last task, 6.
    for (size_t id = 0; id + kWorkers < kTasks; ++id) {
        tasks.release(id);
        ASSERT_TRUE(tasks.wait_started(1)) << "after releasing task " << id;
        EXPECT_TRUE(tasks.started_prefix(id + kWorkers + 1)) << "after releasing task " << id;
    }
    // Tasks 5 and 6 are still parked here; without this the pool's destructor would wait for them
    // until the hang guard runs out. The earlier tasks have already used their first release, so a
    // second one is within the semaphore's limit.
    tasks.release_all();
}

TEST(WorkerPool, StartCreatesWorkersOnlyWhenThePoolHasNone) {
    std::atomic<int> threads_made{0};
    WorkerPool pool([&](WorkerPool::WorkerBody body) {
        ++threads_made;
        return std::jthread(std::move(body));
    });
    pool.start(4);
    pool.start(8);
    EXPECT_EQ(pool.running_count(), 4u);
    pool.await_grown();
    EXPECT_EQ(threads_made.load(), 4);

    pool.stop();
    pool.start(2);
    EXPECT_EQ(pool.running_count(), 2u);
    pool.await_grown();
    EXPECT_EQ(threads_made.load(), 6);
}

TEST(WorkerPool, TheCallerOfStartMakesOneThreadAndTheWorkersTheRest) {
    // A loop thread's first operation starts the pool: it pays for one
    // thread, not for the whole pool.
    constexpr uint32_t kWorkers = 6;
    std::mutex mutex;
    std::vector<std::thread::id> makers;  // guarded by mutex
    WorkerPool pool([&](WorkerPool::WorkerBody body) {
        {
            std::lock_guard lock(mutex);
            makers.push_back(std::this_thread::get_id());
        }
        return std::jthread(std::move(body));
    });
    pool.start(kWorkers);
    pool.await_grown();
    std::lock_guard lock(mutex);
    ASSERT_EQ(makers.size(), kWorkers);
    EXPECT_EQ(std::count(makers.begin(), makers.end(), std::this_thread::get_id()), 1);
}

TEST(WorkerPool, StopDuringGrowthLeavesNoWorkerBehind) {
    std::atomic<int> live{0};
    WorkerPool pool([&](WorkerPool::WorkerBody body) {
        return std::jthread([&live, body = std::move(body)](std::stop_token stop) {
            ++live;
            body(std::move(stop));
            --live;
        });
    });
    for (int round = 0; round < 50; ++round) {
        pool.start(8);
        pool.stop();
        pool.await_grown();
    }
    pool.start(3);
    pool.await_grown();
    EXPECT_EQ(pool.running_count(), 3u);
    pool.stop();
    // A worker made for a stopped run is joined by its maker, which stop waited for.
    EXPECT_EQ(live.load(), 0);
}

TEST(WorkerPool, StopWithoutRunningWorkersChangesNothing) {
    WorkerPool never_started;
    never_started.submit([] {});
    never_started.stop();
    never_started.stop();
    EXPECT_EQ(never_started.running_count(), 0u);
    // The queued task survives both stops: stop ends workers and leaves the queue alone.
    EXPECT_EQ(never_started.queued(), 1u);

    WorkerPool stopped_twice;
    stopped_twice.start(2);
    stopped_twice.stop();
    stopped_twice.stop();
    EXPECT_EQ(stopped_twice.running_count(), 0u);
}

TEST(WorkerPool, TaskCanSubmitAnotherTask) {
    Signal done;
    WorkerPool pool;
    pool.start(1);
    // The only worker submits while it is running a task, so this would hang if the pool held its
    // queue lock during task execution.
    pool.submit([&] { pool.submit([&] { done.post(); }); });
    ASSERT_TRUE(done.wait());
}

// A worker stays awake for a while after each task: a call issued one
// after another must reach it whether it comes inside that window, at its
// edge or after the worker went to sleep (a lost hand-over hangs here).
TEST(WorkerPool, EachTaskOfACallerWaitingForTheLastOneRunsWhateverTheGap) {
    using std::chrono::microseconds;
    const microseconds gaps[] = {microseconds(0), WorkerPool::kStayAwake / 2, WorkerPool::kStayAwake,
                                 WorkerPool::kStayAwake * 2, microseconds(2000)};
    for (uint32_t workers : {1u, 3u}) {
        WorkerPool pool;
        pool.start(workers);
        for (microseconds gap : gaps) {
            for (int i = 0; i < 200; ++i) {
                Signal done;
                pool.submit([&] { done.post(); });
                ASSERT_TRUE(done.wait()) << workers << " workers, gap " << gap.count() << " us";
                if (gap.count() > 0) std::this_thread::sleep_for(gap);
            }
        }
    }
}

// The worker staying awake takes the first task; the second, submitted in
// the same window, must still wake a sleeping worker: here the first waits
// for the second.
TEST(WorkerPool, TwoTasksSubmittedWhileAWorkerStaysAwakeBothRun) {
    for (int round = 0; round < 200; ++round) {
        Signal warmed, second_ran, both;
        WorkerPool pool;
        pool.start(2);
        pool.submit([&] { warmed.post(); });
        ASSERT_TRUE(warmed.wait());
        pool.submit([&] {
            if (second_ran.wait()) both.post();
        });
        pool.submit([&] { second_ran.post(); });
        ASSERT_TRUE(both.wait()) << "round " << round;
    }
}

TEST(WorkerPool, MisbehavingTaskIsDroppedAndItsWorkerKeepsServing) {
    struct Case {
        const char* name;
        Task task;
    };
    Case cases[] = {
        {"empty task", Task{}},
        {"throws std::exception", [] { throw std::runtime_error("broken contract"); }},
        {"throws a non-exception", [] { throw 42; }},
    };
    Signal next_ran;
    WorkerPool pool;
    pool.start(1);
    // The loop variable is a non-const reference so that the task can be moved out. A good task
    // follows each bad one on the single worker, so its signal arrives only if that worker
    // survived.
    for (Case& c : cases) {
        pool.submit(std::move(c.task));
        pool.submit([&] { next_ran.post(); });
        ASSERT_TRUE(next_ran.wait()) << c.name;
    }
}

TEST(WorkerPool, ThreadCreationFailureKeepsAndCountsTheWorkersMade) {
    constexpr uint32_t kWanted = 4;
    for (int fail_at : {0, 1, 3}) {
        SCOPED_TRACE("creation " + std::to_string(fail_at) + " fails");
        std::atomic<int> creations{0};
        std::atomic<int> live_threads{0};
        Signal ran;
        WorkerPool pool([&](WorkerPool::WorkerBody body) {
            if (creations++ == fail_at) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
            return std::jthread([&live_threads, body = std::move(body)](std::stop_token stop) {
                ++live_threads;
                body(std::move(stop));
                --live_threads;
            });
        });

        // The caller makes the first worker, the workers the rest: only the
        // first failure reaches the caller; a later one ends the growth.
        if (fail_at == 0) {
            EXPECT_THROW(pool.start(kWanted), std::system_error);
        } else {
            pool.start(kWanted);
            pool.await_grown();
        }
        EXPECT_EQ(pool.running_count(), static_cast<uint32_t>(fail_at));
        // The lock is free again and the partial set serves the queue.
        pool.submit([&] { ran.post(); });
        if (fail_at > 0) {
            ASSERT_TRUE(ran.wait());
        }

        pool.stop();
        EXPECT_EQ(live_threads.load(), 0) << "stop must reach the workers made before the failure";
        pool.start(kWanted);
        pool.await_grown();
        EXPECT_EQ(pool.running_count(), kWanted);
        EXPECT_EQ(creations.load(), fail_at + 1 + static_cast<int>(kWanted));
        if (fail_at == 0) {
            ASSERT_TRUE(ran.wait()) << "the task queued while no worker existed";
        }
    }
}

TEST(WorkerPool, WorkersBlockAsynchronousSignalsOnly) {
    sigset_t caller_before, caller_after, worker;
    // A null new set makes pthread_sigmask only read the mask. New threads inherit their creator's
    // mask, so reading the caller's on both sides of start shows whether creating workers left it
    // altered.
    pthread_sigmask(SIG_SETMASK, nullptr, &caller_before);
    Signal read;
    WorkerPool pool;
    pool.start(1);
    pthread_sigmask(SIG_SETMASK, nullptr, &caller_after);
    // The mask belongs to the calling thread, so it has to be read from inside a task.
    pool.submit([&] {
        pthread_sigmask(SIG_SETMASK, nullptr, &worker);
        read.post();
    });
    ASSERT_TRUE(read.wait());

    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGCHLD, SIGALRM, SIGPIPE}) {
        EXPECT_TRUE(sigismember(&worker, sig)) << "signal " << sig << " reaches a worker";
        EXPECT_EQ(sigismember(&caller_after, sig), sigismember(&caller_before, sig))
            << "start changed the caller's mask for signal " << sig;
    }
    // These are raised by the faulting thread itself, and blocking them would keep a crash handler
    // from running.
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        EXPECT_FALSE(sigismember(&worker, fault)) << "fault " << fault << " blocked in a worker";
}

TEST(WorkerPool, DestructionDropsQueuedTasksUnrun) {
    for (bool started_before : {false, true}) {
        SCOPED_TRACE(started_before ? "stopped pool" : "never started pool");
        auto held = std::make_shared<int>(0);
        std::atomic<bool> ran{false};
        {
            WorkerPool pool;
            if (started_before) {
                pool.start(2);
                pool.stop();
            }
            pool.submit([held, &ran] { ran = true; });
        }
        EXPECT_FALSE(ran.load());
        EXPECT_EQ(held.use_count(), 1) << "the task was not destroyed";
    }
}

// Work that may block (a FIFO's open) gets at most half of the workers: with
// that lane full, ordinary tasks still find a worker, and the slow tasks
// behind wait for a slow one to end, in submission order.
TEST(WorkerPool, SlowWorkLeavesHalfThePoolToOrdinaryWork) {
    constexpr size_t kWorkers = 4;
    ParkedTasks slow(kWorkers);
    Signal ordinary;
    WorkerPool pool;
    pool.start(kWorkers);
    EXPECT_EQ(pool.slow_limit(), kWorkers / 2);
    for (size_t id = 0; id < kWorkers; ++id) pool.submit(may_block(slow.task(id)));
    ASSERT_TRUE(slow.wait_started(kWorkers / 2));
    for (size_t i = 0; i < kWorkers; ++i) pool.submit([&] { ordinary.post(); });
    ASSERT_TRUE(ordinary.wait(kWorkers));
    EXPECT_TRUE(slow.started_prefix(kWorkers / 2));
    slow.release(0);
    ASSERT_TRUE(slow.wait_started(1));
    EXPECT_TRUE(slow.started_prefix(kWorkers / 2 + 1));
    slow.release_all();
}

// A task that finds out it may block (an open that met a FIFO) takes a place
// in the slow lane, if there is one, and then counts against it like slow work.
TEST(WorkerPool, ATaskEntersTheSlowLaneOnlyWhileItHasRoom) {
    ParkedTasks parked(1);
    std::atomic<int> entered{-1}, refused{-1};
    Signal done;
    WorkerPool pool;
    EXPECT_FALSE(pool.enter_slow_lane()) << "not a worker";
    pool.start(2);  // a lane of one
    pool.submit([&] {
        entered = pool.enter_slow_lane();
        parked.task(0)();
    });
    ASSERT_TRUE(parked.wait_started(1));
    pool.submit([&] {
        refused = !pool.enter_slow_lane();
        done.post();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(refused, 1);
    parked.release_all();
}

// stop never waits on slow work, nor on ordinary work past its patience: the
// workers inside them are left to finish on their own, the pool serves again
// once restarted, and only the destructor waits for them.
TEST(WorkerPool, StopLeavesWorkersInsideLongTasksAndTheDestructorWaitsForThem) {
    for (const bool slow_work : {true, false}) {
        SCOPED_TRACE(slow_work ? "slow work" : "ordinary work");
        ParkedTasks parked(1);
        std::atomic<bool> finished{false};
        Signal served;
        {
            WorkerPool pool;
            pool.start(2);
            Task long_task = [&] {
                parked.task(0)();
                finished = true;
            };
            pool.submit(slow_work ? may_block(std::move(long_task)) : std::move(long_task));
            ASSERT_TRUE(parked.wait_started(1));
            pool.stop(slow_work ? std::chrono::hours(1) : std::chrono::milliseconds(0));
            EXPECT_EQ(pool.running_count(), 0u);
            EXPECT_FALSE(finished);

            pool.start(2);
            pool.submit(may_block([&] { served.post(); }));  // the lane is the new workers'
            EXPECT_TRUE(served.wait());
            pool.stop();
            parked.release(0);
        }
        EXPECT_TRUE(finished);
    }
}

#if defined(__GLIBCXX__)
// The interpreter ends a thread that reaches for it during finalisation with
// pthread_exit; swallowing that unwind would abort the process.
TEST(WorkerPool, TaskEndingItsOwnThreadLeavesTheRestServing) {
    Signal ran;
    WorkerPool pool;
    pool.start(2);
    pool.submit([] { pthread_exit(nullptr); });
    pool.submit([&] { ran.post(); });
    ASSERT_TRUE(ran.wait());
    pool.stop();
}
#endif

TEST(WorkerPoolDeathTest, ProcessExitsCleanlyWithTheSharedPoolRunning) {
    // The threadsafe style runs the test binary afresh for the child instead of going on from a
    // bare fork, which would copy only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit runs static destructors while the shared pool still has workers, which is the
    // situation under test. A task that never runs leaves with code 3 through _Exit, which skips
    // those destructors, so the two failures can be told apart.
    EXPECT_EXIT(
        {
            WorkerPool& pool = WorkerPool::instance();
            pool.start(2);
            Signal ran;
            pool.submit([&] { ran.post(); });
            if (!ran.wait()) std::_Exit(3);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvex
