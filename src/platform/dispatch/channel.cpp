// Channel: validation and admission; the work lives in channel_ops.
#include "platform/dispatch/channel.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/dispatch/channel_core.h"
#include "platform/dispatch/channel_ops.h"
#include "platform/dispatch/executor.h"

namespace quorvex::dispatch {
namespace {

// Runs before an operation is built or registered, so when it throws, the handler is never called
// and the channel's state is unchanged.
void require_queue(const Queue& queue) {
    if (!queue) throw std::invalid_argument("channel operation needs a handler queue");
}

// Admission must come before the start. An operation started first could end before it was
// registered, and its entry would then stay outstanding and hold back the cleanup handler forever.
void start_or_reject(detail::ChannelCore& core, const std::shared_ptr<detail::Operation>& op) {
    if (core.admit(op)) {
        op->start();
    } else {
        op->reject(ECANCELED);  // the channel is closed
    }
}

// Ends an operation refused before it existed: one call, on its queue as always.
template <typename Handler>
void reject(const Queue& queue, Handler handler, Data data, int error) {
    // This call is not registered with the core, so the channel's cleanup does not wait for it.
    queue.async([handler = std::move(handler), data = std::move(data), error] {
        if (handler) handler(true, data, error);
    });
}

}  // namespace

std::shared_ptr<Channel> Channel::create_random(int fd, Queue cleanup_queue,
                                                CleanupHandler cleanup_handler) {
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        errno = ESPIPE;
        return nullptr;
    }
    return create_random_file(fd, std::move(cleanup_queue), std::move(cleanup_handler));
}

std::shared_ptr<Channel> Channel::create_random_file(int fd, Queue cleanup_queue,
                                                     CleanupHandler cleanup_handler) {
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    if (!cleanup_queue) {
        errno = EINVAL;
        return nullptr;
    }
    // Done before the core takes the cleanup handler, so a failed thread start leaves nothing
    // behind that could call it.
    try {
        io_threads().ensure_started();
    } catch (const std::system_error&) {
        errno = EAGAIN;
        return nullptr;
    }
    auto core = std::make_shared<detail::ChannelCore>(fd, std::move(cleanup_queue),
                                                      std::move(cleanup_handler));
    // make_shared needs a public constructor; the Key argument, which only Channel can create,
    // keeps others from using it.
    return std::make_shared<Channel>(Key{}, std::move(core));
}

Channel::Channel(Key, std::shared_ptr<detail::ChannelCore> core) noexcept : core_(std::move(core)) {}

// Harmless after an explicit close, because the core hands out its cleanup handler once. Running
// operations share ownership of the core and so outlive this object.
Channel::~Channel() { core_->close(CloseMode::graceful); }

void Channel::set_high_water(size_t bytes) { core_->set_high_water(bytes); }

void Channel::set_low_water(size_t) {}

void Channel::read(off_t offset, size_t length, Queue queue, ReadHandler handler) {
    require_queue(queue);
    // Checked before the cast below, which would turn -1 into a huge unsigned offset.
    if (offset < 0) return reject(queue, std::move(handler), Data(), EINVAL);
    // The high water mark is sampled here. With a mark of 4, a read of 10 bytes arrives as 4, 4
    // and 2, the last with done set.
    auto op = std::make_shared<detail::ReadOperation>(core_, static_cast<uint64_t>(offset), length,
                                                      core_->high_water(), std::move(queue),
                                                      std::move(handler));
    start_or_reject(*core_, op);
}

// An error reports 0 bytes even if earlier pieces already reached `destination`; end of file
// reports the shorter count with error 0.
void Channel::read_into(off_t offset, size_t length, void* destination, DirectReadHandler handler) {
    if (offset < 0) {
        if (handler) handler(0, EINVAL);
        return;
    }
    auto op = std::make_shared<detail::DirectReadOperation>(core_, static_cast<uint64_t>(offset), length,
                                                            destination, core_->high_water(),
                                                            std::move(handler));
    start_or_reject(*core_, op);
}

// The handler gets back what was not written: if 6 of 10 bytes went out before an error, it
// receives the other 4.
void Channel::write(off_t offset, Data data, Queue queue, WriteHandler handler) {
    require_queue(queue);
    if (offset < 0) return reject(queue, std::move(handler), std::move(data), EINVAL);
    auto op = std::make_shared<detail::WriteOperation>(core_, static_cast<uint64_t>(offset),
                                                       std::move(data), std::move(queue),
                                                       std::move(handler));
    start_or_reject(*core_, op);
}

// The core's lock orders this against admission: a racing operation is either registered, and
// delays the cleanup, or is refused without touching the descriptor.
void Channel::close(CloseMode mode) { core_->close(mode); }

}  // namespace quorvex::dispatch
