// Opening a path for a backend: mode parsing and open(2) as Python expects them.
#include "backend/file_open.h"

#include <fcntl.h>
#include <nanobind/nanobind.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "interp/errors.h"

namespace nb = nanobind;

namespace quorvex {

OpenMode parse_mode_or_value_error(const std::string& mode) {
    try {
        return parse_mode(mode);
    } catch (const std::invalid_argument& e) {
        throw nb::value_error(e.what());
    }
}

int open_path(const std::string& path, int flags) {
    int descriptor = -1;
    int error = 0;
    {
        nb::gil_scoped_release unlocked;
        descriptor = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        error = errno;
    }
    if (descriptor == -1) raise_os_error(error, "Failed to open file", path);
    return descriptor;
}

int64_t file_size_of(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

}  // namespace quorvex
