// The device's own floor for random 4 KiB reads at a fixed depth: the time
// per read when nothing but the device limits it. Reads bypass the page
// cache (O_DIRECT), go through one ring with `depth` entries always in
// flight, and are reaped in batches, so neither the cache nor the
// submitting side is what is measured. The benchmark prints the figure
// beside its cold-read rows (where fio is not installed), as the bound no
// file API on this machine can beat.
//
// Usage: device_floor PATH [READS [DEPTH]]. PATH is an existing file of at
// least 1 MiB on the device to measure. Prints one line of JSON:
// {"reads": N, "depth": D, "us_per_read": T, "iops": I}, or a reason on
// stderr and exit status 1 when the file or the device cannot be read this
// way (a file system without O_DIRECT, say).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/io_uring/entry_prep.h"
#include "platform/io_uring/ring.h"
#include "platform/unique_fd.h"

#if QUORVEX_HAVE_IO_URING

namespace {

using namespace quorvex;

constexpr size_t kBlock = 4096;

struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

// Counts completions and remembers the first failure.
class FloorSink final : public uring::CompletionSink {
public:
    void complete(const uring::Completion& completion) override {
        ++completed;
        if (completion.result != static_cast<int32_t>(kBlock) && error == 0)
            error = completion.result < 0 ? -completion.result : EIO;
    }
    uint64_t completed = 0;
    int error = 0;
};

int fail(const char* what, int error) {
    std::fprintf(stderr, "device_floor: %s: %s\n", what, std::strerror(error));
    return 1;
}

int measure(const char* path, uint64_t reads, unsigned depth) {
    sys::UniqueFd fd(::open(path, O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (!fd) return fail(path, errno);
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0) return fail("fstat", errno);
    const auto blocks = static_cast<uint64_t>(status.st_size) / kBlock;
    if (blocks < 256) return fail("file smaller than 1 MiB", EINVAL);

    void* memory = nullptr;
    if (::posix_memalign(&memory, kBlock, kBlock * depth) != 0) return fail("posix_memalign", ENOMEM);
    std::unique_ptr<void, FreeDeleter> buffers(memory);
    FloorSink sink;
    uring::RingSetup setup = uring::Ring::create({.queue_depth = depth}, sink);
    if (!setup.ring) return fail("ring setup", setup.error);
    uring::Ring& ring = *setup.ring;

    std::mt19937_64 random(7);
    std::uniform_int_distribution<uint64_t> pick(0, blocks - 1);
    uint64_t issued = 0;
    // Entry i always reads into buffer slot i % depth: a slot is reused
    // only after its read completed, since depth entries are in flight.
    auto issue = [&] {
        io_uring_sqe* entry = ring.next_entry();
        if (!entry) return false;
        char* slot = static_cast<char*>(buffers.get()) + (issued % depth) * kBlock;
        uring::prep_read(*entry, fd.get(), slot, kBlock, static_cast<int64_t>(pick(random) * kBlock), issued);
        ++issued;
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    while (issued < reads && issued < depth)
        if (!issue()) return fail("next_entry", ring.last_error());
    while (sink.completed < reads) {
        const uint64_t before = sink.completed;
        if (const int n = ring.wait(1); n < 0) return fail("wait", -n);
        for (uint64_t i = before; i < sink.completed && issued < reads; ++i)
            if (!issue()) return fail("next_entry", ring.last_error());
        if (sink.error != 0) return fail("read", sink.error);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"reads\": %llu, \"depth\": %u, \"us_per_read\": %.3f, \"iops\": %.0f}\n",
                static_cast<unsigned long long>(reads), depth, seconds * 1e6 / static_cast<double>(reads),
                static_cast<double>(reads) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: device_floor PATH [READS [DEPTH]]\n");
        return 2;
    }
    const uint64_t reads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    const auto depth = static_cast<unsigned>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64);
    if (reads == 0 || depth == 0 || depth > 4096) {
        std::fprintf(stderr, "device_floor: READS must be positive, DEPTH between 1 and 4096\n");
        return 2;
    }
    return measure(argv[1], reads, depth);
}

#else

int main() {
    std::fprintf(stderr, "device_floor: built without io_uring\n");
    return 1;
}

#endif  // QUORVEX_HAVE_IO_URING
