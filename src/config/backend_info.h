// Backend information: which kind of asynchronous file I/O this process can use.
#pragma once

namespace quorvex {

/// Whether a dispatch I/O channel can be made here, probed once per process
/// on a temporary file that is removed on every path.
bool dispatch_io_available();

/// The operating system as the backend report names it.
const char* platform_name() noexcept;

}  // namespace quorvex
