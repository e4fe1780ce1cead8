// Backend selection: which backend serves a file, chosen in one place.
#include "backend/backend_selection.h"

#include <cstdlib>
#include <exception>
#include <span>
#include <stdexcept>
#include <string_view>

#include "backend/gcd_backend.h"
#include "backend/io_uring_backend.h"
#include "backend/thread_io_backend.h"
#include "platform/unique_fd.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

using Backend = std::unique_ptr<IOBackendBase>;

struct BackendEntry {
    std::string_view name;  // as get_backend_info() reports it
    Backend (*from_path)(const std::string& path, const std::string& mode);
    /// Never closes `fd` when it throws.
    Backend (*from_fd)(int fd, const std::string& mode, bool owns_fd);
};

template <typename B>
Backend make_from_path(const std::string& path, const std::string& mode) {
    return std::make_unique<B>(path, mode);
}

template <typename B>
Backend make_from_fd(int fd, const std::string& mode, bool owns_fd) {
    return std::make_unique<B>(fd, mode, owns_fd);
}

// The ring backend is tried only where the cached probe found the kernel's
// submission ring usable; elsewhere it stands aside for the next.
Backend ring_from_path(const std::string& path, const std::string& mode) {
    if (Backend ring = try_io_uring_backend(path, mode)) return ring;
    throw std::runtime_error("io_uring is not available");
}

Backend ring_from_fd(int fd, const std::string& mode, bool owns_fd) {
    if (Backend ring = try_io_uring_backend(fd, mode, owns_fd)) return ring;
    throw std::runtime_error("io_uring is not available");
}

// In order of preference; a new backend is one more line.
constexpr BackendEntry kBackends[] = {
    {"io_uring", ring_from_path, ring_from_fd},
    {"dispatch_io", make_from_path<MacOSGCDBackend>, make_from_fd<MacOSGCDBackend>},
    {"thread_pool", make_from_path<ThreadIOBackend>, make_from_fd<ThreadIOBackend>},
};

std::span<const BackendEntry> candidates() {
    const char* forced = std::getenv(kBackendVariable);
    if (!forced || !*forced) return kBackends;
    std::span<const BackendEntry> all(kBackends);
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].name == forced) return all.subspan(i);
    std::string known;
    for (const BackendEntry& entry : all) known += (known.empty() ? "" : ", ") + std::string(entry.name);
    throw nb::value_error((std::string(kBackendVariable) + " must be one of: " + known).c_str());
}

// A descriptor handed on by a failed set-up is owned by whoever takes it.
Backend adopt_opened(const BackendEntry& entry, sys::UniqueFd& opened, const std::string& mode) {
    Backend backend = entry.from_fd(opened.get(), mode, true);
    opened.release();
    return backend;
}

}  // namespace

// Whatever stopped an earlier backend is dropped here (a Python error with
// it): the last one either succeeds or reports a genuine failure itself.
Backend create_backend(const std::string& path, const std::string& mode) {
    std::span<const BackendEntry> order = candidates();
    sys::UniqueFd opened;
    Backend backend;
    for (size_t i = 0; i + 1 < order.size() && !backend; ++i) {
        try {
            backend = opened ? adopt_opened(order[i], opened, mode) : order[i].from_path(path, mode);
        } catch (DispatchSetupFailed& failure) {
            if (sys::UniqueFd handed = failure.take_opened()) opened = std::move(handed);
        } catch (const std::exception&) {
        }
    }
    if (!backend) backend = opened ? adopt_opened(order.back(), opened, mode) : order.back().from_path(path, mode);
    backend->set_file_name(path);
    return backend;
}

Backend create_backend(int fd, const std::string& mode, bool owns_fd) {
    std::span<const BackendEntry> order = candidates();
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        try {
            return order[i].from_fd(fd, mode, owns_fd);
        } catch (const std::exception&) {
        }
    }
    return order.back().from_fd(fd, mode, owns_fd);
}

}  // namespace quorvex
