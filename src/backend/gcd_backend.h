// MacOSGCDBackend: a random-access dispatch channel per file, plus worker-pool
// offload of large transfers and an inline path for reads of resident pages.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "backend/io_backend_base.h"
#include "platform/dispatch/dispatch.h"
#include "platform/unique_fd.h"

namespace quorvex {

/// Thrown when the dispatch backend cannot be set up for a file. When its own
/// open had already succeeded it hands that descriptor on, so the fallback
/// adopts it instead of opening the path again (which would truncate twice,
/// or find its own exclusive create already there).
class DispatchSetupFailed : public std::runtime_error {
public:
    DispatchSetupFailed(const std::string& message, sys::UniqueFd opened)
        : std::runtime_error(message), opened_(std::move(opened)) {}
    /// The descriptor this backend opened itself, if any.
    sys::UniqueFd take_opened() noexcept { return std::move(opened_); }

private:
    sys::UniqueFd opened_;
};

class MacOSGCDBackend final : public IOBackendBase {
public:
    /// The signal that the channel's cleanup handler has run: the channel has
    /// let go of the file. Shared with that handler, so it lives on when the
    /// backend is gone before the handler runs.
    struct ChannelCleanup {
        dispatch::Semaphore done{0};
    };

    /// Throws DispatchSetupFailed (a descriptor to adopt attached once the
    /// path is open), the errno-mapped OSError of the open, or ValueError.
    MacOSGCDBackend(const std::string& path, const std::string& mode);
    /// Never closes `fd` on failure.
    MacOSGCDBackend(int fd, const std::string& mode, bool owns_fd);
    ~MacOSGCDBackend() override;

    void close_impl() override;

protected:
    void dispatch_read(RequestPtr request, uint64_t offset, uint64_t size,
                       bool may_serve_inline) override;
    void dispatch_write(const Py_buffer& data, const nanobind::object& future,
                        uint64_t offset) override;
    Task detach_resources() override;

private:
    void unmap() noexcept;
    void open_channel(sys::UniqueFd& handoff);
    void make_channel(sys::UniqueFd& handoff);
    void map_for_residency(bool readable);
    bool try_resident_read(RequestPtr& request, uint64_t offset, uint64_t size);
    void channel_read(RequestPtr request, uint64_t offset, uint64_t size);
    void channel_write(const Py_buffer& data, const nanobind::object& future, uint64_t offset);
    void copied_write(const Py_buffer& data, const nanobind::object& future, uint64_t offset);
    void tear_down_channel();

    std::shared_ptr<dispatch::Channel> channel;
    dispatch::Queue queue;
    std::shared_ptr<ChannelCleanup> channel_cleanup;
    std::string path;
    void* map_addr = nullptr;
    uint64_t map_len = 0;
};

}  // namespace quorvex
