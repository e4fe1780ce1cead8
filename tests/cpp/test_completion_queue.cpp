// CompletionQueue: the wake-up rule, posting order, and many posting threads.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/wakeup_fd.h"
#include "runtime/completion_queue.h"

namespace quorvex {
namespace {

// A completion that records how it was settled.
struct Record final : Completion {
    int id = 0;
    int64_t settled_with = 0;
    // Kept apart from settled_with because 0 is a valid result and could not show whether settle
    // ran.
    bool settled = false;
    bool abandoned = false;
    void settle(int64_t result) noexcept override {
        settled = true;
        settled_with = result;
    }
    void abandon() noexcept override { abandoned = true; }
};

// Counts wake-ups. The count is atomic because a wake-up may come from the queue's timer thread as
// well as from a posting thread.
struct WakeCounter {
    std::atomic<int> count{0};
    // The returned function holds a pointer to this counter, so the counter has to outlive the
    // queue; the tests declare it first.
    CompletionQueue::Wake wake() {
        return [this] { count.fetch_add(1); };
    }
};

// Settles everything taken; returns the ids in order.
std::vector<int> settle_all(CompletionQueue& queue) {
    std::vector<int> ids;
    CompletionBatch batch = queue.take();
    int64_t result = 0;
    // pop hands over one completion at a time, writes its result through the reference and returns
    // null once the batch is empty.
    while (Completion* c = batch.pop(result)) {
        c->settle(result);
        // The downcast holds because the tests in this file post nothing but Records.
        ids.push_back(static_cast<Record*>(c)->id);
    }
    return ids;
}

TEST(CompletionQueue, TheLastInFlightWakesOnceForTheWholeBatch) {
    WakeCounter wakes;
    // The first value is the number of waiting completions that makes a batch full, the last the
    // deadline in microseconds. With 64 and one second, neither can cause the wake-up here.
    auto queue = CompletionQueue::create({64, false, 1'000'000}, wakes.wake());
    std::vector<Record> records(3);
    for (int i = 0; i < 3; ++i) {
        records[static_cast<size_t>(i)].id = i;
        // An operation must be begun before it is posted, and all three are begun before the first
        // post. Otherwise that post would find itself the last in flight and wake at once.
        queue->begin_operation();
    }
    queue->post(&records[0], 10);
    queue->post(&records[1], -5);
    EXPECT_EQ(wakes.count.load(), 0);  // neither full nor last, and the deadline is a second away
    queue->post(&records[2], 30);
    EXPECT_EQ(wakes.count.load(), 1);
    EXPECT_EQ(queue->in_flight(), 0);
    EXPECT_EQ(settle_all(*queue), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(records[1].settled_with, -5);
    EXPECT_EQ(queue->drains(), 1u);
}

TEST(CompletionQueue, AFullBatchWakesAndTheNextBatchWakesAgainOnlyAfterADrain) {
    WakeCounter wakes;
    auto queue = CompletionQueue::create({2, false, 1'000'000}, wakes.wake());
    std::vector<Record> records(5);
    // Five operations are begun so that the first four posts are never the last in flight, and
    // only the batch size of 2 can trigger a wake-up.
    for (auto& r : records) {
        (void)r;
        queue->begin_operation();
    }
    queue->post(&records[0], 0);
    queue->post(&records[1], 0);  // full
    EXPECT_EQ(wakes.count.load(), 1);
    queue->post(&records[2], 0);  // the wake-up is still out: no second one
    queue->post(&records[3], 0);
    EXPECT_EQ(wakes.count.load(), 1);
    // One take collects everything waiting, here twice the batch size, and allows the next wake-up
    // to be sent.
    EXPECT_EQ(settle_all(*queue).size(), 4u);
    queue->post(&records[4], 0);  // last in flight
    EXPECT_EQ(wakes.count.load(), 2);
    settle_all(*queue);
}

TEST(CompletionQueue, ABatchWaitingOnNeitherIsFlushedAtItsDeadline) {
    std::latch woken(1);
    auto queue = CompletionQueue::create({64, false, 2000}, [&] { woken.count_down(); });
    Record first, second;
    // Two operations are begun but only one is posted before the wait, so the batch is neither
    // full nor the last in flight, and only the 2 ms deadline can send the wake-up.
    queue->begin_operation();
    queue->begin_operation();
    queue->post(&first, 1);  // another operation is still in flight
    woken.wait();            // sent by the timer thread
    EXPECT_EQ(queue->wakeups(), 1u);
    settle_all(*queue);
    queue->post(&second, 2);
}

TEST(CompletionQueue, AnInlineCompletionThatEndsTheFlightWakesForWhatWaits) {
    WakeCounter wakes;
    auto queue = CompletionQueue::create({64, false, 1'000'000}, wakes.wake());
    Record posted;
    queue->begin_operation();
    queue->begin_operation();
    queue->post(&posted, 0);
    EXPECT_EQ(wakes.count.load(), 0);
    // Ends an operation that posts nothing. The flight count drops to 0 while a completion still
    // waits, and without a wake-up here that completion would sit until its deadline.
    queue->end_inline();
    EXPECT_EQ(wakes.count.load(), 1);
    settle_all(*queue);
    queue->begin_operation();
    queue->end_inline();  // nothing waits: no wake-up
    EXPECT_EQ(wakes.count.load(), 1);
}

TEST(CompletionQueue, AFailedWakeUpLetsTheNextTrySend) {
    WakeCounter wakes;
    // With a batch size of 1 each post fills a batch, so only a wake-up still out can keep a post
    // silent.
    auto queue = CompletionQueue::create({1, false, 1'000'000}, wakes.wake());
    Record a, b;
    queue->begin_operation();
    queue->begin_operation();
    queue->post(&a, 0);
    // Withdraws the wake-up sent by the first post. Without this call the queue would count it as
    // still out and the second post would send none.
    queue->wake_failed();
    queue->post(&b, 0);
    EXPECT_EQ(wakes.count.load(), 2);
    // The completion whose wake-up failed was kept and comes out together with the later one.
    EXPECT_EQ(settle_all(*queue).size(), 2u);
}

// Many threads post while the consumer drains whenever the wake-up
// descriptor says so: every completion arrives exactly once, in the order
// each thread posted it, and no wake-up is lost (the drain would hang).
// The loop's brief wait ends when the other thread posts its one operation,
// however late within the limit, and gives up at the limit when nothing
// comes; either way the record stays queued until the loop takes it. A post
// made while the loop waits leaves its wake-up to the waiter (owed); one
// made before the wait, or after it gave up, sends it as usual.
// One operation in flight on a queue whose batches wait for nothing but it.
struct OneInFlight {
    OneInFlight() { queue->begin_operation(); }
    WakeCounter wakes;
    std::shared_ptr<CompletionQueue> queue = CompletionQueue::create({64, false, 1'000'000}, wakes.wake());
    Record record;
};

TEST(CompletionQueue, AQuickPostWaitEndsAtThePostOrAtItsLimit) {
    using QuickPost = CompletionQueue::QuickPost;
    OneInFlight one;
    auto& [wakes, queue, record] = one;
    EXPECT_EQ(queue->await_quick_post(std::chrono::nanoseconds(0)), QuickPost::not_yet);
    EXPECT_EQ(queue->await_quick_post(std::chrono::microseconds(5)), QuickPost::not_yet);

    std::latch waiting(1);
    std::thread poster([&] {
        waiting.wait();
        queue->post(&record, 7);
    });
    waiting.count_down();
    // A liveness bound only: the post comes long before it. The poster may
    // run before the wait starts (signalled) or during it (owed).
    const QuickPost outcome = queue->await_quick_post(std::chrono::seconds(30));
    poster.join();
    ASSERT_NE(outcome, QuickPost::not_yet);
    EXPECT_FALSE(record.settled);  // the waiter settles nothing
    EXPECT_EQ(wakes.count.load(), outcome == QuickPost::owed ? 0 : 1);
    if (outcome == QuickPost::owed) queue->send_owed_wake();
    EXPECT_EQ(wakes.count.load(), 1);
    EXPECT_EQ(settle_all(*queue), (std::vector<int>{0}));
    EXPECT_EQ(record.settled_with, 7);
    EXPECT_EQ(queue->await_quick_post(std::chrono::nanoseconds(0)), QuickPost::signalled);  // nothing in flight
}

// The wait gave up before the post: the post, finding no waiter, sends its
// wake-up, and the next wait owes nothing.
TEST(CompletionQueue, APostAfterTheWaitGaveUpSendsItsWakeup) {
    using QuickPost = CompletionQueue::QuickPost;
    OneInFlight one;
    auto& [wakes, queue, record] = one;
    EXPECT_EQ(queue->await_quick_post(std::chrono::microseconds(1)), QuickPost::not_yet);
    queue->post(&record, 3);
    EXPECT_EQ(wakes.count.load(), 1);
    EXPECT_EQ(settle_all(*queue), (std::vector<int>{0}));
}

// Many threads post while the consumer drains whenever the wake-up
// descriptor says so: every completion arrives exactly once, in the order
// each thread posted it, and no wake-up is lost (the drain would hang).
TEST(CompletionQueue, ThousandsFromSeveralThreadsThroughAWakeupDescriptor) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    // The wake function captures this pointer by value, so the descriptor lives at least as long
    // as that function.
    auto fd = std::make_shared<sys::WakeupFd>();
    auto queue = CompletionQueue::create({32, true, 500}, [fd] { fd->signal(); });
    std::vector<Record> records(kThreads * kEach);
    for (size_t i = 0; i < records.size(); ++i) records[i].id = static_cast<int>(i);
    // Beginning all operations up front keeps the flight count above 0 until the very last post.
    for (size_t i = 0; i < records.size(); ++i) queue->begin_operation();
    std::latch start(kThreads + 1);
    // Declared after the queue, the records and the latch, so if an assertion below returns early,
    // the threads are joined before anything they use is destroyed.
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread owns a block of consecutive ids, which lets the consumer recover the
            // poster by division: id 12345 / 5000 is thread 2.
            for (int i = 0; i < kEach; ++i) queue->post(&records[static_cast<size_t>(t * kEach + i)], t);
        });
    }
    start.arrive_and_wait();
    std::vector<int> last_seen(kThreads, -1);
    size_t received = 0;
    while (received < records.size()) {
        pollfd p{fd->read_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "a wake-up was lost with " << received << " received";
        // Consumed before the drain, not after. A signal sent during the drain then leaves the
        // descriptor readable for the next poll, whereas consuming afterwards could swallow it.
        fd->consume();
        for (int id : settle_all(*queue)) {
            int thread = id / kEach;
            // Strictly greater rules out both a reordering and a duplicate within one thread's
            // posts.
            EXPECT_GT(id, last_seen[static_cast<size_t>(thread)]);
            last_seen[static_cast<size_t>(thread)] = id;
            ++received;
        }
    }
    // Clearing the vector joins the posters before the final counters are read.
    posters.clear();
    EXPECT_EQ(queue->in_flight(), 0);
    EXPECT_LE(queue->wakeups(), records.size());
    for (auto& r : records) EXPECT_TRUE(r.settled);
}

TEST(WakeupFd, SignalsFoldIntoOneReadableStateUntilConsumed) {
    sys::WakeupFd fd;
    pollfd p{fd.read_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    fd.signal();
    // Two signals before a consume leave the same readable state as one, so the single consume
    // below is enough to clear both.
    fd.signal();
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    fd.consume();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace quorvex
