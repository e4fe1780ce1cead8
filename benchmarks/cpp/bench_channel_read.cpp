// Channel read micro-benchmark: a 64 KiB read of cached data through a
// dispatch channel, against a plain pread of the same 64 KiB.
//
// Usage: bench_channel_read [iterations]. The channel read is timed from the
// call to the end of its done handler (which copies the bytes out, as a real
// caller does), so it contains the hand-off to an I/O thread, the pread there
// and one hop to the handler queue. The copy-out runs on another core than
// the pread that filled the piece, so the same read is also timed with a
// handler that leaves the bytes alone, and a bare queue hop for scale. The
// measurements alternate in blocks so that machine noise hits them alike.
// A last figure is a channel's whole life as a file's backend lives it: queue
// and channel made, closed with stop, cleanup and queue waited for.
// Figures vary with the machine and its load; compare runs made side by side.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/posix_io.h"
#include "platform/unique_fd.h"

namespace {

using namespace quorvex;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 64 * 1024;
constexpr int kBlocks = 20;
constexpr int kInFlight = 8;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
    double median = 0, p90 = 0, mean = 0;
};

Stats summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    Stats stats;
    stats.median = samples[samples.size() / 2];
    stats.p90 = samples[samples.size() * 9 / 10];
    for (double s : samples) stats.mean += s;
    stats.mean /= static_cast<double>(samples.size());
    return stats;
}

class ScratchFile {
public:
    ScratchFile() {
        std::string name = (std::filesystem::temp_directory_path() / "quorvex-bench-XXXXXX").string();
        fd_.reset(::mkstemp(name.data()));
        if (!fd_) std::exit(1);
        path_ = name;
        std::vector<char> bytes(kReadSize);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131);
        if (sys::pwrite_full(fd_.get(), bytes.data(), bytes.size(), 0).error != 0) std::exit(1);
    }
    ~ScratchFile() { ::unlink(path_.c_str()); }
    int fd() const { return fd_.get(); }

private:
    sys::UniqueFd fd_;
    std::string path_;
};

double time_pread(int fd, std::vector<char>& destination) {
    const Clock::time_point begin = Clock::now();
    if (sys::pread_full(fd, destination.data(), kReadSize, 0).count != kReadSize) std::exit(1);
    return micros(Clock::now() - begin);
}

// Reads kReadSize at 0 and copies the pieces into `destination` (unless it is
// null), then calls `finished` from the done handler.
void start_channel_read(dispatch::Channel& channel, const dispatch::Queue& queue, char* destination,
                        std::function<void()> finished) {
    channel.read(0, kReadSize, queue,
                 [destination, finished = std::move(finished), copied = size_t{0}](
                     bool done, dispatch::Data data, int error) mutable {
                     if (error != 0) std::exit(1);
                     if (destination != nullptr) {
                         data.apply([&](size_t offset, const void* bytes, size_t length) {
                             std::memcpy(destination + copied + offset, bytes, length);
                             return true;
                         });
                     }
                     copied += data.size();
                     if (done) finished();
                 });
}

// From the call to the end of the done handler: the waiting caller's own
// wake-up afterwards is not the channel's cost. A null destination leaves the
// bytes untouched, which separates the channel's own cost from the copy.
double time_channel_read(dispatch::Channel& channel, const dispatch::Queue& queue, char* destination,
                         dispatch::Semaphore& done) {
    Clock::time_point finished_at;
    const Clock::time_point begin = Clock::now();
    start_channel_read(channel, queue, destination, [&] {
        finished_at = Clock::now();
        done.signal();
    });
    done.wait();
    return micros(finished_at - begin);
}

// The hop alone, for scale: a handler posted from another thread, timed to
// the moment it runs.
double time_queue_hop(const dispatch::Queue& queue, dispatch::Semaphore& done) {
    Clock::time_point ran_at;
    const Clock::time_point begin = Clock::now();
    queue.async([&] {
        ran_at = Clock::now();
        done.signal();
    });
    done.wait();
    return micros(ran_at - begin);
}

// Per-read cost with kInFlight reads outstanding at once: hops overlap. Reads
// may finish out of order, so each hands its buffer back when done.
double amortized_channel_read(dispatch::Channel& channel, const dispatch::Queue& queue, int reads) {
    std::vector<std::vector<char>> buffers(kInFlight, std::vector<char>(kReadSize));
    std::mutex mutex;
    std::vector<size_t> free_buffers;  // guarded by mutex
    dispatch::Semaphore finished;
    auto start = [&](size_t buffer) {
        start_channel_read(channel, queue, buffers[buffer].data(), [&, buffer] {
            {
                std::lock_guard lock(mutex);
                free_buffers.push_back(buffer);
            }
            finished.signal();
        });
    };
    const Clock::time_point begin = Clock::now();
    int started = 0;
    for (; started < std::min(reads, kInFlight); ++started) start(static_cast<size_t>(started));
    for (int done = 0; done < reads; ++done) {
        finished.wait();
        size_t buffer = 0;
        {
            std::lock_guard lock(mutex);
            buffer = free_buffers.back();
            free_buffers.pop_back();
        }
        if (started < reads) {
            start(buffer);
            ++started;
        }
    }
    return micros(Clock::now() - begin) / reads;
}

// A file's channel from creation to the end of its cleanup: what opening and
// closing a file costs the backend. `cleaned_here` counts cleanups that ran
// inside close on this thread (no hop) rather than on a queue thread.
double time_channel_lifecycle(int fd, int& cleaned_here) {
    const Clock::time_point begin = Clock::now();
    const dispatch::Queue queue = dispatch::Queue::create_serial("org.quorvex.bench.lifecycle");
    dispatch::Semaphore cleaned;
    bool on_this_thread = false;
    const std::thread::id closer = std::this_thread::get_id();
    auto channel = dispatch::Channel::create_random(fd, queue, [&](int) {
        on_this_thread = std::this_thread::get_id() == closer;
        cleaned.signal();
    });
    if (!channel) std::exit(1);
    channel->close(dispatch::CloseMode::stop);
    channel.reset();
    cleaned.wait();
    queue.barrier_sync();
    const double took = micros(Clock::now() - begin);
    if (on_this_thread) ++cleaned_here;
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(kBlocks, std::atoi(argv[1])) : 20000;
    const int per_block = iterations / kBlocks;
    ScratchFile file;
    std::vector<char> destination(kReadSize);
    const dispatch::Queue queue = dispatch::Queue::create_serial("org.quorvex.bench.channel");
    auto channel = dispatch::Channel::create_random(file.fd(), queue, nullptr);
    if (!channel) return 1;
    channel->set_high_water(kReadSize);  // as the backend sets it: one piece per 64 KiB read
    channel->set_low_water(kReadSize / 4);
    dispatch::Semaphore done;

    for (int i = 0; i < 200; ++i) {  // warm the page cache and start the threads
        time_pread(file.fd(), destination);
        time_channel_read(*channel, queue, destination.data(), done);
    }
    std::vector<double> pread_samples, channel_samples, untouched_samples, hop_samples, lifecycle_samples;
    int cleaned_here = 0;
    for (int block = 0; block < kBlocks; ++block) {
        for (int i = 0; i < per_block; ++i) pread_samples.push_back(time_pread(file.fd(), destination));
        for (int i = 0; i < per_block; ++i) {
            channel_samples.push_back(time_channel_read(*channel, queue, destination.data(), done));
        }
        for (int i = 0; i < per_block; ++i) {
            untouched_samples.push_back(time_channel_read(*channel, queue, nullptr, done));
        }
        for (int i = 0; i < per_block; ++i) hop_samples.push_back(time_queue_hop(queue, done));
        for (int i = 0; i < per_block; ++i) {
            lifecycle_samples.push_back(time_channel_lifecycle(file.fd(), cleaned_here));
        }
    }
    const Stats plain = summarize(pread_samples);
    const Stats through_channel = summarize(channel_samples);
    const Stats untouched = summarize(untouched_samples);
    const Stats hop = summarize(hop_samples);
    const Stats lifecycle = summarize(lifecycle_samples);
    const double amortized = amortized_channel_read(*channel, queue, iterations);

    std::printf("64 KiB read of cached data, %d iterations each\n", kBlocks * per_block);
    std::printf("  plain pread:   median %7.2f us   p90 %7.2f us   mean %7.2f us\n", plain.median,
                plain.p90, plain.mean);
    std::printf("  channel read:  median %7.2f us   p90 %7.2f us   mean %7.2f us   (handler copies out)\n",
                through_channel.median, through_channel.p90, through_channel.mean);
    std::printf("  same, no copy: median %7.2f us   p90 %7.2f us   mean %7.2f us   (handler leaves them)\n",
                untouched.median, untouched.p90, untouched.mean);
    std::printf("  queue hop:     median %7.2f us   p90 %7.2f us   mean %7.2f us   (for scale)\n", hop.median,
                hop.p90, hop.mean);
    std::printf("  ratio channel/pread: median %.2fx   mean %.2fx   (no copy: median %.2fx)\n",
                through_channel.median / plain.median, through_channel.mean / plain.mean,
                untouched.median / plain.median);
    std::printf("  channel read with %d in flight: %7.2f us per read (%.2fx the pread median)\n", kInFlight,
                amortized, amortized / plain.median);
    std::printf("  channel life:  median %7.2f us   p90 %7.2f us   mean %7.2f us   (create, stop, cleanup, barrier;"
                " %d of %zu cleanups inside close)\n",
                lifecycle.median, lifecycle.p90, lifecycle.mean, cleaned_here, lifecycle_samples.size());
    return 0;
}
