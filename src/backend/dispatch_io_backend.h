// DispatchIoBackend: a random-access dispatch channel per file, plus worker-pool
// offload of large transfers and an inline path for reads of resident pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/file_open.h"
#include "backend/io_backend_base.h"
#include "platform/dispatch/dispatch.h"

namespace quorvex {

class DispatchIoBackend final : public IOBackendBase {
public:
    /// The signal that the channel's cleanup handler has run: the channel has
    /// let go of the file. Shared with that handler, so it lives on when the
    /// backend is gone before the handler runs.
    struct ChannelCleanup {
        dispatch::Semaphore done{0};
    };

    /// Wraps `fd` (a regular file, as `facts` describe it), closing it at
    /// close only when `owns_fd`. Throws CannotServe when no channel can be
    /// made for it; never closes `fd` on failure.
    DispatchIoBackend(int fd, const std::string& mode, bool owns_fd, const FileFacts& facts);
    ~DispatchIoBackend() override;

    void close_impl() override;

protected:
    void carry_read(RequestPtr request, uint64_t offset, uint64_t size,
                    bool may_serve_inline) override;
    void carry_write(RequestPtr request, const void* caller_data, uint64_t offset,
                     uint64_t size) override;
    Task detach_resources() override;

private:
    void unmap() noexcept;
    void make_channel(int descriptor);
    void map_for_residency(bool readable);
    bool try_resident_read(RequestPtr& request, uint64_t offset, uint64_t size);
    void channel_read(RequestPtr request, uint64_t offset, uint64_t size);
    void channel_write(RequestPtr request, const void* caller_data, uint64_t offset, uint64_t size);
    void tear_down_channel();

    std::shared_ptr<dispatch::Channel> channel;
    dispatch::Queue queue;
    std::shared_ptr<ChannelCleanup> channel_cleanup;
    void* map_addr = nullptr;
    uint64_t map_len = 0;
};

}  // namespace quorvex
