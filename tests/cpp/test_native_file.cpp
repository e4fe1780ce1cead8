// NativeFile and its transports against a fake loop: where and when each
// request is settled, the gate's barriers, the close protocol, ring parking.
#include "backend/native_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "backend/dispatch_io_transport.h"
#include "backend/ring_loop.h"
#include "backend/ring_transfers.h"
#include "backend/ring_transport.h"
#include "backend/worker_transport.h"
#include "config/backend_choice.h"
#include "config/config.h"
#include "fake_loop_port.h"
#include "runtime/worker_pool.h"
#include "runtime_test_support.h"

namespace quorvex {
namespace {

using testing_support::FakeLoopPort;
using testing_support::make_read;
using testing_support::make_request;
using testing_support::Recorder;
using testing_support::Settlement;
using testing_support::Signal;

// A local disk's promise: the loop-thread shortcuts (cached reads, a close
// on the call) are allowed, so a request settled inline where it must not
// be shows.
constexpr fs::Traits kFromMemory{true, true, false};

constexpr uint32_t kWorkers = 2;

struct TransportCase {
    const char* name;
    BackendKind kind;
    std::unique_ptr<Transport> (*make)(const FileSetup& setup);
};

const TransportCase kTransports[] = {
    {"worker", BackendKind::thread_pool,
     [](const FileSetup&) -> std::unique_ptr<Transport> { return std::make_unique<WorkerTransport>(); }},
#if QUORVEX_HAVE_IO_URING
    {"ring", BackendKind::io_uring,
     [](const FileSetup& setup) -> std::unique_ptr<Transport> {
         return std::make_unique<RingTransport>(setup.appends());
     }},
#endif
    {"dispatch_io", BackendKind::dispatch_io,
     [](const FileSetup& setup) -> std::unique_ptr<Transport> {
         return std::make_unique<DispatchIoTransport>(setup);
     }},
};

// Holds every worker of the pool inside a task until released, so that
// what the test starts next is queued behind them: in flight for certain.
// The tasks share their signals: a released worker may still be inside the
// semaphore's call when this object is gone.
class ParkedWorkers {
public:
    ParkedWorkers() {
        for (uint32_t i = 0; i < kWorkers; ++i)
            (void)WorkerPool::instance().submit([state = state_] {
                state->parked.post();
                (void)state->release.try_acquire_for(testing_support::kHangGuard);
            });
        EXPECT_TRUE(state_->parked.wait(kWorkers)) << "the pool's workers never started";
    }
    ~ParkedWorkers() { release(); }
    ParkedWorkers(const ParkedWorkers&) = delete;
    ParkedWorkers& operator=(const ParkedWorkers&) = delete;

    void release() {
        if (!std::exchange(released_, true)) state_->release.release(kWorkers);
    }

private:
    struct State {
        Signal parked;
        std::counting_semaphore<> release{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool released_ = false;
};

class NativeFileTest : public ::testing::TestWithParam<TransportCase> {
protected:
    void SetUp() override {
        if (GetParam().kind == BackendKind::io_uring && !io_uring_available())
            GTEST_SKIP() << "io_uring: " << io_uring_unavailable_reason();
        const char* base = std::getenv("TMPDIR");
        path_ = std::string(base ? base : "/tmp") + "/native_file_XXXXXX";
        const int fd = ::mkstemp(path_.data());
        ASSERT_NE(fd, -1);
        ::close(fd);
        WorkerPool::instance().start(kWorkers);
        port_ = FakeLoopPort::create();
    }

    void TearDown() override {
        file_.reset();
        if (port_) {
            EXPECT_TRUE(port_->run_until([&] { return port_->in_flight() == 0; })) << "requests never came back";
            port_->close();
        }
        WorkerPool::instance().stop(WorkerPool::kWaitForAll);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    void write_file(const std::string& content) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }

    std::string file_content() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        std::string content(4096, '\0');
        const ssize_t n = ::read(fd, content.data(), content.size());
        ::close(fd);
        content.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return content;
    }

    // The file, opened read-write, with the transport of the case.
    NativeFile& open_file() {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_NE(fd, -1);
        FileFacts facts = inspect_descriptor(fd);
        facts.traits = kFromMemory;
        const FileSetup setup(fd, true, "r+b", facts);
        file_ = std::make_unique<NativeFile>(GetParam().kind, setup, GetParam().make(setup));
        fd_ = fd;
        return *file_;
    }

    RequestPtr read_request(int tag, size_t size, bool never_inline = false) {
        return make_read(port_, file_->file_core(), recorder_, tag, size, never_inline);
    }
    RequestPtr write_request(int tag, std::string data) {
        return make_request(port_, file_->file_core(), recorder_, tag, std::move(data));
    }

    // A write of the request's data at `offset`, handed over as a file's
    // front does (the data is the caller's too, valid during the call).
    void start_write(RequestPtr request, uint64_t offset) {
        const void* data = data_ptr(*request);
        const uint64_t size = request->size;
        file_->start_write(std::move(request), data, offset, size);
    }

    // Turns of the loop until `count` requests have been settled.
    void settle(size_t count) {
        ASSERT_TRUE(port_->run_until([&] { return recorder_.count() >= count; }))
            << recorder_.count() << " of " << count << " requests settled";
    }

    // The settlement of `tag`; fails the test when there is none.
    Settlement of(int tag) const {
        for (const Settlement& s : recorder_.settled())
            if (s.tag == tag) return s;
        ADD_FAILURE() << "request " << tag << " never settled";
        return {};
    }

    // Where `tag` stands in the order of settlement.
    size_t rank(int tag) const {
        const std::vector<Settlement> all = recorder_.settled();
        auto at = std::find_if(all.begin(), all.end(), [tag](const Settlement& s) { return s.tag == tag; });
        EXPECT_NE(at, all.end()) << "request " << tag << " never settled";
        return static_cast<size_t>(at - all.begin());
    }

    std::string path_;
    int fd_ = -1;
    std::shared_ptr<FakeLoopPort> port_;
    Recorder recorder_;
    std::unique_ptr<NativeFile> file_;
};

// A read that must complete later (a readinto, or one that a barrier holds
// back and a worker releases) is settled on the loop thread, at a turn of
// the loop, never inside the call that started it nor on the thread that
// released it. The ring's kernel may finish a readinto inside the submit,
// which settles it there, on the loop thread: only that is allowed it. The
// barrier is a truncate (to the size the file has) held on a parked pool:
// the read is behind it for certain, and asks to be served inline.
TEST_P(NativeFileTest, DeferredReadsSettleOnTheLoopThreadNeverInTheirCall) {
    write_file("0123456789");
    NativeFile& file = open_file();
    struct Case {
        const char* name;
        bool behind_barrier;
    };
    const Case cases[] = {{"readinto", false}, {"read behind a truncate", true}};
    int tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = recorder_.count();
        const int read_tag = ++tag;
        {
            ParkedWorkers parked;
            Recorder::Call call(recorder_);
            if (c.behind_barrier) file.start_truncate(read_request(++tag, 0), 10);
            file.start_read(read_request(read_tag, 4, !c.behind_barrier), 2, 4, c.behind_barrier);
        }
        const bool may_settle_in_call = !c.behind_barrier && GetParam().kind == BackendKind::io_uring;
        if (!may_settle_in_call) {
            EXPECT_EQ(recorder_.count(), before) << "settled before a turn of the loop";
        }
        settle(before + (c.behind_barrier ? 2 : 1));
        const Settlement read = of(read_tag);
        EXPECT_TRUE(read.on_loop_thread);
        if (!may_settle_in_call) {
            EXPECT_FALSE(read.during_call);
        }
        EXPECT_EQ(read.result, 4);
        EXPECT_EQ(read.data, "2345");
    }
}

// Barriers run after every operation issued before them, and the
// operations issued after them wait for them: a truncate queued behind a
// write (held in flight) cuts what the write wrote, a read behind it reads
// what is left, and a flush behind the read settles after it.
TEST_P(NativeFileTest, BarriersOrderTheOperationsAroundThem) {
    NativeFile& file = open_file();
    {
        ParkedWorkers parked;
        Recorder::Call call(recorder_);
        start_write(write_request(1, "abcdef"), 0);
        file.start_truncate(read_request(2, 0), 3);
        file.start_read(read_request(3, 6), 0, 6, true);
        file.start_flush(read_request(4, 0));
    }
    settle(4);
    EXPECT_EQ(of(1).result, 6);
    EXPECT_EQ(of(2).result, 0);
    EXPECT_EQ(of(3).result, 3);
    EXPECT_EQ(of(3).data, "abc");
    EXPECT_EQ(of(4).result, 0);
    EXPECT_LT(rank(1), rank(2));
    EXPECT_LT(rank(2), rank(4));
    EXPECT_LT(rank(3), rank(4));
    for (const Settlement& s : recorder_.settled()) {
        EXPECT_TRUE(s.on_loop_thread) << "request " << s.tag;
        if (s.tag != 1) {
            EXPECT_FALSE(s.during_call) << "request " << s.tag << " settled before its barrier ran";
        }
    }
    EXPECT_EQ(file_content(), "abc");
}

enum class CloseKind { now, later };

// A close with writes in flight waits for them (close_impl) or settles after
// them (start_close); every write lands, and the descriptor is closed once:
// the number, given to another file afterwards, survives the file's end.
TEST_P(NativeFileTest, CloseWithWorkInFlightOrdersAfterItAndClosesOnce) {
    int base = 0;
    for (CloseKind kind : {CloseKind::now, CloseKind::later}) {
        SCOPED_TRACE(kind == CloseKind::now ? "close now" : "close later");
        base += 100;  // each round's tags: its writes, then its close
        const int close_tag = base + 99;
        write_file("");
        NativeFile& file = open_file();
        std::shared_ptr<FileCore> core = file.file_core();
        const int fd = fd_;
        const size_t before = recorder_.count();
        constexpr int kWrites = 4;
        {
            ParkedWorkers parked;
            for (int i = 0; i < kWrites; ++i) {
                Recorder::Call call(recorder_);
                start_write(write_request(base + i, std::string(4, static_cast<char>('a' + i))),
                            static_cast<uint64_t>(4 * i));
            }
            if (kind == CloseKind::later) {
                ASSERT_TRUE(file.begin_closing());  // as the front does before start_close
                file.start_close(read_request(close_tag, 0));
            } else {
                // Released once the close waits, or has returned (the
                // transport waited another way, or had nothing to wait for).
                std::atomic<bool> returned{false};
                std::thread releaser([&] {
                    while (core->close_waiters.load() == 0 && !returned.load()) std::this_thread::yield();
                    parked.release();
                });
                file.close_impl();
                returned.store(true);
                releaser.join();
                EXPECT_EQ(core->pending.load(), 0) << "close_impl returned with writes in flight";
                EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is still open";
            }
        }
        settle(before + kWrites + (kind == CloseKind::later ? 1 : 0));
        if (kind == CloseKind::later) {
            EXPECT_EQ(of(close_tag).result, 0);
            for (int i = 0; i < kWrites; ++i) EXPECT_LT(rank(base + i), rank(close_tag)) << "write " << i;
        }
        for (int i = 0; i < kWrites; ++i) {
            EXPECT_EQ(of(base + i).result, 4) << "write " << i;
            EXPECT_TRUE(of(base + i).on_loop_thread) << "write " << i;
        }
        EXPECT_EQ(file_content(), "aaaabbbbccccdddd");
        // The number now belongs to someone else: nothing of the file may close it.
        const int other = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);  // the lowest free number: often fd itself
        ASSERT_NE(other, -1);
        if (other != fd) {
            ASSERT_EQ(::dup2(other, fd), fd);
            ::close(other);
        }
        core.reset();
        file_.reset();
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the file closed its descriptor a second time";
        ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, NativeFileTest, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<TransportCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quorvex
