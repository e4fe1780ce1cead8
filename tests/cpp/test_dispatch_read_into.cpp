// Channel::read_into: reads land in the caller's memory and report once, on an I/O thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "dispatch_test_support.h"
#include "platform/dispatch/executor.h"

namespace quorvex::dispatch {
namespace {

using testing::kPatience;
using testing::pattern;
using testing::TempFile;

// Reads ranges of temporary files through a random-access channel and checks the bytes, count,
// error and reporting thread. Each read gets its own Outcome, whose handler records the report in
// plain fields and signals done last, so a test that has waited on done can read them. The handler
// keeps a pointer to the Outcome, which must therefore stay in place until the report arrives.
struct Outcome {
    size_t count = 0;
    // Starts at -1 so that a report that never came cannot pass for success, which is 0.
    int error = -1;
    int calls = 0;
    bool on_io_thread = false;
    Semaphore done;
    Channel::DirectReadHandler handler() {
        return [this](size_t n, int e) {
            count = n;
            error = e;
            ++calls;
            on_io_thread = io_threads().owns_current_thread();
            done.signal();
        };
    }
};

TEST(DispatchReadInto, ReadsTheRangeInPiecesAndStopsAtEndOfFile) {
    struct Case {
        size_t file_size;
        off_t offset;
        size_t length;
        size_t high;
        size_t expected;
    };
    // Expected is the smaller of the length and what the file holds past the offset: 10000 bytes
    // for a 20000-byte request, 0 when the offset equals the size.
    const Case cases[] = {
        {100000, 0, 100000, 4096, 100000},    // many pieces, more than one step
        {100000, 1000, 5000, 65536, 5000},    // one piece
        {10000, 0, 20000, 4096, 10000},       // end of file ends it short
        {8192, 8192, 100, 4096, 0},           // at the end
        {0, 0, 4096, 4096, 0},                // empty file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "file " << c.file_size << ", read " << c.length << " at " << c.offset);
        const std::string content = pattern(c.file_size);
        const TempFile file(content);
        auto channel = Channel::create_random(file.fd(), Queue::create_serial("test.read-into"), nullptr);
        ASSERT_TRUE(channel);
        channel->set_high_water(c.high);
        std::string destination(c.length, '\0');
        Outcome outcome;
        channel->read_into(c.offset, c.length, destination.data(), outcome.handler());
        ASSERT_TRUE(outcome.done.wait_for(kPatience));
        EXPECT_EQ(outcome.error, 0);
        EXPECT_EQ(outcome.count, c.expected);
        EXPECT_TRUE(outcome.on_io_thread);
        // An offset equal to the file size is still valid for substr and gives an empty string, so
        // the end-of-file cases need no branch.
        EXPECT_EQ(destination.substr(0, c.expected), content.substr(static_cast<size_t>(c.offset), c.expected));
        channel->close();
        EXPECT_EQ(outcome.calls, 1);
    }
}

TEST(DispatchReadInto, ClosedChannelAndNegativeOffsetReportAtOnce) {
    const TempFile file(pattern(100));
    auto channel = Channel::create_random(file.fd(), Queue::create_serial("test.read-into"), nullptr);
    ASSERT_TRUE(channel);
    char destination[16];
    Outcome negative;
    channel->read_into(-1, sizeof destination, destination, negative.handler());
    // Checked without waiting on done, so the handler must already have run when read_into
    // returns.
    EXPECT_EQ(negative.error, EINVAL);
    channel->close();
    Outcome closed;
    channel->read_into(0, sizeof destination, destination, closed.handler());
    // Unlike the negative offset, this report is waited for, so it may arrive after read_into has
    // returned.
    ASSERT_TRUE(closed.done.wait_for(kPatience));
    EXPECT_EQ(closed.error, ECANCELED);
    EXPECT_EQ(closed.count, 0u);
}

}  // namespace
}  // namespace quorvex::dispatch
