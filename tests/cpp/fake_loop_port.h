// FakeLoopPort: a loop of the test's own, for the transports, rings and files
// below the interpreter, and requests that record how they were settled.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/io_request.h"
#include "platform/wakeup_fd.h"
#include "runtime/loop_port.h"

namespace quorvex::testing_support {

// Every wait is bounded only so that a broken path fails a test instead of hanging it.
inline constexpr auto kLoopPatience = std::chrono::seconds(30);

/// The loop of the thread that makes it: one wake-up descriptor, one queue
/// that wakes at every post (a batch of one), and a drain that does what a
/// loop's reader does: consume, run a fence asked for, reap the ring, then
/// settle the queued records in posting order. Closing it tears its ring
/// down, as a loop's close does.
class FakeLoopPort final : public LoopPort {
public:
    struct Key {
    private:
        Key() = default;
        friend class FakeLoopPort;
    };
    explicit FakeLoopPort(Key) noexcept : owner_(std::this_thread::get_id()) {}

    static std::shared_ptr<FakeLoopPort> create() {
        auto port = std::make_shared<FakeLoopPort>(Key{});
        port->wake_fd_ = std::make_shared<sys::WakeupFd>();
        port->queue_ = CompletionQueue::create(BatchRule{1, false, 1000}, [fd = port->wake_fd_] { fd->signal(); });
        return port;
    }
    ~FakeLoopPort() override = default;

    /// One turn of the loop's reader. Loop thread.
    void drain() {
        wake_fd_->consume();
        if (std::exchange(fence_asked_, false) && ring_) ring_->on_fence();
        if (std::shared_ptr<LoopRing> ring = ring_) ring->reap();
        CompletionBatch batch = queue_->take();
        int64_t result = 0;
        while (Completion* completion = batch.pop(result)) completion->settle(result);
    }

    /// Turns of the loop (waiting on the wake-up between them) until `done`;
    /// false when kLoopPatience passes first.
    bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kLoopPatience;
        drain();
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd entry{wake_fd_->read_fd(), POLLIN, 0};
            (void)::poll(&entry, 1, 100);
            drain();
        }
        return true;
    }

    /// The loop closes: its ring is torn down (waiting out its entries).
    void close() noexcept {
        if (std::shared_ptr<LoopRing> ring = ring_) ring->shut_down();
        closed_ = true;
    }

    bool schedule_ring_fence() noexcept override {
        if (closed_) return false;
        fence_asked_ = true;
        signal_wake();  // the fence runs at the next turn, before the loop sleeps
        return true;
    }
    void keep_ring_forever(std::shared_ptr<LoopRing> ring) noexcept override { kept_.push_back(std::move(ring)); }
    bool loop_closed() const noexcept override { return closed_; }
    bool forked() const noexcept override { return false; }
    bool retired() const noexcept override { return closed_; }
    void sweep_retired() noexcept override {}

    /// Rings torn down with entries still in flight.
    size_t rings_kept() const noexcept { return kept_.size(); }

protected:
    bool runs_loop_here() noexcept override { return std::this_thread::get_id() == owner_; }

private:
    const std::thread::id owner_;  // the loop's thread
    bool fence_asked_ = false;  // loop thread
    bool closed_ = false;       // loop thread
    std::vector<std::shared_ptr<LoopRing>> kept_;
};

/// How one request was settled.
struct Settlement {
    int tag = 0;
    int64_t result = 0;
    std::string data;            // what a read brought (its first `result` bytes)
    bool on_loop_thread = false;
    bool during_call = false;    // before the call that started it returned
};

/// The settlements of a test's requests, in the order they happened. The
/// test marks its starting calls (Call) so that a settle made inside one is
/// told apart from one made at a later turn of the loop.
class Recorder {
public:
    Recorder() : loop_thread_(std::this_thread::get_id()) {}

    /// Marks a starting call for as long as it lives.
    class Call {
    public:
        explicit Call(Recorder& recorder) noexcept : recorder_(recorder) { recorder_.in_call_.store(true); }
        ~Call() { recorder_.in_call_.store(false); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Recorder& recorder_;
    };

    void record(int tag, int64_t result, std::string data) {
        std::lock_guard lock(mutex_);
        settled_.push_back(Settlement{tag, result, std::move(data), std::this_thread::get_id() == loop_thread_,
                                      in_call_.load()});
    }
    void abandoned() { abandoned_.fetch_add(1); }

    std::vector<Settlement> settled() const {
        std::lock_guard lock(mutex_);
        return settled_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return settled_.size();
    }
    size_t abandoned_count() const noexcept { return abandoned_.load(); }

private:
    const std::thread::id loop_thread_;
    std::atomic<bool> in_call_{false};
    std::atomic<size_t> abandoned_{0};
    mutable std::mutex mutex_;          // guards settled_
    std::vector<Settlement> settled_;
};

/// A request as a file's front makes one: counted in its loop's queue from
/// its making, with a data area of its own, recording its settle.
class TestRequest final : public IORequest {
public:
    TestRequest(Recorder& recorder, int tag, std::string data) : recorder_(recorder), tag_(tag), data_(std::move(data)) {
        outside_data = data_.data();
        size = data_.size();
    }

    void settle(int64_t result) noexcept override {
        std::unique_ptr<TestRequest> self(this);
        // An inline settle counts itself out; a posted one was counted out by its post.
        std::shared_ptr<LoopPort> counted = settling_now ? port : nullptr;
        const size_t moved = result > 0 ? static_cast<size_t>(result) : 0;
        recorder_.record(tag_, result, data_.substr(0, moved));
        awaited = false;  // delivered: the deleter must not post it again
        self.reset();
        if (counted) counted->end_operation();
    }
    void abandon() noexcept override {
        std::unique_ptr<TestRequest> self(this);
        recorder_.abandoned();
        awaited = false;
    }

private:
    Recorder& recorder_;
    const int tag_;
    std::string data_;
};

/// A request for `core`'s file, reporting to `port`: a read of `size` bytes
/// (its data area zeroed) or a write of `data`.
inline RequestPtr make_request(const std::shared_ptr<LoopPort>& port, std::shared_ptr<FileCore> core,
                               Recorder& recorder, int tag, std::string data, bool never_inline = false) {
    RequestPtr request(std::make_unique<TestRequest>(recorder, tag, std::move(data)).release());
    request->core = std::move(core);
    request->port = port;
    request->awaited = true;
    request->never_inline = never_inline;
    port->begin_operation();
    return request;
}

inline RequestPtr make_read(const std::shared_ptr<LoopPort>& port, std::shared_ptr<FileCore> core, Recorder& recorder,
                            int tag, size_t size, bool never_inline = false) {
    return make_request(port, std::move(core), recorder, tag, std::string(size, '\0'), never_inline);
}

}  // namespace quorvex::testing_support
