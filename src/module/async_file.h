// PyAsyncFile: the object behind Python's AsyncFile.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "backend/native_file.h"
#include "module/file_front.h"
#include "module/fs_path.h"

namespace quorvex {

/// Python's open refuses text with an embedded NUL; so do we, rather than
/// silently open a shorter path.
void reject_embedded_nul(const std::string& text);

class PyAsyncFile {
public:
    /// `path` in the file system's encoding (fs_path_bytes).
    PyAsyncFile(const std::string& path, const std::string& mode);
    PyAsyncFile(const FsPath& path, const std::string& mode);
    PyAsyncFile(int32_t fd, const std::string& mode, bool owns_fd);
    /// Wraps a file whose backend is chosen already.
    explicit PyAsyncFile(std::unique_ptr<NativeFile> file) noexcept
        : at_offsets_(!file->file_plan().stream()), front_(std::move(file)) {}

    FileFront& front() noexcept { return front_; }
    /// Whether transfers run at offsets, as chosen from the open's one
    /// fstat (false: the descriptor is read and written as a stream).
    bool at_offsets() const noexcept { return at_offsets_; }

    nanobind::object write(nanobind::handle data);
    nanobind::object write_at(int64_t offset, nanobind::handle data);
    /// Always awaitable: the close's future, or a completed awaitable when
    /// the file was closed at once because no loop runs.
    nanobind::object close();

private:
    bool at_offsets_;
    FileFront front_;
};

void bind_async_file(nanobind::module_& m);

}  // namespace quorvex
