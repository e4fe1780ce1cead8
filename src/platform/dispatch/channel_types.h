// Channel types shared by the public handle and the state behind it.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/dispatch/data.h"

namespace quorvex::dispatch {

/// How close treats operations still outstanding.
enum class CloseMode {
    graceful,  // they run to their end as usual
    stop,      // they end early with ECANCELED
};

/// done: this is the operation's last call. data: the next piece, in file
/// order (may be empty, and may consist of several regions). error: 0, or
/// the errno that ended the read (then done is true and data empty).
using ChannelReadHandler = std::function<void(bool done, Data data, int error)>;
/// Called once, with done true: error 0 and empty `remaining` when every
/// byte was written, else the errno and the bytes not written.
using ChannelWriteHandler = std::function<void(bool done, Data remaining, int error)>;
/// Called once, on an I/O thread: the bytes read into the destination
/// (fewer than asked only at end of file), or the errno that ended the read.
using ChannelDirectReadHandler = std::function<void(size_t count, int error)>;
/// Receives 0: a channel that was created has no failure of its own left
/// to report once its operations have ended.
using ChannelCleanupHandler = std::function<void(int error)>;

/// Default high water mark: bounds the memory one read holds per piece.
inline constexpr size_t kChannelDefaultHighWater = size_t{1} << 20;

}  // namespace quorvex::dispatch
