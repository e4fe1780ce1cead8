// DispatchIoTransport: a random-access dispatch channel per file, plus worker-pool
// offload of large transfers and an inline path for reads of resident pages.
#pragma once

#include <cstdint>
#include <memory>

#include "backend/transport.h"
#include "platform/dispatch/dispatch.h"

namespace quorvex {

struct FileSetup;

class DispatchIoTransport final : public Transport {
public:
    /// The signal that the channel's cleanup handler has run: the channel has
    /// let go of the file. Shared with that handler, so it lives on when the
    /// transport is gone before the handler runs.
    struct ChannelCleanup {
        dispatch::Semaphore done{0};
    };

    /// A channel for `setup.fd` (a regular file). Throws CannotServe when no
    /// channel can be made for it; never closes the descriptor.
    explicit DispatchIoTransport(const FileSetup& setup);
    ~DispatchIoTransport() override;

    void start_read(RequestPtr request, uint64_t offset, uint64_t size) override;
    void start_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size) override;
    /// Closing::later: the channel's stop-close and its waits, run off the
    /// loop once nothing is pending. Closing::now: waits for the file's
    /// transfers, then tears the channel down at once.
    Task detach(Closing closing, NativeFile& file) override;

private:
    void unmap() noexcept;
    void make_channel(int descriptor);
    void map_for_residency(int64_t file_size, bool readable);
    bool try_resident_read(RequestPtr& request, uint64_t offset, uint64_t size);
    void channel_read(RequestPtr request, uint64_t offset, uint64_t size);
    void channel_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size);
    void tear_down_channel();

    std::shared_ptr<dispatch::Channel> channel;
    dispatch::Queue queue;
    std::shared_ptr<ChannelCleanup> channel_cleanup;
    void* map_addr = nullptr;
    uint64_t map_len = 0;
    /// Whether the file's last small read was found cached: then the next
    /// one tries preadv2 first, else mincore (loop thread only).
    bool reads_hit_cache_ = true;
    const int fd;
    const uint64_t buffer_size;
    const uint32_t close_timeout_ms;
};

}  // namespace quorvex
