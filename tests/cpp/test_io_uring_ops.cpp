// Operations through the ring: file round trips, short reads, the current
// position, cancellation, and descriptors closed under requests in flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "dispatch_test_support.h"
#include "io_uring_test_support.h"
#include "platform/io_uring/entry_prep.h"
#include "platform/io_uring/ring.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex::uring {
namespace {

using dispatch::testing::pattern;
using dispatch::testing::TempFile;
using testing::for_each_config;
using testing::reap_until;
using testing::RecordingSink;

// A fresh empty directory in the temporary directory, removed with its
// contents on destruction.
class TempDir {
public:
    TempDir() {
        std::string name = (std::filesystem::temp_directory_path() / "quorvex-ring-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        path_ = name;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Queues one entry, prepared by `prep`, and returns its completion's result.
template <typename Prep>
int32_t run_one(Ring& ring, RecordingSink& sink, Prep prep) {
    const uint64_t token = sink.completions.size() + 1000;
    io_uring_sqe* entry = ring.next_entry();
    EXPECT_NE(entry, nullptr);
    if (entry == nullptr) return -9999;
    prep(*entry, token);
    EXPECT_TRUE(reap_until(ring, sink, sink.completions.size() + 1));
    return sink.only(token).result;
}

// open, a linked write -> fsync -> read chain, statx, close: each result
// checked, the bytes checked on disk and through the ring.
TEST(IoUringOps, FileRoundTripInEveryConfiguration) {
    QUORVEX_REQUIRE_RINGS();
    const std::string content = pattern(100'000);
    for_each_config(8, [&](Ring& ring, RecordingSink& sink) {
        const TempDir dir;
        const std::string path = dir.file("round-trip");
        const int fd = run_one(ring, sink, [&](io_uring_sqe& e, uint64_t token) {
            prep_openat(e, AT_FDCWD, path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600, token);
        });
        ASSERT_GE(fd, 0) << std::strerror(-fd);

        std::string back(content.size(), '\0');
        const auto size = static_cast<uint32_t>(content.size());
        const size_t before = sink.completions.size();
        io_uring_sqe* write = ring.next_entry();
        prep_write(*write, fd, content.data(), size, 0, 1);
        add_flag(*write, EntryFlag::link);
        io_uring_sqe* sync = ring.next_entry();
        prep_fsync(*sync, fd, false, 2);
        add_flag(*sync, EntryFlag::link);
        prep_read(*ring.next_entry(), fd, back.data(), size, 0, 3);
        ASSERT_TRUE(reap_until(ring, sink, before + 3));
        EXPECT_EQ(sink.only(1).result, static_cast<int32_t>(size));
        EXPECT_EQ(sink.only(2).result, 0);
        EXPECT_EQ(sink.only(3).result, static_cast<int32_t>(size));
        EXPECT_TRUE(back == content);

        struct statx status {};
        EXPECT_EQ(run_one(ring, sink,
                          [&](io_uring_sqe& e, uint64_t token) {
                              prep_statx(e, AT_FDCWD, path.c_str(), 0, STATX_SIZE, &status, token);
                          }),
                  0);
        EXPECT_EQ(status.stx_size, content.size());
        EXPECT_EQ(run_one(ring, sink, [&](io_uring_sqe& e, uint64_t token) { prep_close(e, fd, token); }), 0);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the ring closed it
        EXPECT_TRUE(contents_of(path) == content);
    });
}

TEST(IoUringOps, ShortReadsAtEndOfFile) {
    QUORVEX_REQUIRE_RINGS();
    const std::string content = pattern(1000);
    const TempFile file(content);
    struct Case {
        int64_t offset;
        uint32_t length;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {0, 4096, 1000}, {900, 4096, 100}, {999, 2, 1}, {1000, 10, 0}, {5000, 10, 0}, {0, 0, 0},
    };
    for_each_config(4, [&](Ring& ring, RecordingSink& sink) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "read " << c.length << " at " << c.offset);
            std::string buffer(c.length, '\0');
            const int32_t n = run_one(ring, sink, [&](io_uring_sqe& e, uint64_t token) {
                prep_read(e, file.fd(), buffer.data(), c.length, c.offset, token);
            });
            ASSERT_EQ(n, c.expected);
            EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)),
                      content.substr(static_cast<size_t>(std::min<int64_t>(c.offset, 1000)), static_cast<size_t>(n)));
        }
    });
}

// kCurrentPosition reads and writes where the descriptor stands: the only
// way to use a pipe, and the position advances on a file.
TEST(IoUringOps, CurrentPositionOnPipesAndFiles) {
    QUORVEX_REQUIRE_RINGS();
    for_each_config(4, [&](Ring& ring, RecordingSink& sink) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const sys::UniqueFd read_end(ends[0]), write_end(ends[1]);
        const std::string message = "through the pipe";
        EXPECT_EQ(run_one(ring, sink,
                          [&](io_uring_sqe& e, uint64_t token) {
                              prep_write(e, write_end.get(), message.data(), static_cast<uint32_t>(message.size()),
                                         kCurrentPosition, token);
                          }),
                  static_cast<int32_t>(message.size()));
        std::string buffer(64, '\0');
        const int32_t n = run_one(ring, sink, [&](io_uring_sqe& e, uint64_t token) {
            prep_read(e, read_end.get(), buffer.data(), 64, kCurrentPosition, token);
        });
        ASSERT_EQ(n, static_cast<int32_t>(message.size()));
        EXPECT_EQ(buffer.substr(0, message.size()), message);

        const TempFile file("0123456789");
        for (const char* expected : {"0123", "4567", "89"}) {
            char piece[4] = {};
            const int32_t got = run_one(ring, sink, [&](io_uring_sqe& e, uint64_t token) {
                prep_read(e, file.fd(), piece, 4, kCurrentPosition, token);
            });
            EXPECT_EQ(std::string(piece, static_cast<size_t>(std::max(got, 0))), expected);
        }
    });
}

// A read of a pipe nobody writes to waits forever: only a cancellation by
// its token ends it. Both the poll-armed read and one forced to a worker.
TEST(IoUringOps, CancelEndsABlockedPipeRead) {
    QUORVEX_REQUIRE_RINGS();
    for (const bool on_worker : {false, true}) {
        SCOPED_TRACE(on_worker ? "read on a worker" : "poll-armed read");
        for_each_config(4, [&](Ring& ring, RecordingSink& sink) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            const sys::UniqueFd read_end(ends[0]), write_end(ends[1]);
            char buffer[16];
            io_uring_sqe* read = ring.next_entry();
            prep_read(*read, read_end.get(), buffer, sizeof buffer, kCurrentPosition, 1);
            if (on_worker) add_flag(*read, EntryFlag::async);
            ASSERT_EQ(ring.submit(), 1);
            ring.reap();
            EXPECT_TRUE(sink.completions.empty());

            prep_cancel(*ring.next_entry(), 1, 2);
            prep_cancel(*ring.next_entry(), 77, 3);  // no such request
            ASSERT_TRUE(reap_until(ring, sink, 3));
            EXPECT_TRUE(std::set<int32_t>({-ECANCELED, -EINTR}).contains(sink.only(1).result))
                << sink.only(1).result;
            EXPECT_TRUE(std::set<int32_t>({0, -EALREADY}).contains(sink.only(2).result)) << sink.only(2).result;
            EXPECT_EQ(sink.only(3).result, -ENOENT);
        });
    }
}

// Closing a descriptor under requests in flight, by close(2) right after
// the submit or by a close entry queued behind them: a read the kernel has
// already issued holds its own reference to the file and is served; one
// forced to a worker looks the descriptor up only when the worker runs it
// and may find it gone (EBADF). Neither hangs, and no read returns wrong
// bytes. A backend therefore closes a descriptor only once every request
// on it has completed.
TEST(IoUringOps, AFileClosedWithReadsInFlight) {
    QUORVEX_REQUIRE_RINGS();
    constexpr size_t kPiece = 64 * 1024;
    constexpr size_t kReads = 16;
    const std::string content = pattern(kPiece * kReads);
    const TempFile file(content);
    for (const bool close_through_ring : {false, true}) {
        SCOPED_TRACE(close_through_ring ? "close entry" : "close(2)");
        for_each_config(32, [&](Ring& ring, RecordingSink& sink) {
            sys::UniqueFd fd = file.reopen(O_RDONLY | O_CLOEXEC);
            ASSERT_TRUE(fd);
            std::vector<std::string> pieces(kReads, std::string(kPiece, '\0'));
            for (size_t i = 0; i < kReads; ++i) {
                io_uring_sqe* entry = ring.next_entry();
                prep_read(*entry, fd.get(), pieces[i].data(), kPiece, static_cast<int64_t>(i * kPiece), i);
                if (i % 2 == 1) add_flag(*entry, EntryFlag::async);
            }
            size_t expected = kReads;
            if (close_through_ring) {
                prep_close(*ring.next_entry(), fd.release(), 100);
                ++expected;
            }
            ASSERT_GE(ring.submit(), 0);
            fd.reset();
            ASSERT_TRUE(reap_until(ring, sink, expected));
            for (size_t i = 0; i < kReads; ++i) {
                SCOPED_TRACE(::testing::Message() << "read " << i);
                const int32_t result = sink.only(i).result;
                const bool on_worker = i % 2 == 1;
                // Under SQPOLL the polling thread issues every read, possibly
                // after the close(2): all of them may see the descriptor gone.
                if ((on_worker || ring.sqpoll()) && result == -EBADF) continue;
                EXPECT_EQ(result, static_cast<int32_t>(kPiece));
                EXPECT_TRUE(pieces[i] == content.substr(i * kPiece, kPiece));
            }
            if (close_through_ring) {
                EXPECT_EQ(sink.only(100).result, 0);
            }
        });
    }
}

// Tearing a ring down with a request that would never finish returns: the
// kernel cancels what is in flight when the last reference goes.
TEST(IoUringOps, TeardownWithABlockedReadInFlightReturns) {
    QUORVEX_REQUIRE_RINGS();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const sys::UniqueFd read_end(ends[0]), write_end(ends[1]);
    char buffer[16];
    for (const RingOptions& options : {RingOptions{.queue_depth = 4}, RingOptions{.queue_depth = 4, .sqpoll = true}}) {
        RecordingSink sink;
        RingSetup setup = Ring::create(options, sink);
        if (!setup.ring && options.sqpoll) continue;  // SQPOLL refused here
        ASSERT_TRUE(setup.ring) << setup.reason;
        for (const uint8_t flags : {uint8_t{0}, kSqeAsync}) {
            io_uring_sqe* read = setup.ring->next_entry();
            prep_read(*read, read_end.get(), buffer, sizeof buffer, kCurrentPosition, 1);
            read->flags = flags;
        }
        ASSERT_EQ(setup.ring->submit(), 2);
        setup.ring.reset();
    }
}

}  // namespace
}  // namespace quorvex::uring

#endif  // QUORVEX_HAVE_IO_URING
