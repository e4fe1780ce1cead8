// PyAsyncFile: the object behind Python's AsyncFile.
#include "module/async_file.h"

#include <nanobind/stl/string.h>

#include <limits>

#include "backend/backend_selection.h"
#include "module/ready_value.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

/// A simple (contiguous, possibly read-only) view, released on every path.
class BufferView {
public:
    explicit BufferView(nb::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    const Py_buffer& get() const noexcept { return view_; }

private:
    Py_buffer view_{};
};

/// A ReadyValue finishing with `value`: what close returns when no loop
/// runs and what `async with` awaits on entry.
nb::object completed(nb::handle value) {
    nb::object ready = nb::steal(make_ready_value(Py_NewRef(value.ptr())));
    if (!ready.is_valid()) throw nb::python_error();
    return ready;
}

}  // namespace

void reject_embedded_nul(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
}

PyAsyncFile::PyAsyncFile(const std::string& path, const std::string& mode) {
    reject_embedded_nul(path);
    reject_embedded_nul(mode);
    backend_ = create_backend(path, mode);
}

PyAsyncFile::PyAsyncFile(const FsPath& path, const std::string& mode)
    : PyAsyncFile(fs_path_bytes(path.name), mode) {}

PyAsyncFile::PyAsyncFile(int32_t fd, const std::string& mode, bool owns_fd) {
    reject_embedded_nul(mode);
    backend_ = create_backend(fd, mode, owns_fd);
}

nb::object PyAsyncFile::write(nb::handle data) {
    BufferView view(data);
    return backend_->write(view.get(), -1);
}

nb::object PyAsyncFile::write_at(int64_t offset, nb::handle data) {
    if (offset < 0) throw nb::value_error("offset must be non-negative");
    BufferView view(data);
    if (offset > std::numeric_limits<int64_t>::max() - view.get().len) {
        PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
        throw nb::python_error();
    }
    return backend_->write(view.get(), offset);
}

nb::object PyAsyncFile::close() {
    nb::object result = backend_->close();
    return result.is_none() ? completed(nb::none()) : result;
}

void bind_async_file(nb::module_& m) {
    nb::class_<PyAsyncFile>(m, "AsyncFile")
        .def(nb::init<const FsPath&, const std::string&>(), nb::arg("path"), nb::arg("mode") = "rb")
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
        .def("close", &PyAsyncFile::close,
             "Closes the file once the operations issued before it have ended. Always returns an\n"
             "awaitable: a future of the running loop that resolves when the descriptor is closed\n"
             "(or fails with the OSError of close(2)); with no loop running the file is closed at\n"
             "once and an already completed awaitable is returned.")
        .def("__aenter__", [](nb::handle self) { return completed(self); })
        .def("__aexit__", [](PyAsyncFile& f, nb::args) { return f.close(); })
        .def("tell", [](PyAsyncFile& f) { return f.backend().tell(); })
        .def("truncate", [](PyAsyncFile& f, int64_t size) { return f.backend().truncate(size); },
             nb::arg("size"))
        .def("readinto", [](PyAsyncFile& f, nb::handle buf) { return f.backend().readinto(buf); },
             nb::arg("buf"))
        .def("fileno", [](PyAsyncFile& f) { return f.backend().fileno(); })
        .def("_close_impl", [](PyAsyncFile& f) { f.backend().close_impl(); });
}

}  // namespace quorvex
