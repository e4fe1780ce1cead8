// Backend selection: open once, then choose the backend for the descriptor.
#include "backend/backend_selection.h"

#include <cstdlib>
#include <span>
#include <stdexcept>

#include "backend/dispatch_io_transport.h"
#include "backend/ring_transport.h"
#include "backend/worker_transport.h"
#include "config/backend_choice.h"
#include "runtime/blocking_wait.h"

namespace quorvex {
namespace {

using FilePtr = std::unique_ptr<NativeFile>;

// The chain from the forced backend on; an unknown name is a caller's error.
std::span<const BackendKind> candidates() {
    if (std::optional<BackendKind> forced = backend_from_environment()) return backend_chain(*forced);
    const char* value = std::getenv(kBackendVariable);
    if (value && *value) {
        std::string known;
        for (BackendKind kind : backend_chain(BackendKind::io_uring))
            known += (known.empty() ? "" : ", ") + std::string(backend_name(kind));
        throw std::invalid_argument(std::string(kBackendVariable) + " must be one of: " + known);
    }
    return backend_chain(BackendKind::io_uring);
}

// Null for a transport that is not built here.
std::unique_ptr<Transport> transport_for(BackendKind kind, const FileSetup& setup) {
    switch (kind) {
        case BackendKind::io_uring:
#if QUORVEX_HAVE_IO_URING
            return std::make_unique<RingTransport>(setup.appends());
#else
            return nullptr;
#endif
        case BackendKind::dispatch_io: return std::make_unique<DispatchIoTransport>(setup);
        case BackendKind::thread_pool: break;
    }
    return std::make_unique<WorkerTransport>();
}

// The transport is made first: one that refuses the descriptor does so
// before the file takes it.
FilePtr construct(BackendKind kind, const FileSetup& setup) {
    std::unique_ptr<Transport> transport = transport_for(kind, setup);
    if (!transport) return nullptr;
    return std::make_unique<NativeFile>(kind, setup, std::move(transport));
}

FilePtr choose(std::span<const BackendKind> order, int fd, const OpenMode& mode, bool owns_fd,
               const FileFacts& facts) {
    const FileSetup setup(fd, owns_fd, mode, facts);
    if (!facts.stream) {
        for (BackendKind kind : order.first(order.size() - 1)) {
            // A failed ring probe rules the ring out for every file (the report
            // names its verdict). The dispatch probe only says whether a
            // channel could be made on a temporary file: each file still
            // tries its own.
            if (kind == BackendKind::io_uring && !io_uring_available()) continue;
            try {
                if (FilePtr file = construct(kind, setup)) return file;
            } catch (const CannotServe& refusal) {
                note_refusal(kind, refusal.what());
            }
        }
    }
    return construct(BackendKind::thread_pool, setup);
}

// open(2) with close-on-exec and permission bits 0644, retried on EINTR,
// the interpreter lock released meanwhile. Throws FileError ("Failed to open
// file", path); a directory opened without write access fails here with
// EISDIR (IsADirectoryError), as the built-in open does, rather than at its
// first read.
OpenedFile open_path(const std::string& path, int flags) {
    OpenedFile opened = blocking_wait([&] { return open_descriptor(path, flags); });
    if (opened.fd == -1) throw FileError(opened.error, "Failed to open file", path);
    return opened;
}

}  // namespace

FilePtr native_file_for_descriptor(int fd, const OpenMode& mode, bool owns_fd, const FileFacts& facts) {
    return choose(candidates(), fd, mode, owns_fd, facts);
}

FilePtr native_file_for_opened(sys::UniqueFd& opened, const OpenMode& mode, const FileFacts& facts,
                               const std::string& path) {
    FilePtr file = native_file_for_descriptor(opened.get(), mode, true, facts);
    opened.release();  // the file's now
    file->set_file_name(path);
    return file;
}

FilePtr open_native_file(const std::string& path, const std::string& mode) {
    const OpenMode parsed = parse_mode(mode);
    const int flags = open_flags(parsed);
    (void)candidates();  // an unknown name is refused before anything is opened
    OpenedFile opened = open_path(path, flags);
    sys::UniqueFd descriptor(opened.fd);
    return native_file_for_opened(descriptor, parsed, inspect_opened(opened.fd, opened.status, flags), path);
}

FilePtr adopt_native_file(int fd, const std::string& mode, bool owns_fd) {
    const OpenMode parsed = parse_mode(mode);
    std::span<const BackendKind> order = candidates();
    return choose(order, fd, parsed, owns_fd, inspect_descriptor(fd));
}

}  // namespace quorvex
