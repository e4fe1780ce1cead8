// Closing channels: cancellation, the cleanup handler, release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "dispatch_test_support.h"
#include "platform/dispatch/executor.h"

namespace quorvex::dispatch {
namespace {

using testing::CleanupRecorder;
using testing::data_of;
using testing::kPatience;
using testing::ParkedThreads;
using testing::pattern;
using testing::ReadRecorder;
using testing::TempFile;
using testing::WriteRecorder;

// A read of /dev/zero never reaches an end of file: only a stop ends it.
TEST(DispatchChannelClose, StopEndsALongReadWithEcanceledThenCleansUpOnce) {
    // However many times a channel is closed, the outcome must be the same: the read is cancelled
    // and the cleanup runs once. The second sequence shows that a stop still takes effect after a
    // graceful close.
    const std::vector<std::vector<CloseMode>> sequences = {
        {CloseMode::stop},
        {CloseMode::graceful, CloseMode::stop},
        {CloseMode::stop, CloseMode::stop, CloseMode::graceful},
    };
    const sys::UniqueFd zero(::open("/dev/zero", O_RDONLY));
    ASSERT_TRUE(zero);
    for (size_t s = 0; s < sequences.size(); ++s) {
        SCOPED_TRACE(::testing::Message() << "close sequence " << s);
        const Queue queue = Queue::create_serial("test.stop.reads");
        const Queue cleanup_queue = Queue::create_serial("test.stop.cleanup");
        std::atomic<bool> read_ended{false};
        bool cleanup_after_read = false;  // cleanup handler only, then the test
        CleanupRecorder cleanup;
        auto channel = Channel::create_random(
            zero.get(), cleanup_queue, cleanup.handler([&] { cleanup_after_read = read_ended.load(); }));
        ASSERT_TRUE(channel);
        channel->set_high_water(65536);

        ReadRecorder reader(queue);
        // The length is far beyond what could ever be delivered, so the read cannot finish by
        // itself. The wrapper passes each call to the recorder and then sets the flag that the
        // cleanup handler looks at.
        channel->read(0, SIZE_MAX / 2, queue,
                      [&, record = reader.handler()](bool done, Data data, int error) {
                          record(done, std::move(data), error);
                          if (done) read_ended.store(true);
                      });
        // Makes sure the read is under way before the close, which is why at least two calls are
        // expected: one with data and the final cancelled one.
        ASSERT_TRUE(reader.wait_first_call());
        for (CloseMode mode : sequences[s]) channel->close(mode);
        ASSERT_TRUE(reader.wait_done());
        ASSERT_TRUE(cleanup.wait());
        channel.reset();
        // Both queues are drained before the plain, non-atomic results are read on this thread.
        queue.barrier_sync();
        cleanup_queue.barrier_sync();

        const auto& calls = reader.calls();
        ASSERT_GE(calls.size(), 2u);
        for (size_t i = 0; i + 1 < calls.size(); ++i) {
            ASSERT_FALSE(calls[i].done) << "call " << i;
            ASSERT_EQ(calls[i].error, 0) << "call " << i;
            // Pieces delivered before the stop are full ones. The stop does not show up as a short
            // piece but as a separate last call without bytes.
            ASSERT_EQ(calls[i].bytes.size(), 65536u) << "call " << i;
        }
        EXPECT_TRUE(calls.back().done);
        EXPECT_EQ(calls.back().error, ECANCELED);
        EXPECT_EQ(calls.back().bytes, "");
        EXPECT_EQ(cleanup.calls(), 1);
        EXPECT_EQ(cleanup.last_error(), 0);
        // The cleanup handler saw the flag already set, so it ran after the read's final call
        // although the two use different queues.
        EXPECT_TRUE(cleanup_after_read);
    }
}

// With every I/O thread parked, the operations are still waiting for their
// first step when the stop comes: they must end without touching the file.
TEST(DispatchChannelClose, StopEndsOperationsThatHaveNotStarted) {
    const std::string original = pattern(8192);
    const TempFile file(original);
    const Queue queue = Queue::create_serial("test.stop.unstarted");
    CleanupRecorder cleanup;
    auto channel = Channel::create_random(file.fd(), queue, cleanup.handler());
    ASSERT_TRUE(channel);

    // Occupies the I/O threads until release, so neither operation below can take its first step
    // before the channel is stopped.
    ParkedThreads io(io_threads());
    ReadRecorder reader(queue);
    WriteRecorder writer(queue);
    const std::string payload = pattern(5000, 9);
    channel->read(0, 8192, queue, reader.handler());
    channel->write(100, data_of(payload), queue, writer.handler());
    channel->close(CloseMode::stop);
    // Only now can the I/O threads get to the two operations, which by this time are already
    // cancelled.
    io.release();

    ASSERT_TRUE(reader.wait_done());
    ASSERT_TRUE(writer.wait_done());
    ASSERT_TRUE(cleanup.wait());
    queue.barrier_sync();
    ASSERT_EQ(reader.calls().size(), 1u);
    EXPECT_EQ(reader.calls()[0].error, ECANCELED);
    EXPECT_TRUE(reader.calls()[0].done);
    EXPECT_EQ(writer.result().calls, 1);
    EXPECT_EQ(writer.result().error, ECANCELED);
    // Nothing was written, so the whole payload comes back as the remainder.
    EXPECT_TRUE(writer.result().remaining == payload);
    EXPECT_EQ(cleanup.calls(), 1);
    EXPECT_EQ(file.contents(), original);
}

// The handler queue is held by a parked handler, so nothing of the read can be
// delivered until after close: the cleanup must still wait for all of it.
TEST(DispatchChannelClose, GracefulCloseLetsOperationsFinishFirst) {
    const std::string content = pattern(256 * 1024);
    const TempFile file(content);
    const Queue queue = Queue::create_serial("test.graceful");
    const Queue cleanup_queue = Queue::create_serial("test.graceful.cleanup");
    std::atomic<bool> read_ended{false};
    bool cleanup_after_read = false;
    CleanupRecorder cleanup;
    auto channel = Channel::create_random(
        file.fd(), cleanup_queue, cleanup.handler([&] { cleanup_after_read = read_ended.load(); }));
    ASSERT_TRUE(channel);
    // Cuts the 256 KiB read into 64 pieces, which gives the cleanup many deliveries to overtake if
    // it did not wait.
    channel->set_high_water(4096);

    Semaphore gate;
    // The queue is serial, so this waiting handler holds back everything queued after it.
    queue.async([&] { gate.wait(); });
    ReadRecorder reader(queue);
    channel->read(0, content.size(), queue, [&, record = reader.handler()](bool done, Data data, int error) {
        record(done, std::move(data), error);
        if (done) read_ended.store(true);
    });
    // Unlike a stop, this lets the read run to its end: the checks below expect the full content
    // and error 0, not ECANCELED.
    channel->close(CloseMode::graceful);
    gate.signal();

    ASSERT_TRUE(reader.wait_done());
    ASSERT_TRUE(cleanup.wait());
    // Lets the cleanup handler return completely before its results are read.
    cleanup_queue.barrier_sync();
    EXPECT_TRUE(reader.bytes() == content);
    EXPECT_EQ(reader.calls().back().error, 0);
    EXPECT_EQ(cleanup.calls(), 1);
    EXPECT_TRUE(cleanup_after_read);
}

// Nothing outstanding: whether the cleanup runs inside close (or the release)
// depends only on its queue being idle. It runs as that queue's handler
// either way, and once.
TEST(DispatchChannelClose, WithNothingOutstandingCleanupRunsInsideCloseOnAnIdleQueue) {
    enum class Closing { graceful, stop, release };
    enum class CleanupQueue { idle, busy, closing_from_its_handler };
    struct Case {
        Closing closing;
        CleanupQueue state;
    };
    std::vector<Case> cases;
    // Combines three ways of closing with three states of the cleanup queue, nine cases in all.
    for (Closing closing : {Closing::graceful, Closing::stop, Closing::release}) {
        for (CleanupQueue state : {CleanupQueue::idle, CleanupQueue::busy, CleanupQueue::closing_from_its_handler}) {
            cases.push_back({closing, state});
        }
    }
    const TempFile file(pattern(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "closing " << static_cast<int>(c.closing) << " (graceful, stop, release)"
                                          << ", cleanup queue " << static_cast<int>(c.state)
                                          << " (idle, busy, closing from its handler)");
        const Queue cleanup_queue = Queue::create_serial("test.close.inline");
        std::atomic<bool> ran{false};
        std::thread::id ran_on;  // cleanup handler, then the test after it ran
        bool on_queue = false;   // likewise
        CleanupRecorder cleanup;
        auto channel = Channel::create_random(file.fd(), cleanup_queue, cleanup.handler([&] {
                                                  ran_on = std::this_thread::get_id();
                                                  on_queue = cleanup_queue.is_current();
                                                  ran.store(true);
                                              }));
        ASSERT_TRUE(channel);
        bool ran_before_return = false;
        // Closes in the way the case asks for and notes whether the cleanup had already run when
        // the call returned. In one case this runs on the cleanup queue itself instead of the
        // test's thread.
        auto close = [&] {
            if (c.closing == Closing::release) {
                channel.reset();
            } else {
                channel->close(c.closing == Closing::stop ? CloseMode::stop : CloseMode::graceful);
            }
            ran_before_return = ran.load();
        };
        Semaphore gate;  // outlives the handler that waits on it
        switch (c.state) {
            case CleanupQueue::idle: {
                // With the queue threads occupied, only the closing thread is free to run the
                // cleanup, so this case passes only if it runs inside the call.
                ParkedThreads parked(queue_threads());
                close();
                break;
            }
            case CleanupQueue::busy:
                // Either waiting to run or waiting at the gate, this handler keeps the queue busy
                // during the close. The cleanup must line up behind it and can run only after the
                // signal below.
                cleanup_queue.async([&] { gate.wait(); });
                close();
                gate.signal();
                break;
            case CleanupQueue::closing_from_its_handler:
                // The handler doing the close still occupies the serial queue, so running the
                // cleanup inside the call would nest two handlers of one queue. It has to wait
                // until this one returns.
                cleanup_queue.async(close);
                break;
        }
        ASSERT_TRUE(cleanup.wait());
        // Ensures that the handlers on the queue, including a close made from one, have finished
        // before their plain variables are read.
        cleanup_queue.barrier_sync();
        // Releasing a channel that was already closed must not lead to another cleanup; the count
        // below would show it. After a release this does nothing.
        channel.reset();

        EXPECT_EQ(ran_before_return, c.state == CleanupQueue::idle);
        if (c.state == CleanupQueue::idle) {
            // The third state gets no thread check, since the cleanup may run on whichever thread
            // serves the queue.
            EXPECT_EQ(ran_on, std::this_thread::get_id());
        } else if (c.state == CleanupQueue::busy) {
            EXPECT_NE(ran_on, std::this_thread::get_id());
        }
        // Holds for the inline case too: the cleanup counts as running on its queue even when the
        // closing thread executes it.
        EXPECT_TRUE(on_queue);
        EXPECT_EQ(cleanup.calls(), 1);
    }
}

TEST(DispatchChannelClose, OperationsAfterCloseEndAtOnceWithEcanceled) {
    const TempFile file(pattern(100));
    const Queue queue = Queue::create_serial("test.after.close");
    CleanupRecorder cleanup;
    auto channel = Channel::create_random(file.fd(), queue, cleanup.handler());
    ASSERT_TRUE(channel);
    channel->close();
    // The channel is fully closed and cleaned up before the operations below are submitted, so
    // they cannot slip in ahead of the close.
    ASSERT_TRUE(cleanup.wait());

    ReadRecorder reader(queue);
    WriteRecorder writer(queue);
    channel->read(0, 100, queue, reader.handler());
    channel->write(0, data_of("late"), queue, writer.handler());
    // Operations on a closed channel still report through their handlers, so a caller waiting for
    // the end is not left hanging.
    ASSERT_TRUE(reader.wait_done());
    ASSERT_TRUE(writer.wait_done());
    channel.reset();
    queue.barrier_sync();
    ASSERT_EQ(reader.calls().size(), 1u);
    EXPECT_EQ(reader.calls()[0].error, ECANCELED);
    EXPECT_EQ(writer.result().error, ECANCELED);
    EXPECT_EQ(writer.result().remaining, "late");
    EXPECT_EQ(cleanup.calls(), 1) << "release after close must not clean up again";
    EXPECT_EQ(file.contents(), pattern(100));
}

TEST(DispatchChannelClose, ThrowingHandlersStillLetTheChannelCleanUp) {
    const TempFile file(pattern(50000));
    const Queue queue = Queue::create_serial("test.throwing");
    CleanupRecorder cleanup;
    auto channel = Channel::create_random(file.fd(), queue, cleanup.handler());
    ASSERT_TRUE(channel);
    // Gives the read a known number of calls: 12 pieces of 4096 make 49152 bytes, and the
    // remaining 848 form the 13th.
    channel->set_high_water(4096);
    std::atomic<int> read_calls{0};
    std::atomic<int> write_calls{0};
    channel->read(0, 50000, queue, [&](bool, Data, int) {
        read_calls.fetch_add(1);
        // Thrown on each call, so the count below also shows that an exception does not stop the
        // later pieces from being delivered.
        throw std::runtime_error("read handler");
    });
    channel->write(0, data_of("x"), queue, [&](bool, Data, int) {
        write_calls.fetch_add(1);
        throw std::runtime_error("write handler");
    });
    // Released with both operations possibly still running. They must finish despite the
    // exceptions, because the cleanup waits for them.
    channel.reset();
    ASSERT_TRUE(cleanup.wait());
    // The handlers and the cleanup share this queue, so after this no counter can change any more.
    queue.barrier_sync();
    EXPECT_EQ(read_calls.load(), 13) << "12 full pieces and the last";
    EXPECT_EQ(write_calls.load(), 1);
    EXPECT_EQ(cleanup.calls(), 1);
}

}  // namespace
}  // namespace quorvex::dispatch
