// DispatchIoTransport: construction and teardown of a file's channel, queue and mapping.
#include "backend/dispatch_io_transport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "backend/file_open.h"
#include "backend/native_file.h"
#include "base/no_destroy.h"
#include "base/transfer_limits.h"
#include "runtime/blocking_wait.h"

namespace quorvex {
namespace {

constexpr const char* kQueueLabel = "org.quorvex.file-io";

}  // namespace

DispatchIoTransport::DispatchIoTransport(const FileSetup& setup)
    : fd(setup.fd), buffer_size(setup.buffer_size), close_timeout_ms(setup.close_timeout_ms) {
    if (setup.facts.stream) throw CannotServe("not a regular file");
    make_channel(fd);
    // Reads served from resident pages with a plain pread run on the loop
    // thread: only where the file system answers from memory (a FUSE or NFS
    // read may revalidate its attributes first, asking the server).
    if (setup.facts.traits.answers_from_memory) map_for_residency(setup.facts.size, setup.mode.readable);
    // With O_APPEND the kernel ignores offsets: only the order in which
    // writes run decides where each lands, so an appending file's writes all
    // go through its serial chain, never the channel.
    if (!setup.appends()) caller_write_below_ = kSmallTransferLimit;
    forgets_descriptor_ = true;  // the channel held it: closed means no descriptor at all
}

DispatchIoTransport::~DispatchIoTransport() {
    unmap();
    tear_down_channel();
}

// The channel uses the file's own descriptor: every pread or pwrite it makes
// belongs to a request, which holds the file's core (and so the descriptor)
// until the operation's completion, so the descriptor outlives the channel's
// last use of it without a duplicate of its own.
// Threads that cannot start, or a channel the descriptor cannot have, mean
// this backend cannot serve here; the reason goes with the refusal.
void DispatchIoTransport::make_channel(int descriptor) {
    try {
        queue = dispatch::Queue::create_serial(kQueueLabel, dispatch::Qos::default_);
    } catch (const std::system_error& e) {
        throw CannotServe(std::string("Failed to create dispatch queue: ") + e.what());
    }
    auto cleanup = std::make_shared<ChannelCleanup>();
    // A regular file, known from its open's status (see the constructor).
    channel = dispatch::Channel::create_random_file(descriptor, queue, [cleanup](int) { cleanup->done.signal(); });
    if (!channel) {
        const int error = errno;
        queue = dispatch::Queue();
        throw CannotServe(std::string("Failed to create dispatch I/O channel: ") + std::strerror(error));
    }
    channel_cleanup = std::move(cleanup);
    channel->set_high_water(static_cast<size_t>(buffer_size));
    channel->set_low_water(static_cast<size_t>(buffer_size / 4));
}

// The mapping is never read through: it only lets mincore say whether a
// small read would be served from the page cache.
void DispatchIoTransport::map_for_residency(int64_t file_size, bool readable) {
    if (!readable || file_size <= 0) return;
    void* address = blocking_wait(
        [&] { return ::mmap(nullptr, static_cast<size_t>(file_size), PROT_READ, MAP_SHARED, fd, 0); });
    if (address == MAP_FAILED) return;
    map_addr = address;
    map_len = static_cast<uint64_t>(file_size);
}

void DispatchIoTransport::unmap() noexcept {
    if (!map_addr) return;
    ::munmap(map_addr, static_cast<size_t>(map_len));
    map_addr = nullptr;
    map_len = 0;
}

// Closing::later: the task returned runs once nothing is pending, on a
// worker: the channel is idle then, so a stop-close cancels nothing, and the
// waits are for dispatch threads only. Closing::now tears down in place.
Task DispatchIoTransport::detach(Closing closing, NativeFile& file) {
    if (closing == Closing::now) {
        (void)file.wait_idle();
        unmap();
        tear_down_channel();
        return Task();
    }
    unmap();
    return [channel = std::exchange(channel, nullptr), queue = std::exchange(queue, dispatch::Queue()),
            cleanup = std::exchange(channel_cleanup, nullptr), timeout = close_timeout_ms]() mutable {
        if (channel) channel->close(dispatch::CloseMode::stop);
        channel.reset();
        if (cleanup) cleanup->done.wait_for(std::chrono::milliseconds(timeout));
        if (queue) queue.barrier_sync();
    };
}

// Stop-close cancels what the channel still has, then waits (bounded) for its
// cleanup handler and for the handlers already queued. When the last
// reference to a file goes inside one of its own handlers, both waits would
// wait for that very handler: they are skipped.
void DispatchIoTransport::tear_down_channel() {
    if (channel) {
        channel->close(dispatch::CloseMode::stop);
        channel.reset();
    }
    const bool on_own_queue = queue && queue.is_current();
    std::shared_ptr<ChannelCleanup> cleanup = std::exchange(channel_cleanup, nullptr);
    // An idle channel ran its cleanup inside close: no need to let go of the
    // interpreter lock for a wait that is already over.
    if (cleanup && !on_own_queue && !cleanup->done.wait_for(std::chrono::nanoseconds(0)))
        blocking_wait([&] { (void)cleanup->done.wait_for(std::chrono::milliseconds(close_timeout_ms)); });
    if (queue && on_own_queue) {
        queue = dispatch::Queue();
    } else if (queue) {
        blocking_wait([&] { queue.barrier_sync(); });
        queue = dispatch::Queue();
    }
}

}  // namespace quorvex
