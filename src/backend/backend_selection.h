// Backend selection: open once, then choose the backend (the kind of
// transport) for the descriptor and make its NativeFile.
#pragma once

#include <memory>
#include <string>

#include "backend/file_open.h"
#include "backend/native_file.h"
#include "platform/unique_fd.h"

namespace quorvex {

/// Opens `path` once (FileError "Failed to open file" when that fails, the
/// interpreter lock released meanwhile), then chooses as native_file_for_descriptor does. A bad
/// mode or an unknown name in QUORVEX_BACKEND throws std::invalid_argument
/// (Python's ValueError) before anything is opened.
std::unique_ptr<NativeFile> open_native_file(const std::string& path, const std::string& mode);
/// Adopts `fd` (FileError EBADF when it is not open); never closes it on failure.
std::unique_ptr<NativeFile> adopt_native_file(int fd, const std::string& mode, bool owns_fd);

/// The file over a descriptor this process just opened with `mode`, as
/// `facts` describe it, named `path`; takes `opened` when it succeeds.
std::unique_ptr<NativeFile> native_file_for_opened(sys::UniqueFd& opened, const OpenMode& mode,
                                                   const FileFacts& facts, const std::string& path);

/// Streams and pseudo files go to the thread-pool backend. A regular file
/// gets the first backend of the chain (from QUORVEX_BACKEND when it names
/// one) that can serve it: the ring is passed over when its cached probe
/// failed, and a backend whose constructor refuses the descriptor
/// (CannotServe) has its reason noted for the backend report before the
/// next is tried. Any other failure of a constructor is the caller's, never
/// swallowed.
std::unique_ptr<NativeFile> native_file_for_descriptor(int fd, const OpenMode& mode, bool owns_fd,
                                                       const FileFacts& facts);

}  // namespace quorvex
