// PyAsyncFile: the object behind Python's AsyncFile, and its backend factory.
#include "module/async_file.h"

#include <nanobind/stl/string.h>

#include <limits>
#include <optional>

#include "backend/gcd_backend.h"
#include "backend/io_uring_backend.h"
#include "backend/thread_io_backend.h"
#include "config/backend_choice.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

/// A simple (contiguous, possibly read-only) view, released on every path.
class BufferView {
public:
    // Throws when the object offers no contiguous buffer. The destructor does not run for a
    // constructor that threw, so PyBuffer_Release is paired only with a successful
    // PyObject_GetBuffer.
    explicit BufferView(nb::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    // A copy would release the same buffer export a second time.
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    const Py_buffer& get() const noexcept { return view_; }

private:
    Py_buffer view_{};
};

}  // namespace

void reject_embedded_nul(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
}

// Whatever stopped the dispatch backend is dropped here (a Python error
// with it): the fallback either succeeds or reports a genuine failure itself.
std::unique_ptr<IOBackendBase> create_backend(const std::string& path, const std::string& mode) {
    // With no forced kind the order is io_uring, then dispatch, then threads. A forced io_uring
    // that yields no backend goes on down the same chain, while a forced thread pool skips the
    // other two.
    const std::optional<BackendKind> forced = backend_from_environment();
    if (!forced || forced == BackendKind::io_uring)
        if (auto ring = try_io_uring_backend(path, mode)) return ring;
    if (forced == BackendKind::thread_pool) return std::make_unique<ThreadIOBackend>(path, mode);
    try {
        return std::make_unique<MacOSGCDBackend>(path, mode);
    } catch (DispatchSetupFailed& failure) {
        // The failed attempt may already have opened the file. Its descriptor is reused, because
        // opening the path again would repeat whatever the mode does on open, such as truncating.
        if (sys::UniqueFd opened = failure.take_opened()) {
            auto backend = std::make_unique<ThreadIOBackend>(opened.get(), mode, true);
            opened.release();  // the backend owns it now
            return backend;
        }
    } catch (const std::exception&) {
    }
    // Reached when dispatch failed without handing over a descriptor. Nothing catches an exception
    // here, so this attempt's error is the one the caller gets.
    return std::make_unique<ThreadIOBackend>(path, mode);
}

// Same order of choice as for a path. The descriptor is already open, so a dispatch failure has
// nothing to hand over and one handler covers every std::exception.
std::unique_ptr<IOBackendBase> create_backend(int fd, const std::string& mode, bool owns_fd) {
    const std::optional<BackendKind> forced = backend_from_environment();
    if (!forced || forced == BackendKind::io_uring)
        if (auto ring = try_io_uring_backend(fd, mode, owns_fd)) return ring;
    if (forced == BackendKind::thread_pool) return std::make_unique<ThreadIOBackend>(fd, mode, owns_fd);
    try {
        return std::make_unique<MacOSGCDBackend>(fd, mode, owns_fd);
    } catch (const std::exception&) {
    }
    return std::make_unique<ThreadIOBackend>(fd, mode, owns_fd);
}

PyAsyncFile::PyAsyncFile(const std::string& path, const std::string& mode) {
    // Both texts are checked before create_backend, so a rejected call has opened nothing.
    reject_embedded_nul(path);
    reject_embedded_nul(mode);
    backend_ = create_backend(path, mode);
}

PyAsyncFile::PyAsyncFile(int32_t fd, const std::string& mode, bool owns_fd) {
    reject_embedded_nul(mode);
    backend_ = create_backend(fd, mode, owns_fd);
}

// The view is released when this returns, so the backend may not rely on it past the call. The -1
// stands where write_at passes an offset.
nb::object PyAsyncFile::write(nb::handle data) {
    BufferView view(data);
    return backend_->write(view.get(), -1);
}

nb::object PyAsyncFile::write_at(int64_t offset, nb::handle data) {
    // A negative offset must not reach the backend, where -1 marks a plain write.
    if (offset < 0) throw nb::value_error("offset must be non-negative");
    BufferView view(data);
    // Compared by subtraction, since offset + len could itself overflow. With len 8, an offset of
    // INT64_MAX - 8 passes and INT64_MAX - 7 raises OverflowError.
    if (offset > std::numeric_limits<int64_t>::max() - view.get().len) {
        PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
        throw nb::python_error();
    }
    return backend_->write(view.get(), offset);
}

// The two constructors are told apart by their first argument, text or an integer. A descriptor is
// passed on as not owned unless the caller sets owns_fd.
void bind_async_file(nb::module_& m) {
    nb::class_<PyAsyncFile>(m, "AsyncFile")
        .def(nb::init<const std::string&, const std::string&>(), nb::arg("path"),
             nb::arg("mode") = "rb")
        .def(nb::init<int32_t, const std::string&, bool>(), nb::arg("fd"), nb::arg("mode") = "rb",
             nb::arg("owns_fd") = false)
        .def("read", [](PyAsyncFile& f, int64_t size) { return f.backend().read(size); },
             nb::arg("size") = -1)
        .def("read_at",
             [](PyAsyncFile& f, int64_t offset, int64_t size) { return f.backend().read_at(offset, size); },
             nb::arg("offset"), nb::arg("size") = -1)
        .def("write", &PyAsyncFile::write)
        .def("write_at", &PyAsyncFile::write_at, nb::arg("offset"), nb::arg("data"))
        .def("seek",
             [](PyAsyncFile& f, int64_t offset, int32_t whence) { return f.backend().seek(offset, whence); },
             nb::arg("offset"), nb::arg("whence") = 0)
        .def("flush", [](PyAsyncFile& f) { return f.backend().flush(); })
        .def("close", [](PyAsyncFile& f) { return f.backend().close(); })
        .def("tell", [](PyAsyncFile& f) { return f.backend().tell(); })
        .def("truncate", [](PyAsyncFile& f, int64_t size) { return f.backend().truncate(size); },
             nb::arg("size"))
        .def("readinto", [](PyAsyncFile& f, nb::handle buf) { return f.backend().readinto(buf); },
             nb::arg("buf"))
        .def("fileno", [](PyAsyncFile& f) { return f.backend().fileno(); })
        .def("_close_impl", [](PyAsyncFile& f) { f.backend().close_impl(); });
}

}  // namespace quorvex
