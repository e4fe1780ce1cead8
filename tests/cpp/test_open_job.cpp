// OpenJob: what each way of an open posts, the FIFO's waits, and a dropped job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "backend/open_job.h"
#include "fake_loop_port.h"
#include "platform/unique_fd.h"
#include "runtime/worker_pool.h"

namespace quorvex {
namespace {

using testing_support::FakeLoopPort;

// What a settled open left: its result, its descriptor (taken) and status.
struct Outcome {
    static constexpr int64_t kUnsettled = 1;
    int64_t result = kUnsettled;
    sys::UniqueFd fd;
    struct stat status {};
};

// The front's half, as a test sees it: records the outcome and lets go.
class RecordedOpen final : public OpenJob {
public:
    RecordedOpen(std::shared_ptr<LoopPort> port, const std::string& path, int flags, Outcome& outcome)
        : OpenJob(std::move(port), path, flags, 0600), outcome_(outcome) {}

    void settle(int64_t result) noexcept override {
        std::unique_ptr<RecordedOpen> self(this);
        outcome_.result = result;
        outcome_.fd.reset(descriptor().release());
        outcome_.status = status();
    }
    void abandon() noexcept override { std::unique_ptr<RecordedOpen> self(this); }

private:
    Outcome& outcome_;
};

// A loop of the test's own, the shared worker pool and a scratch folder.
class OpenJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/quorvex-open-job-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        port_ = FakeLoopPort::create();
        WorkerPool::instance().start(2);
    }
    void TearDown() override {
        port_->close();
        WorkerPool::instance().stop();
        (void)std::system(("rm -rf '" + folder_ + "'").c_str());
    }

    std::string path(const char* name) const { return folder_ + "/" + name; }

    // A job counted in flight, as the front makes one.
    OpenJobPtr job(const std::string& at, int flags, Outcome& outcome) {
        port_->begin_operation();
        return OpenJobPtr(std::make_unique<RecordedOpen>(port_, at, flags, outcome).release());
    }

    // Starts `job` on a worker (no ring takes it).
    static void start_on_worker(OpenJobPtr job, sys::UniqueFd fifo_end = sys::UniqueFd()) {
        OpenJob::start(std::move(job), std::move(fifo_end), [](OpenJob&) { return false; });
    }

    // Turns of the loop until `outcome` is settled.
    [[nodiscard]] bool drain(const Outcome& outcome) {
        return port_->run_until([&] { return outcome.result != Outcome::kUnsettled; });
    }

    std::string folder_;
    std::shared_ptr<FakeLoopPort> port_;
};

bool blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// On a worker, and as the front starts it: on the port's ring where the ring
// backend is selected (else a worker again).
TEST_F(OpenJobTest, EachWayPostsTheDescriptorOrTheErrnoOfTheOpen) {
    ASSERT_EQ(::close(::open(path("file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int flags;
        int64_t result;
    };
    const Case cases[] = {
        {"file", O_RDONLY, 0},
        {"created", O_CREAT | O_EXCL | O_RDWR, 0},
        {"missing", O_RDONLY, -ENOENT},
        {"folder", O_RDONLY, -EISDIR},   // open(2) accepts it; the built-in open does not
        {"file", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
        {"fifo", O_RDWR, 0},             // both ends: no wait, and made blocking as asked
    };
    for (bool through_port : {false, true}) {
        const char* way = through_port ? "port" : "worker";
        for (const Case& c : cases) {
            Outcome outcome;
            if (through_port)
                OpenJob::start(job(path(c.name), c.flags, outcome), sys::UniqueFd());
            else
                start_on_worker(job(path(c.name), c.flags, outcome));
            ASSERT_TRUE(drain(outcome)) << way << ": " << c.name;
            EXPECT_EQ(outcome.result, c.result) << way << ": " << c.name;
            EXPECT_EQ(static_cast<bool>(outcome.fd), c.result == 0) << way << ": " << c.name;
            if (outcome.fd) {
                EXPECT_TRUE(blocking(outcome.fd.get())) << way << ": " << c.name;
                EXPECT_EQ(::fcntl(outcome.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << way << ": " << c.name;
                EXPECT_NE(outcome.status.st_mode, 0u) << way << ": " << c.name;
            }
        }
        ASSERT_EQ(::unlink(path("created").c_str()), 0);
    }
    EXPECT_EQ(port_->in_flight(), 0);
}

// The reader's open waits for a writer in the slow lane, holding the end it
// opened without waiting: a writer's own open(2) returns as soon as that end
// exists, and what it writes reaches the descriptor posted.
TEST_F(OpenJobTest, AFifoReaderWaitsForItsWriterWithoutLosingWhatItWrote) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    for (bool held_by_caller : {false, true}) {
        Outcome outcome;
        sys::UniqueFd held;
        if (held_by_caller) held.reset(::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        start_on_worker(job(path("fifo"), O_RDONLY, outcome), std::move(held));
        sys::UniqueFd writer(::open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC));  // blocks until a reader exists
        ASSERT_TRUE(writer);
        ASSERT_EQ(::write(writer.get(), "hello", 5), 5);
        ASSERT_TRUE(drain(outcome));
        ASSERT_EQ(outcome.result, 0);
        EXPECT_TRUE(blocking(outcome.fd.get()));
        char data[8] = {};
        EXPECT_EQ(::read(outcome.fd.get(), data, sizeof data), 5);
        EXPECT_EQ(std::string(data, 5), "hello");
    }
}

// The ring's hand-backs, on the loop thread: an end that open(2) would not
// have waited for is the outcome at once, made blocking; a descriptor whose
// status may wait is described by a worker and posted.
TEST_F(OpenJobTest, WhatTheRingHandsBackIsSettledOrPostedAsAWorkerOpenWouldBe) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    {
        Outcome outcome;
        OpenJobPtr pending = job(path("fifo"), O_RDWR, outcome);
        const int end = ::open(path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(end, 0);
        pending.release()->reopen_elsewhere(end);  // settled on the call
        ASSERT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.fd.get(), end);
        EXPECT_TRUE(blocking(end));
        EXPECT_TRUE(S_ISFIFO(outcome.status.st_mode));
    }
    {
        ASSERT_EQ(::close(::open(path("file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        ASSERT_EQ(::truncate(path("file").c_str(), 123), 0);
        Outcome outcome;
        OpenJobPtr pending = job(path("file"), O_RDONLY, outcome);
        pending.release()->describe_elsewhere(::open(path("file").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(drain(outcome));
        ASSERT_EQ(outcome.result, 0);
        EXPECT_TRUE(S_ISREG(outcome.status.st_mode));
        EXPECT_EQ(outcome.status.st_size, 123);
    }
    EXPECT_EQ(port_->in_flight(), 0);
}

TEST_F(OpenJobTest, AJobDroppedUnrunIsPostedAsCancelled) {
    for (bool ring_gone : {false, true}) {
        Outcome outcome;
        OpenJobPtr pending = job(path("never"), O_RDONLY, outcome);
        if (ring_gone)
            pending.release()->dropped();
        else
            pending.reset();
        ASSERT_TRUE(drain(outcome));
        EXPECT_EQ(outcome.result, -ECANCELED);
        EXPECT_FALSE(outcome.fd);
    }
    EXPECT_EQ(port_->in_flight(), 0);
}

}  // namespace
}  // namespace quorvex
