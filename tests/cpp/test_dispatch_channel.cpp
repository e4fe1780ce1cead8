// Channels: piece sizes, end of file, writes, errors, concurrency.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dispatch_test_support.h"

namespace quorvex::dispatch {
namespace {

using testing::CleanupRecorder;
using testing::data_of;
using testing::kPatience;
using testing::pattern;
using testing::ReadRecorder;
using testing::TempFile;
using testing::WriteRecorder;

// Leaves out calls without bytes, since a read may end with a final call that only reports that it
// is done.
std::vector<size_t> piece_sizes(const std::vector<testing::ReadCall>& calls) {
    std::vector<size_t> sizes;
    for (const auto& call : calls) {
        if (!call.bytes.empty()) sizes.push_back(call.bytes.size());
    }
    return sizes;
}

TEST(DispatchChannel, ReadDeliversPiecesBoundedByTheWaterMarks) {
    struct Case {
        size_t file_size;
        off_t offset;
        size_t length;
        // The high mark is the largest piece a handler may receive; a low mark above it is
        // overruled.
        size_t high, low;
        std::vector<size_t> pieces;
    };
    // The expected pieces are the bytes available cut at the high mark. For example 200000 bytes
    // make three pieces of 65536, which is 196608, and a last one of 3392; a 10000-byte file asked
    // for 20000 gives 4096, 4096 and 1808.
    const Case cases[] = {
        {100000, 0, 100000, 65536, 16384, {65536, 34464}},
        {65536, 0, 65536, 65536, 16384, {65536}},
        {10, 0, 10, 4, 1, {4, 4, 2}},
        {10, 0, 10, 4, 8, {4, 4, 2}},          // a low mark above the high one yields
        {10, 3, 5, 1, 0, {1, 1, 1, 1, 1}},
        {5, 0, 5, 0, 0, {1, 1, 1, 1, 1}},      // high 0 counts as 1
        {300000, 1000, 200000, 65536, 16384, {65536, 65536, 65536, 3392}},
        {10, 0, 0, 4, 1, {}},                  // nothing asked for: done alone
        // End of file ends the read early.
        {10000, 0, 20000, 4096, 1024, {4096, 4096, 1808}},
        {8192, 0, 20000, 4096, 1024, {4096, 4096}},  // on a piece boundary
        {8192, 8192, 100, 4096, 0, {}},               // at the end
        {8192, 9000, 100, 4096, 0, {}},               // past the end
        {0, 0, 4096, 4096, 0, {}},                    // empty file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "file " << c.file_size << ", read " << c.length << " at "
                                          << c.offset << ", high " << c.high << ", low " << c.low);
        const std::string content = pattern(c.file_size);
        const TempFile file(content);
        const Queue queue = Queue::create_serial("test.pieces");
        auto channel = Channel::create_random(file.fd(), queue, nullptr);
        ASSERT_TRUE(channel);
        channel->set_high_water(c.high);
        channel->set_low_water(c.low);
        ReadRecorder recorder(queue);
        channel->read(c.offset, c.length, queue, recorder.handler());
        ASSERT_TRUE(recorder.wait_done());
        // Waits until the queue has finished the handler that reported the end, so the recorder
        // can be read from this thread.
        queue.barrier_sync();

        const auto& calls = recorder.calls();
        EXPECT_EQ(piece_sizes(calls), c.pieces);
        for (size_t i = 0; i < calls.size(); ++i) {
            // Exactly one call is marked done and it is the last. Reaching the end of the file
            // counts as a normal end, with error 0.
            EXPECT_EQ(calls[i].done, i + 1 == calls.size()) << "call " << i;
            EXPECT_EQ(calls[i].error, 0) << "call " << i;
            EXPECT_TRUE(calls[i].on_queue) << "call " << i;
        }
        // Clamped because substr throws for a start beyond the string: offset 9000 in a file of
        // 8192 bytes becomes 8192 and the expected content is empty.
        const auto start = std::min(static_cast<size_t>(c.offset), content.size());
        EXPECT_EQ(recorder.bytes(), content.substr(start, c.length));
    }
}

TEST(DispatchChannel, WriteLandsAtItsOffsetAndLeavesTheDescriptorOffsetAlone) {
    // Several regions, crossing the writer's internal chunk and step sizes.
    const std::string head = pattern(3 << 20, 1);
    const std::string middle = "small region";
    const std::string tail = pattern((6 << 20) + 13, 2);
    // The joined data has three separate regions of 3145728, 12 and 6291469 bytes, so the write
    // has to step across region borders as well as through large ones.
    const Data data = Data::concat(Data::concat(data_of(head), data_of(middle)), data_of(tail));
    const std::string expected = head + middle + tail;

    const TempFile file(pattern(100));
    // Moves the descriptor to a recognisable position. A transfer that used or moved the shared
    // offset would be caught by the check at the end.
    ASSERT_EQ(::lseek(file.fd(), 7, SEEK_SET), 7);
    const Queue queue = Queue::create_serial("test.write");
    auto channel = Channel::create_random(file.fd(), queue, nullptr);
    ASSERT_TRUE(channel);

    WriteRecorder writer(queue);
    // Starts in the middle of a 100-byte file: the first 50 bytes must survive, the other 50 are
    // overwritten and the file grows.
    channel->write(50, data, queue, writer.handler());
    ASSERT_TRUE(writer.wait_done());
    queue.barrier_sync();
    // The write handler is called once for the whole transfer, with nothing left over.
    EXPECT_EQ(writer.result().calls, 1);
    EXPECT_TRUE(writer.result().done);
    EXPECT_EQ(writer.result().error, 0);
    EXPECT_EQ(writer.result().remaining, "");
    EXPECT_TRUE(writer.result().on_queue);
    EXPECT_EQ(file.contents(), pattern(100).substr(0, 50) + expected);

    ReadRecorder reader(queue);
    channel->read(50, expected.size(), queue, reader.handler());
    ASSERT_TRUE(reader.wait_done());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over nine megabytes
    // each, on a mismatch.
    EXPECT_TRUE(reader.bytes() == expected);
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 7) << "the descriptor's own offset moved";
}

TEST(DispatchChannel, FailedTransfersReportTheirErrno) {
    const TempFile file(pattern(4096));
    const sys::UniqueFd read_only = file.reopen(O_RDONLY);
    const sys::UniqueFd write_only = file.reopen(O_WRONLY);
    // Linux fails writes to this device with ENOSPC, which gives a full disk without filling one.
    const sys::UniqueFd full(::open("/dev/full", O_WRONLY));
    const sys::UniqueFd directory(::open(".", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(read_only && write_only && full && directory);
    struct Case {
        const char* what;
        int fd;
        bool write;
        off_t offset;
        int error;
    };
    // The cases borrow raw descriptor numbers; the owning objects above stay alive for the whole
    // loop.
    const Case cases[] = {
        {"write to /dev/full", full.get(), true, 0, ENOSPC},
        {"write to a read-only descriptor", read_only.get(), true, 0, EBADF},
        {"write at a negative offset", file.fd(), true, -1, EINVAL},
        {"read from a write-only descriptor", write_only.get(), false, 0, EBADF},
        {"read from a directory", directory.get(), false, 0, EISDIR},
        {"read at a negative offset", file.fd(), false, -5, EINVAL},
    };
    const std::string payload = pattern(10000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Queue queue = Queue::create_serial("test.errors");
        auto channel = Channel::create_random(c.fd, queue, nullptr);
        ASSERT_TRUE(channel);
        if (c.write) {
            WriteRecorder writer(queue);
            channel->write(c.offset, data_of(payload), queue, writer.handler());
            ASSERT_TRUE(writer.wait_done());
            queue.barrier_sync();
            EXPECT_EQ(writer.result().calls, 1);
            EXPECT_TRUE(writer.result().done);
            EXPECT_EQ(writer.result().error, c.error) << std::strerror(writer.result().error);
            // A write that fails at its first step hands the entire payload back, so the caller
            // can tell how much was not written.
            EXPECT_TRUE(writer.result().remaining == payload) << "nothing was written";
        } else {
            ReadRecorder reader(queue);
            channel->read(c.offset, 100, queue, reader.handler());
            ASSERT_TRUE(reader.wait_done());
            queue.barrier_sync();
            // A read that fails at once makes a single call carrying the end, the errno and no
            // bytes.
            ASSERT_EQ(reader.calls().size(), 1u);
            EXPECT_TRUE(reader.calls()[0].done);
            EXPECT_EQ(reader.calls()[0].error, c.error) << std::strerror(reader.calls()[0].error);
            EXPECT_EQ(reader.calls()[0].bytes, "");
        }
    }
    // The cases include writes aimed at this very file, and none of them may have changed it.
    EXPECT_EQ(file.contents(), pattern(4096));
}

TEST(DispatchChannel, CreationFailsWithoutCallingTheCleanupHandler) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Takes ownership of both ends so they are closed however the test leaves. The read end serves
    // as a descriptor that cannot seek, hence ESPIPE.
    const sys::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
    int closed_fd = -1;
    {
        const TempFile scratch;
        // Yields a number that was a valid descriptor a moment ago and is closed again, unlike -1,
        // which never was one.
        closed_fd = ::dup(scratch.fd());
        ::close(closed_fd);
    }
    const TempFile file;
    const Queue queue = Queue::create_serial("test.create");
    struct Case {
        const char* what;
        int fd;
        Queue cleanup_queue;
        int error;
    };
    const Case cases[] = {
        {"negative descriptor", -1, queue, EBADF},
        {"closed descriptor", closed_fd, queue, EBADF},
        {"pipe", pipe_read.get(), queue, ESPIPE},
        {"null cleanup queue", file.fd(), Queue(), EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool cleaned_up = false;
        // Cleared so that the value checked below must have been set by this creation and not by
        // an earlier call.
        errno = 0;
        auto channel = Channel::create_random(c.fd, c.cleanup_queue, [&](int) { cleaned_up = true; });
        EXPECT_EQ(channel, nullptr);
        EXPECT_EQ(errno, c.error);
        // Had a cleanup been queued by mistake, it would run before this returns and the flag
        // below would show it.
        queue.barrier_sync();
        EXPECT_FALSE(cleaned_up);
    }
}

TEST(DispatchChannel, ConcurrentReadsOnSeveralQueuesEachGetTheirOwnBytes) {
    constexpr size_t kReads = 16;
    const std::string content = pattern(1 << 20);
    const TempFile file(content);
    std::vector<Queue> queues;
    for (int i = 0; i < 4; ++i) queues.push_back(Queue::create_serial("test.concurrent"));
    CleanupRecorder cleanup;
    auto channel = Channel::create_random(file.fd(), queues[0], cleanup.handler());
    ASSERT_TRUE(channel);
    // Small pieces split each read into 13 deliveries, 50000 / 4096 rounded up, so the reads have
    // many chances to interleave.
    channel->set_high_water(4096);

    std::vector<std::unique_ptr<ReadRecorder>> readers;
    for (size_t i = 0; i < kReads; ++i) {
        const Queue& queue = queues[i % queues.size()];
        // Held by pointer so that a recorder keeps its address while the vector grows and its
        // handler is already in use.
        readers.push_back(std::make_unique<ReadRecorder>(queue));
        // The ranges do not overlap and have different lengths, so bytes delivered to the wrong
        // reader would not match. The last one ends at 900000 + 50015 = 950015, inside the
        // 1048576-byte file.
        channel->read(static_cast<off_t>(i * 60000), 50000 + i, queue, readers.back()->handler());
    }
    channel.reset();  // released with reads outstanding: they still finish
    for (size_t i = 0; i < kReads; ++i) {
        ASSERT_TRUE(readers[i]->wait_done()) << "read " << i;
        EXPECT_TRUE(readers[i]->bytes() == content.substr(i * 60000, 50000 + i)) << "read " << i;
    }
    // Cleanup comes after the last read has ended; waiting for it here keeps the file and the
    // queues alive until the channel is finished with them.
    ASSERT_TRUE(cleanup.wait());
}

}  // namespace
}  // namespace quorvex::dispatch
