// Ring micro-benchmark: how long a cached buffered read keeps the submitting
// thread inside the submit call, by size, against the same read forced to a
// kernel worker (IOSQE_ASYNC) and a plain pread; and a 4 KiB cached read
// through the ring against pread.
//
// Usage: bench_io_uring [rounds]. Inline: the read completes inside submit,
// so the submit call is the time the event loop would be blocked. Worker:
// submit returns at once; its figures are the loop's cost (submit, in wall
// time and in the thread's own CPU time) and the latency until the
// completion can be reaped. The size above which the
// worker's whole latency beats the inline copy, and the inline copy stops
// being a short stall, is where entries start to be marked IOSQE_ASYNC
// (kSmallTransferLimit). Measurements alternate in blocks so that machine
// noise hits them alike; figures vary with the machine: compare runs made
// side by side.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/io_uring/entry_prep.h"
#include "platform/io_uring/probe.h"
#include "platform/io_uring/ring.h"
#include "platform/unique_fd.h"

#if QUORVEX_HAVE_IO_URING

namespace {

using namespace quorvex;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 8 * 1024 * 1024;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

class CountingSink final : public uring::CompletionSink {
public:
    void complete(const uring::Completion& completion) override {
        ++count;
        last_result = completion.result;
    }
    unsigned count = 0;
    int32_t last_result = 0;
};

// A scratch file of kFileSize bytes in the temporary directory, read once
// so that every page is cached.
class CachedFile {
public:
    CachedFile() {
        std::string name = (std::filesystem::temp_directory_path() / "quorvex-bench-ring-XXXXXX").string();
        fd_.reset(::mkstemp(name.data()));
        if (!fd_) std::abort();
        path_ = name;
        std::vector<char> bytes(kFileSize, 'q');
        if (::pwrite(fd_.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
        if (::pread(fd_.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
    }
    ~CachedFile() { ::unlink(path_.c_str()); }
    int fd() const { return fd_.get(); }

private:
    sys::UniqueFd fd_;
    std::string path_;
};

// CPU time of the calling thread: what submit costs the loop itself, apart
// from time the thread spends preempted by the kernel worker it woke (on a
// busy machine the worker may run on the submitter's own core).
double thread_cpu_us() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Timing {
    double submit_us;      // wall time inside submit (the loop thread's stall)
    double submit_cpu_us;  // the submitting thread's CPU time inside submit
    double complete_us;    // time until the completion was reaped
};

Timing ring_read(uring::Ring& ring, CountingSink& sink, int fd, std::vector<char>& buffer, size_t size, bool async) {
    io_uring_sqe* entry = ring.next_entry();
    uring::prep_read(*entry, fd, buffer.data(), static_cast<uint32_t>(size), 0, 1);
    if (async) uring::add_flag(*entry, uring::EntryFlag::async);
    const unsigned before = sink.count;
    const double cpu_start = thread_cpu_us();
    const auto start = Clock::now();
    ring.submit();
    const auto submitted = Clock::now();
    const double cpu_used = thread_cpu_us() - cpu_start;
    ring.reap();
    if (sink.count == before) ring.wait(1);
    const auto done = Clock::now();
    if (sink.last_result != static_cast<int32_t>(size)) std::abort();
    return {micros(submitted - start), cpu_used, micros(done - start)};
}

double plain_pread(int fd, std::vector<char>& buffer, size_t size) {
    const auto start = Clock::now();
    if (::pread(fd, buffer.data(), size, 0) != static_cast<ssize_t>(size)) std::abort();
    return micros(Clock::now() - start);
}

void by_size(uring::Ring& ring, CountingSink& sink, const CachedFile& file, int rounds) {
    std::printf("%9s %11s %8s %11s %11s %11s %11s %10s\n", "size", "inline(us)", "ns/KiB", "wk:sub", "wk:sub-cpu",
                "wk:done", "pread(us)", "inline/pr");
    std::vector<char> buffer(kFileSize);
    for (size_t size = 4096; size <= kFileSize; size *= 2) {
        std::vector<double> inline_us, worker_submit, worker_cpu, worker_done, pread_us;
        for (int r = 0; r < rounds; ++r) {
            inline_us.push_back(ring_read(ring, sink, file.fd(), buffer, size, false).submit_us);
            const Timing worker = ring_read(ring, sink, file.fd(), buffer, size, true);
            worker_submit.push_back(worker.submit_us);
            worker_cpu.push_back(worker.submit_cpu_us);
            worker_done.push_back(worker.complete_us);
            pread_us.push_back(plain_pread(file.fd(), buffer, size));
        }
        const double inline_median = median(inline_us);
        std::printf("%8zuK %11.2f %8.1f %11.2f %11.2f %11.2f %11.2f %10.2f\n", size / 1024, inline_median,
                    inline_median * 1000.0 / static_cast<double>(size / 1024), median(worker_submit),
                    median(worker_cpu), median(worker_done), median(pread_us), inline_median / median(pread_us));
    }
}

void small_read(uring::Ring& ring, CountingSink& sink, const CachedFile& file, int rounds) {
    constexpr size_t kSmall = 4096;
    constexpr int kBatch = 200;
    std::vector<char> buffer(kSmall);
    std::vector<double> ring_us, pread_us;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) ring_read(ring, sink, file.fd(), buffer, kSmall, false);
        ring_us.push_back(micros(Clock::now() - start) / kBatch);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) plain_pread(file.fd(), buffer, kSmall);
        pread_us.push_back(micros(Clock::now() - start) / kBatch);
    }
    std::printf("\n4 KiB cached read, whole round trip (prep, submit, reap):\n");
    std::printf("  ring %.2f us, pread %.2f us, ring/pread %.2f\n", median(ring_us), median(pread_us),
                median(ring_us) / median(pread_us));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 41;
    const uring::RingSupport support = uring::probe_ring_support();
    if (!support.available) {
        std::printf("rings unavailable: %s\n", support.reason.c_str());
        return 0;
    }
    CountingSink sink;
    uring::RingSetup setup = uring::Ring::create({.queue_depth = 64}, sink);
    if (!setup.ring) {
        std::printf("ring setup failed: %s\n", setup.reason.c_str());
        return 1;
    }
    const CachedFile file;
    std::printf("cached buffered read of one size, %d rounds, medians\n", rounds);
    by_size(*setup.ring, sink, file, rounds);
    small_read(*setup.ring, sink, file, rounds);
    return 0;
}

#else

int main() {
    std::printf("rings are not available on this platform\n");
    return 0;
}

#endif  // QUORVEX_HAVE_IO_URING
