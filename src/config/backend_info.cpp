// Backend information: which kind of asynchronous file I/O this process can use.
#include "config/backend_info.h"

#include <stdlib.h>
#include <unistd.h>
#include <fcntl.h>

#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/unique_fd.h"

namespace quorvex {
namespace {

constexpr const char* kProbeQueueLabel = "org.quorvex.backend-probe";

// Making the channel is the whole test: nothing is read or written.
bool probe() {
    dispatch::Queue queue = dispatch::Queue::create_serial(kProbeQueueLabel);
    if (!queue) return false;
    char name[] = "/tmp/quorvex_test_XXXXXX";
    int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd == -1) return false;
    ::unlink(name);  // gone from the directory whatever happens next
    auto descriptor = std::make_shared<sys::UniqueFd>(fd);
    auto channel = dispatch::Channel::create_random(fd, queue, [descriptor](int) { descriptor->reset(); });
    if (!channel) return false;
    channel->close(dispatch::CloseMode::stop);
    return true;
}

}  // namespace

bool dispatch_io_available() {
    static const bool available = [] {
        try {
            return probe();
        } catch (...) {
            return false;
        }
    }();
    return available;
}

const char* platform_name() noexcept {
#if defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "posix";
#endif
}

}  // namespace quorvex
