// PyAsyncFile: the object behind Python's AsyncFile.
#include "module/async_file.h"

#include <nanobind/stl/string.h>

#include <exception>
#include <limits>
#include <optional>

#include "backend/backend_selection.h"
#include "interp/errors.h"
#include "module/ready_value.h"
#include "module/signatures.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

/// A simple (contiguous, possibly read-only) view, released on every path.
class BufferView {
public:
    explicit BufferView(nb::handle object) {
        // PyBUF_SIMPLE asks for one contiguous run of bytes and does not ask for write access, so
        // `bytes` is accepted and a strided view is refused with the exporter's own error. When
        // this throws, the destructor does not run, so a view that was never acquired is not
        // released.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    // Releasing can call into the exporter, so the view must end on a thread that may touch Python
    // objects. Until then an exporter such as a bytearray refuses to be resized.
    ~BufferView() { PyBuffer_Release(&view_); }
    // A copy would release the same Py_buffer a second time, so the view stays with the one object
    // that acquired it.
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    const Py_buffer& get() const noexcept { return view_; }

private:
    Py_buffer view_{};
};

/// A ReadyValue finishing with `value`: what close returns when no loop
/// runs and what `async with` awaits on entry.
nb::object completed(nb::handle value) {
    // `value` is only borrowed here, so a new reference is made for the ready value to hold. A
    // null result means that an error is pending, and python_error picks that error up.
    nb::object ready = nb::steal(make_ready_value(Py_NewRef(value.ptr())));
    if (!ready.is_valid()) throw nb::python_error();
    return ready;
}

constexpr const char* kAsyncFileDoc =
    "A file whose operations return asyncio futures at once.\n\n"
    "Reads and writes run at the file's position (read, write, readinto) or at a given\n"
    "offset (read_at, write_at). Cached data is served inline, the rest on the backend's\n"
    "own threads or ring; each future resolves on the loop that issued it. `async with`\n"
    "closes the file on exit.";

}  // namespace

void reject_embedded_nul(const std::string& text) {
    // The search covers the string's whole length, not just the part before the first zero byte.
    // For the four characters 'a', 'b', NUL, 'c' a C call would see "ab"; here the NUL is found at
    // index 2 and the text is refused.
    if (text.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
}

namespace {

// The checks sit in a function because the constructor delegates, and its initializer has room for
// one expression only. Both run before the open, so refused text never creates or truncates a
// file.
std::unique_ptr<NativeFile> checked_native_file(const std::string& path, const std::string& mode) {
    reject_embedded_nul(path);
    reject_embedded_nul(mode);
    return open_native_file(path, mode);
}

// A refused mode throws before adopt_native_file is reached, so the caller's descriptor has not
// been handed over, even when `owns_fd` is true.
std::unique_ptr<NativeFile> checked_native_file(int32_t fd, const std::string& mode, bool owns_fd) {
    reject_embedded_nul(mode);
    return adopt_native_file(fd, mode, owns_fd);
}

}  // namespace

// Opening happens while the argument for the delegated constructor is built, so a failed open
// throws before any member exists. That constructor reads the file's plan into at_offsets_ and
// then moves the file into front_; this works because at_offsets_ is declared first, and swapping
// the two members would read from a pointer already moved away.
PyAsyncFile::PyAsyncFile(const std::string& path, const std::string& mode) : PyAsyncFile(checked_native_file(path, mode)) {}

// Goes through the string constructor above, so a path object gets the same NUL checks once it has
// been turned into the file system's bytes.
PyAsyncFile::PyAsyncFile(const FsPath& path, const std::string& mode)
    : PyAsyncFile(fs_path_bytes(path.name), mode) {}

PyAsyncFile::PyAsyncFile(int32_t fd, const std::string& mode, bool owns_fd)
    : PyAsyncFile(checked_native_file(fd, mode, owns_fd)) {}

// The offset -1 tells the front to write at the file's position. It cannot be confused with a
// caller's offset, since write_at refuses negative ones before it gets that far.
nb::object PyAsyncFile::write(nb::handle data) {
    // The view is released when this method returns, whether or not the write has finished by
    // then. The front must not keep the reference it is given to this Py_buffer beyond the call.
    BufferView view(data);
    return front_.write(view.get(), -1);
}

nb::object PyAsyncFile::write_at(int64_t offset, nb::handle data) {
    // Needed for more than tidiness: an offset of -1 passed on to the front would turn this into a
    // write at the file's position.
    if (offset < 0) throw nb::value_error("offset must be non-negative");
    BufferView view(data);
    // Written as a subtraction because offset + len could itself overflow, which is undefined for
    // signed integers. The length is never negative, so the right side cannot overflow. With 10
    // bytes the largest offset accepted is INT64_MAX - 10, where the write ends exactly at
    // INT64_MAX; an empty buffer passes at every non-negative offset.
    if (offset > std::numeric_limits<int64_t>::max() - view.get().len) {
        // The error must be set first: python_error takes over whatever exception is pending when
        // it is constructed.
        PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
        throw nb::python_error();
    }
    return front_.write(view.get(), offset);
}

// The front answers None when there is no future to wait for. Swapping that for a completed
// awaitable lets `await f.close()` work in both cases, and `__aexit__` relies on it because it
// returns this result directly.
nb::object PyAsyncFile::close() {
    nb::object result = front_.close();
    return result.is_none() ? completed(nb::none()) : result;
}

void bind_async_file(nb::module_& m) {
    // Lets the methods bound here simply throw FileError from C++ and have it reach Python as an
    // OSError, with no catch block in each binding.
    nb::register_exception_translator([](const std::exception_ptr& failure, void*) {
        try {
            // Rethrowing is how the stored exception's type is found. Anything other than a
            // FileError leaves this function again, and nanobind then offers it to its other
            // translators.
            std::rethrow_exception(failure);
        } catch (const FileError& e) {
            const std::optional<std::string>& name = e.filename();
            // The file name is passed on only when the failure carries one, so an error without a
            // path does not show an empty name.
            PyObject* error = name ? make_os_error(e.error(), e.what(), *name) : make_os_error(e.error(), e.what());
            if (!error) return;  // what prevented it is pending instead
            // The type is taken from the instance itself, so whichever exception class
            // make_os_error chose is the one that `except` clauses see. PyErr_SetObject takes its
            // own reference, which is why the one held here is dropped afterwards.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
            Py_DECREF(error);
        }
    });
    // lock_self: each method holds the file for its call (a per-object
    // critical section on a free-threaded interpreter, nothing otherwise),
    // so two threads calling into one file are serialised as the interpreter
    // lock serialised them; the binding check then refuses the one whose
    // loop is not the file's. Waits inside (a close) let it go, as they let
    // go of the interpreter lock.
    nb::class_<PyAsyncFile>(m, "AsyncFile", kAsyncFileDoc)
        .def(nb::init<const FsPath&, const std::string&>(), nb::arg("path"), nb::arg("mode") = "rb",
             nb::sig("def __init__(self, path: " QUORVEX_PATH_TYPE ", mode: str = 'rb') -> None"),
             "Open the file `path`: `mode` is one of 'r', 'w', 'a', 'x' with an optional '+', as for\n"
             "the built-in open; the file is always binary.")
        .def(nb::init<int32_t, const std::string&, bool>(), nb::arg("fd"), nb::arg("mode") = "rb",
             nb::arg("owns_fd") = false,
             nb::sig("def __init__(self, fd: int, mode: str = 'rb', owns_fd: bool = False) -> None"),
             "Use the open descriptor `fd`, which close() closes only when `owns_fd`.")
        .def("read", [](PyAsyncFile& f, int64_t size) { return f.front().read(size); },
             nb::arg("size") = -1, nb::lock_self(), nb::sig("def read(self, size: int = -1) -> asyncio.Future[bytes]"),
             "Read up to `size` bytes at the file position (to end of file when negative) and advance it.")
        .def("read_at",
             [](PyAsyncFile& f, int64_t offset, int64_t size) { return f.front().read_at(offset, size); },
             nb::arg("offset"), nb::arg("size") = -1,
             nb::lock_self(), nb::sig("def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]"),
             "Read up to `size` bytes at `offset` (to end of file when negative); the position stays.")
        .def("write", &PyAsyncFile::write, nb::lock_self(),
             nb::sig("def write(self, data: Buffer, /) -> asyncio.Future[int]"),
             "Write all of `data` at the file position (at the end in append mode) and advance it.")
        .def("write_at", &PyAsyncFile::write_at, nb::arg("offset"), nb::arg("data"),
             nb::lock_self(), nb::sig("def write_at(self, offset: int, data: Buffer) -> asyncio.Future[int]"),
             "Write all of `data` at `offset`; the position stays.")
        .def("seek",
             [](PyAsyncFile& f, int64_t offset, int32_t whence) { return f.front().seek(offset, whence); },
             nb::arg("offset"), nb::arg("whence") = 0,
             nb::lock_self(), nb::sig("def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]"),
             "Move the position (whence: os.SEEK_SET, SEEK_CUR or SEEK_END); resolves to the new one.")
        .def("flush", [](PyAsyncFile& f) { return f.front().flush(); },
             nb::lock_self(), nb::sig("def flush(self) -> asyncio.Future[None]"),
             "Resolves once the writes issued before it have ended.")
        .def("close", &PyAsyncFile::close, nb::lock_self(), nb::sig("def close(self) -> Awaitable[None]"),
             "Closes the file once the operations issued before it have ended. Always returns an\n"
             "awaitable: a future of the running loop that resolves when the descriptor is closed\n"
             "(or fails with the OSError of close(2)); with no loop running the file is closed at\n"
             "once and an already completed awaitable is returned.")
        .def("__aenter__", [](nb::handle self) { return completed(self); },
             nb::sig("def __aenter__(self) -> Awaitable[Self]"), "An awaitable finishing with the file itself.")
        .def("__aexit__", [](PyAsyncFile& f, nb::args) { return f.close(); },
             nb::lock_self(), nb::sig("def __aexit__(self, *exc_info: object) -> Awaitable[None]"), "close().")
        .def("tell", [](PyAsyncFile& f) { return f.front().tell(); },
             nb::lock_self(), nb::sig("def tell(self) -> asyncio.Future[int]"),
             "Resolves to the file position.")
        .def("truncate", [](PyAsyncFile& f, int64_t size) { return f.front().truncate(size); },
             nb::arg("size"), nb::lock_self(), nb::sig("def truncate(self, size: int) -> asyncio.Future[None]"),
             "Cut or extend the file to `size` bytes.")
        .def("readinto", [](PyAsyncFile& f, nb::handle buf) { return f.front().readinto(buf); },
             nb::arg("buf"), nb::lock_self(), nb::sig("def readinto(self, buf: Buffer) -> asyncio.Future[int]"),
             "Read into the writable buffer `buf` at the file position; resolves to the count read.")
        .def("fileno", [](PyAsyncFile& f) { return f.front().fileno(); },
             nb::sig("def fileno(self) -> int"), "The file's descriptor.")
        .def("_position", [](PyAsyncFile& f) { return f.front().position(); },
             nb::sig("def _position(self) -> int"),
             "The position, on the call: OSError ESPIPE for a stream.")
        .def("_set_position",
             [](PyAsyncFile& f, int64_t offset, int32_t whence) { return f.front().set_position(offset, whence); },
             nb::arg("offset"), nb::arg("whence") = 0,
             nb::sig("def _set_position(self, offset: int, whence: int = 0) -> int"),
             "seek on the call, returning the new position: OSError EINVAL for a bad whence or a\n"
             "negative position, ESPIPE for a stream, as the built-in file's seek.")
        .def("_at_offsets", &PyAsyncFile::at_offsets, nb::sig("def _at_offsets(self) -> bool"),
             "Whether transfers run at offsets (False: the descriptor is read and written as a stream).")
        .def("_close_impl", [](PyAsyncFile& f) { f.front().close_impl(); },
             nb::lock_self(), nb::sig("def _close_impl(self) -> None"),
             "Close at once, without waiting for a loop; an unowned descriptor stays open.");
}

}  // namespace quorvex
