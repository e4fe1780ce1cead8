// Channel read micro-benchmark: a 64 KiB read of cached data through a
// dispatch channel, against a plain pread of the same 64 KiB.
//
// Usage: bench_channel_read [iterations]. The channel read is timed from the
// call to the end of its done handler (which copies the bytes out, as a real
// caller does), so it contains one pread on an I/O thread, one hop to the
// handler queue and the wake-up of the waiting caller. The two are measured
// in alternating blocks so that machine noise hits both alike. Figures vary
// with the machine and its load; compare runs made side by side.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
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

// Reads kReadSize at 0 and copies the pieces into `destination`; signals
// `done` after the last piece.
void start_channel_read(dispatch::Channel& channel, const dispatch::Queue& queue, char* destination,
                        dispatch::Semaphore& done) {
    channel.read(0, kReadSize, queue, [destination, &done, copied = size_t{0}](
                                          bool finished, dispatch::Data data, int error) mutable {
        if (error != 0) std::exit(1);
        data.apply([&](size_t offset, const void* bytes, size_t length) {
            std::memcpy(destination + copied + offset, bytes, length);
            return true;
        });
        copied += data.size();
        if (finished) done.signal();
    });
}

double time_channel_read(dispatch::Channel& channel, const dispatch::Queue& queue,
                         std::vector<char>& destination, dispatch::Semaphore& done) {
    const Clock::time_point begin = Clock::now();
    start_channel_read(channel, queue, destination.data(), done);
    done.wait();
    return micros(Clock::now() - begin);
}

// Per-read cost with kInFlight reads outstanding at once: hops overlap.
double amortized_channel_read(dispatch::Channel& channel, const dispatch::Queue& queue, int reads) {
    std::vector<std::vector<char>> destinations(kInFlight, std::vector<char>(kReadSize));
    dispatch::Semaphore done;
    const Clock::time_point begin = Clock::now();
    int started = 0;
    for (; started < std::min(reads, kInFlight); ++started) {
        start_channel_read(channel, queue, destinations[static_cast<size_t>(started)].data(), done);
    }
    for (int finished = 0; finished < reads; ++finished) {
        done.wait();
        if (started < reads) {
            // Pieces of one read arrive before its done, and the queue is
            // serial, so the buffer of the read that just finished is free.
            start_channel_read(channel, queue, destinations[static_cast<size_t>(started % kInFlight)].data(), done);
            ++started;
        }
    }
    return micros(Clock::now() - begin) / reads;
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
        time_channel_read(*channel, queue, destination, done);
    }
    std::vector<double> pread_samples, channel_samples;
    for (int block = 0; block < kBlocks; ++block) {
        for (int i = 0; i < per_block; ++i) pread_samples.push_back(time_pread(file.fd(), destination));
        for (int i = 0; i < per_block; ++i) {
            channel_samples.push_back(time_channel_read(*channel, queue, destination, done));
        }
    }
    const Stats plain = summarize(pread_samples);
    const Stats through_channel = summarize(channel_samples);
    const double amortized = amortized_channel_read(*channel, queue, iterations);

    std::printf("64 KiB read of cached data, %d iterations each\n", kBlocks * per_block);
    std::printf("  plain pread:   median %7.2f us   p90 %7.2f us   mean %7.2f us\n", plain.median,
                plain.p90, plain.mean);
    std::printf("  channel read:  median %7.2f us   p90 %7.2f us   mean %7.2f us\n", through_channel.median,
                through_channel.p90, through_channel.mean);
    std::printf("  ratio channel/pread: median %.2fx   mean %.2fx\n", through_channel.median / plain.median,
                through_channel.mean / plain.mean);
    std::printf("  channel read with %d in flight: %7.2f us per read (%.2fx the pread median)\n", kInFlight,
                amortized, amortized / plain.median);
    return 0;
}
