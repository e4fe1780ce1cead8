// Shared helpers for the dispatch layer's tests: temporary files, flattening
// Data, and a read handler that records every call.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/executor.h"
#include "platform/unique_fd.h"

namespace quorvex::dispatch::testing {

// Generous bound for every wait: a healthy run never comes near it, a hung
// one fails instead of stalling the suite.
inline constexpr std::chrono::seconds kPatience{30};

// Deterministic, position-dependent bytes, so a piece in the wrong place shows.
inline std::string pattern(size_t size, size_t seed = 0) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + 17) & 0xff);
    return bytes;
}

inline std::string flatten(const Data& data) {
    std::string bytes;
    data.apply([&](size_t, const void* region, size_t length) {
        bytes.append(static_cast<const char*>(region), length);
        return true;
    });
    return bytes;
}

inline Data data_of(const std::string& bytes) { return Data::copy(bytes.data(), bytes.size()); }

// A file in the temporary directory holding `content`, removed on destruction.
class TempFile {
public:
    explicit TempFile(const std::string& content = {}) {
        std::string name = (std::filesystem::temp_directory_path() / "quorvex-dispatch-XXXXXX").string();
        fd_.reset(::mkstemp(name.data()));
        if (!fd_) std::abort();
        path_ = name;
        if (!content.empty() && ::pwrite(fd_.get(), content.data(), content.size(), 0) !=
                                    static_cast<ssize_t>(content.size())) {
            std::abort();
        }
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    sys::UniqueFd reopen(int flags) const { return sys::UniqueFd(::open(path_.c_str(), flags)); }

    std::string contents() const {
        std::string bytes;
        char buffer[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, at);
            if (n <= 0) return bytes;
            bytes.append(buffer, static_cast<size_t>(n));
            at += n;
        }
    }

private:
    sys::UniqueFd fd_;
    std::string path_;
};

// Occupies every thread of `set` for the lifetime of the object, so that
// nothing handed to the set meanwhile can start: work that still runs ran on
// the thread that asked for it.
class ParkedThreads {
public:
    explicit ParkedThreads(ThreadSet& set)
        : parked_(std::make_shared<std::latch>(set.thread_limit())), release_(std::make_shared<std::latch>(1)) {
        set.ensure_started();
        for (unsigned i = 0; i < set.thread_limit(); ++i) {
            // Shared with the tasks, which may still be leaving wait() when
            // this object is gone.
            set.submit([parked = parked_, release = release_] {
                parked->count_down();
                release->wait();
            });
        }
        parked_->wait();
    }
    ~ParkedThreads() { release(); }
    ParkedThreads(const ParkedThreads&) = delete;
    ParkedThreads& operator=(const ParkedThreads&) = delete;

    void release() {
        if (!released_) release_->count_down();
        released_ = true;
    }

private:
    std::shared_ptr<std::latch> parked_;
    std::shared_ptr<std::latch> release_;
    bool released_ = false;
};

struct ReadCall {
    bool done = false;
    std::string bytes;
    int error = 0;
    bool on_queue = false;
};

// Records the calls of one read. The calls arrive on `queue` one at a time;
// the test reads them only after wait_done(), whose semaphore orders the two.
class ReadRecorder {
public:
    explicit ReadRecorder(Queue queue) : queue_(std::move(queue)) {}

    Channel::ReadHandler handler() {
        return [this](bool done, Data data, int error) {
            calls_.push_back(ReadCall{done, flatten(data), error, queue_.is_current()});
            if (calls_.size() == 1) first_call_.signal();
            if (done) done_.signal();
        };
    }

    bool wait_first_call() { return first_call_.wait_for(kPatience); }
    bool wait_done() { return done_.wait_for(kPatience); }
    const std::vector<ReadCall>& calls() const { return calls_; }

    std::string bytes() const {
        std::string all;
        for (const ReadCall& call : calls_) all += call.bytes;
        return all;
    }

private:
    Queue queue_;
    std::vector<ReadCall> calls_;  // touched by handler calls on queue_, then by the test after done_
    Semaphore first_call_;
    Semaphore done_;
};

struct WriteCall {
    int calls = 0;
    bool done = false;
    std::string remaining;
    int error = 0;
    bool on_queue = false;
};

// Records the (single) call of one write.
class WriteRecorder {
public:
    explicit WriteRecorder(Queue queue) : queue_(std::move(queue)) {}

    Channel::WriteHandler handler() {
        return [this](bool done, Data remaining, int error) {
            result_ = WriteCall{result_.calls + 1, done, flatten(remaining), error, queue_.is_current()};
            done_.signal();
        };
    }

    bool wait_done() { return done_.wait_for(kPatience); }
    const WriteCall& result() const { return result_; }

private:
    Queue queue_;
    WriteCall result_;  // touched by the handler on queue_, then by the test after done_
    Semaphore done_;
};

// Counts cleanup calls; the test waits for the first.
class CleanupRecorder {
public:
    Channel::CleanupHandler handler(std::function<void()> also = {}) {
        return [this, also = std::move(also)](int error) {
            if (also) also();
            last_error_ = error;
            ++calls_;
            ran_.signal();
        };
    }
    bool wait() { return ran_.wait_for(kPatience); }
    int calls() const { return calls_; }
    int last_error() const { return last_error_; }

private:
    int calls_ = 0;        // touched by the cleanup handler, then by the test after ran_
    int last_error_ = -1;  // likewise
    Semaphore ran_;
};

}  // namespace quorvex::dispatch::testing
