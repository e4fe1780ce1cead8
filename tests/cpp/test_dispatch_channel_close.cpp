// Closing channels: cancellation, the cleanup handler, release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <memory>
#include <vector>

#include "dispatch_test_support.h"
#include "platform/dispatch/executor.h"

namespace quorvex::dispatch {
namespace {

using testing::CleanupRecorder;
using testing::data_of;
using testing::kPatience;
using testing::pattern;
using testing::ReadRecorder;
using testing::TempFile;
using testing::WriteRecorder;

// A read of /dev/zero never reaches an end of file: only a stop ends it.
TEST(DispatchChannelClose, StopEndsALongReadWithEcanceledThenCleansUpOnce) {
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
        channel->read(0, SIZE_MAX / 2, queue,
                      [&, record = reader.handler()](bool done, Data data, int error) {
                          record(done, std::move(data), error);
                          if (done) read_ended.store(true);
                      });
        ASSERT_TRUE(reader.wait_first_call());
        for (CloseMode mode : sequences[s]) channel->close(mode);
        ASSERT_TRUE(reader.wait_done());
        ASSERT_TRUE(cleanup.wait());
        channel.reset();
        queue.barrier_sync();
        cleanup_queue.barrier_sync();

        const auto& calls = reader.calls();
        ASSERT_GE(calls.size(), 2u);
        for (size_t i = 0; i + 1 < calls.size(); ++i) {
            ASSERT_FALSE(calls[i].done) << "call " << i;
            ASSERT_EQ(calls[i].error, 0) << "call " << i;
            ASSERT_EQ(calls[i].bytes.size(), 65536u) << "call " << i;
        }
        EXPECT_TRUE(calls.back().done);
        EXPECT_EQ(calls.back().error, ECANCELED);
        EXPECT_EQ(calls.back().bytes, "");
        EXPECT_EQ(cleanup.calls(), 1);
        EXPECT_EQ(cleanup.last_error(), 0);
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

    // Shared with the parked tasks, which may still be leaving release->wait()
    // when the test is over.
    ThreadSet& io = io_threads();
    auto parked = std::make_shared<std::latch>(io.thread_limit());
    auto release = std::make_shared<std::latch>(1);
    for (unsigned i = 0; i < io.thread_limit(); ++i) {
        io.submit([parked, release] {
            parked->count_down();
            release->wait();
        });
    }
    parked->wait();

    ReadRecorder reader(queue);
    WriteRecorder writer(queue);
    const std::string payload = pattern(5000, 9);
    channel->read(0, 8192, queue, reader.handler());
    channel->write(100, data_of(payload), queue, writer.handler());
    channel->close(CloseMode::stop);
    release->count_down();

    ASSERT_TRUE(reader.wait_done());
    ASSERT_TRUE(writer.wait_done());
    ASSERT_TRUE(cleanup.wait());
    queue.barrier_sync();
    ASSERT_EQ(reader.calls().size(), 1u);
    EXPECT_EQ(reader.calls()[0].error, ECANCELED);
    EXPECT_TRUE(reader.calls()[0].done);
    EXPECT_EQ(writer.result().calls, 1);
    EXPECT_EQ(writer.result().error, ECANCELED);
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
    channel->set_high_water(4096);

    Semaphore gate;
    queue.async([&] { gate.wait(); });
    ReadRecorder reader(queue);
    channel->read(0, content.size(), queue, [&, record = reader.handler()](bool done, Data data, int error) {
        record(done, std::move(data), error);
        if (done) read_ended.store(true);
    });
    channel->close(CloseMode::graceful);
    gate.signal();

    ASSERT_TRUE(reader.wait_done());
    ASSERT_TRUE(cleanup.wait());
    cleanup_queue.barrier_sync();
    EXPECT_TRUE(reader.bytes() == content);
    EXPECT_EQ(reader.calls().back().error, 0);
    EXPECT_EQ(cleanup.calls(), 1);
    EXPECT_TRUE(cleanup_after_read);
}

TEST(DispatchChannelClose, OperationsAfterCloseEndAtOnceWithEcanceled) {
    const TempFile file(pattern(100));
    const Queue queue = Queue::create_serial("test.after.close");
    CleanupRecorder cleanup;
    auto channel = Channel::create_random(file.fd(), queue, cleanup.handler());
    ASSERT_TRUE(channel);
    channel->close();
    ASSERT_TRUE(cleanup.wait());

    ReadRecorder reader(queue);
    WriteRecorder writer(queue);
    channel->read(0, 100, queue, reader.handler());
    channel->write(0, data_of("late"), queue, writer.handler());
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
    channel->set_high_water(4096);
    std::atomic<int> read_calls{0};
    std::atomic<int> write_calls{0};
    channel->read(0, 50000, queue, [&](bool, Data, int) {
        read_calls.fetch_add(1);
        throw std::runtime_error("read handler");
    });
    channel->write(0, data_of("x"), queue, [&](bool, Data, int) {
        write_calls.fetch_add(1);
        throw std::runtime_error("write handler");
    });
    channel.reset();
    ASSERT_TRUE(cleanup.wait());
    queue.barrier_sync();
    EXPECT_EQ(read_calls.load(), 13) << "12 full pieces and the last";
    EXPECT_EQ(write_calls.load(), 1);
    EXPECT_EQ(cleanup.calls(), 1);
}

}  // namespace
}  // namespace quorvex::dispatch
