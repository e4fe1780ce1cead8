// OperationGate: barriers after earlier operations, later operations after barriers.
#include "backend/operation_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/worker_pool.h"
#include "runtime_test_support.h"

namespace quorvex {
namespace {

using testing_support::Signal;

// What the tests record, in the order it happened.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A file's core with its gate, as a backend sets them up. A test whose pool
// threads end operations stops the pool before the file goes: a worker may
// still be inside the gate after the last signal it posted.
struct GatedFile {
    explicit GatedFile(WorkerPool& pool) : core(-1, false) {
        gate = std::make_shared<OperationGate>(core, pool);
        core.idle_listener = gate;
    }
    /// The core as a barrier's GateRelease holds it (owned here instead).
    std::shared_ptr<FileCore> core_ref() { return std::shared_ptr<FileCore>(std::shared_ptr<void>(), &core); }
    FileCore core;
    std::shared_ptr<OperationGate> gate;
};

// An operation that the gate may defer: counted in pending when it starts.
Task operation(FileCore& core, Journal& journal, std::string name) {
    return [&core, &journal, name] {
        core.begin_operation();
        journal.add(name);
    };
}

TEST(OperationGate, BarrierWaitsForEarlierOperationsAndHoldsLaterOnes) {
    Journal journal;
    Signal barrier_ran, later_ran;
    WorkerPool pool;
    pool.start(2);
    GatedFile file(pool);

    file.core.begin_operation();  // an earlier operation, still running
    file.gate->add_barrier([&] {
        journal.add("barrier");
        file.gate->finished();
        file.core.end_operation();  // its own completion
        barrier_ran.post();
    });
    EXPECT_TRUE(file.gate->blocked());
    Task later = [&] {
        file.core.begin_operation();
        journal.add("later");
        file.core.end_operation();
        later_ran.post();
    };
    ASSERT_TRUE(file.gate->defer(later));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(journal.entries().empty());  // nothing runs while the earlier one is pending

    journal.add("earlier ends");
    file.core.end_operation();  // the last completion starts the barrier
    ASSERT_TRUE(barrier_ran.wait());
    ASSERT_TRUE(later_ran.wait());
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"earlier ends", "barrier", "later"}));
    EXPECT_FALSE(file.gate->blocked());
    Task unblocked = operation(file.core, journal, "direct");
    EXPECT_FALSE(file.gate->defer(unblocked));  // nothing blocks: the caller starts it
    EXPECT_TRUE(static_cast<bool>(unblocked));
}

TEST(OperationGate, ConsecutiveBarriersRunInCallOrderWithOperationsBetween) {
    Journal journal;
    Signal all_done;
    WorkerPool pool;
    pool.start(4);
    GatedFile file(pool);

    auto barrier = [&](std::string name, bool last) {
        return [&, name, last] {
            journal.add(name);
            file.gate->finished();
            file.core.end_operation();
            if (last) all_done.post();
        };
    };
    file.gate->add_barrier(barrier("first", false));
    for (int i = 0; i < 3; ++i) {
        Task op = [&file, &journal, i] {
            file.core.begin_operation();
            journal.add("op" + std::to_string(i));
            file.core.end_operation();
        };
        if (!file.gate->defer(op)) op();
    }
    file.gate->add_barrier(barrier("second", true));
    ASSERT_TRUE(all_done.wait());
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"first", "op0", "op1", "op2", "second"}));
    EXPECT_FALSE(file.gate->blocked());
}

// Completions end on pool threads while the test thread keeps issuing
// operations and barriers: every barrier must see nothing pending that was
// issued before it (checked through a count of unfinished earlier ones).
TEST(OperationGate, BarriersNeverOvertakeEarlierOperationsUnderLoad) {
    constexpr int kRounds = 300;
    std::atomic<int> unfinished{0};
    std::atomic<int> overtaken{0};
    Signal barriers_done;
    WorkerPool pool;
    pool.start(4);
    GatedFile file(pool);

    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 3; ++i) {
            Task op = [&] {
                file.core.begin_operation();
                unfinished.fetch_add(1);
                pool.submit([&] {
                    unfinished.fetch_sub(1);
                    file.core.end_operation();
                });
            };
            if (!file.gate->defer(op)) op();
        }
        file.gate->add_barrier([&] {
            if (unfinished.load() != 0) overtaken.fetch_add(1);
            file.gate->finished();
            file.core.end_operation();
            barriers_done.post();
        });
    }
    ASSERT_TRUE(barriers_done.wait(kRounds));
    pool.stop();
    EXPECT_EQ(overtaken.load(), 0);
}

// A barrier the pool drops unrun (cleanup) still opens the gate: its
// GateRelease does, as the task is destroyed.
TEST(OperationGate, BarrierDroppedUnrunStillReleasesLaterOperations) {
    Journal journal;
    WorkerPool pool;  // never started: the barrier waits in its queue
    GatedFile file(pool);
    file.gate->add_barrier([release = GateRelease(file.gate, file.core_ref()), &journal]() mutable {
        journal.add("barrier");
        release();
    });
    Task later = operation(file.core, journal, "later");
    ASSERT_TRUE(file.gate->defer(later));
    EXPECT_EQ(pool.drop_queued(), 1u);
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"later"});
    EXPECT_FALSE(file.gate->blocked());
    file.core.end_operation();  // the barrier's count, ended by its (cancelled) completion
    file.core.end_operation();  // the later operation's
}

// A barrier's release keeps its file's core until it has opened the gate,
// which works on the core: the task's other captures (a request, posted as
// cancelled when the pool drops the task, and let go on the loop's thread)
// may hold the core's last other reference and go first (AddressSanitizer
// sees the gate write into a freed core otherwise).
TEST(OperationGate, ReleaseKeepsItsCoreUntilTheGateOpens) {
    WorkerPool pool;  // never started: the barrier waits in its queue
    auto core = std::make_shared<FileCore>(-1, false);
    auto gate = std::make_shared<OperationGate>(*core, pool);
    core->idle_listener = gate;
    gate->add_barrier([] {});  // running, as far as the gate knows
    GateRelease release(gate, core);
    std::weak_ptr<FileCore> watched = core;
    core.reset();  // every other holder lets go
    gate.reset();
    EXPECT_FALSE(watched.expired());
    release();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(pool.drop_queued(), 1u);
}

}  // namespace
}  // namespace quorvex
