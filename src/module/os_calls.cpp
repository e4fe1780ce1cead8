// os_calls: awaitable os file-system calls whose system call runs on the native worker pool:
// their arguments, read on the loop thread, and their bindings (the calls themselves: os_name_calls.h, os_file_calls.h).
#include "module/os_calls.h"

#include <fcntl.h>

#include <memory>
#include <string>
#include <utility>

#include "interp/errors.h"
#include "module/fs_path.h"
#include "module/os_file_calls.h"
#include "module/os_name_calls.h"
#include "module/os_call_record.h"
#include "module/signatures.h"
#include "platform/fs_rule.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quorvex {
namespace {

// ---- arguments (loop thread) ---------------------------------------------

// A path argument: its bytes for the system call, whether names derived
// from it (listdir, readlink) come back as bytes, and the str or bytes that
// errors name (os.fspath of the argument, as the os module reports it).
struct PathArg {
    // What the system call gets. It is native data, so a worker can use it without the interpreter
    // lock.
    std::string bytes;
    // True only when os.fspath gave bytes: b"dir" sets it, while "dir" or a path object that
    // yields a str leaves it false.
    bool as_bytes = false;
    nb::object name;  // loop thread only: never handed to a worker
};

// Calls os.fspath once and derives everything from that one result, so __fspath__ runs a single
// time and the bytes and the error name cannot disagree. An argument that is no str, bytes or path
// object raises TypeError here, before any record exists.
PathArg path_arg(nb::handle name) {
    nb::object fspath = nb::steal(PyOS_FSPath(name.ptr()));
    if (!fspath.is_valid()) throw nb::python_error();
    return PathArg{fs_path_bytes(fspath), PyBytes_Check(fspath.ptr()) != 0, fspath};
}

// Takes an int or an object with a fileno() method. A negative descriptor raises ValueError at the
// call instead of reaching a worker.
int fd_arg(nb::handle fd) {
    int value = PyObject_AsFileDescriptor(fd.ptr());
    // -1 alone is not proof of failure, so the pending exception is tested as well.
    if (value < 0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// The last step of the future-returning bindings. A handle left out is a null pointer, which
// set_error_names stores as no name, so the error then carries only the errno and its text. Must
// run on the loop thread with the interpreter lock held, as it counts references and looks up the
// running loop.
template <typename Record>
nb::object submit(std::unique_ptr<Record> record, nb::handle name = {}, nb::handle name2 = {}) {
    // Has to precede the submission: afterwards `record` is empty and the object belongs to a
    // worker or to the loop's queue. The record takes its own references, so the caller's PathArg
    // may die as soon as this returns.
    record->set_error_names(name.ptr(), name2.ptr());
    // submit_os_call returns a new reference, which steal adopts without counting it again.
    return nb::steal(submit_os_call(std::move(record)));
}

// ---- bindings --------------------------------------------------------------

nb::object os_stat(nb::handle name, bool follow_symlinks) {
    // An int is taken as a descriptor before any path conversion is tried. bool is a subclass of
    // int, so True means descriptor 1. No name is passed, so a failure on a descriptor reports
    // none.
    if (PyLong_Check(name.ptr())) return submit(std::make_unique<StatCall>(std::string(), fd_arg(name), true));
    PathArg path = path_arg(name);
    // Only the bytes are moved out. `path.name` is a separate member and stays valid, whichever
    // argument is evaluated first.
    return submit(std::make_unique<StatCall>(std::move(path.bytes), -1, follow_symlinks), path.name);
}

// Makes the same choice as os_stat: an int goes as a descriptor with an empty path and no error
// name, anything else as a path with -1 for the descriptor.
nb::object os_statvfs(nb::handle name) {
    if (PyLong_Check(name.ptr())) return submit(std::make_unique<StatvfsCall>(std::string(), fd_arg(name)));
    PathArg path = path_arg(name);
    return submit(std::make_unique<StatvfsCall>(std::move(path.bytes), -1), path.name);
}

// For operations on a single path; the second path stays empty. Of the bindings below only mkdir
// passes a mode, the others leave it 0.
nb::object name_call(NameOp op, nb::handle name, int mode = 0) {
    PathArg path = path_arg(name);
    return submit(std::make_unique<NameCall>(op, std::move(path.bytes), std::string(), mode), path.name);
}

// Converts both paths before making the record, so a bad `dst` raises at once and nothing is
// queued. A failure names both: renaming "a" to "b" with ENOENT gives an error whose filename is
// 'a' and filename2 is 'b'.
nb::object two_name_call(NameOp op, nb::handle src, nb::handle dst) {
    PathArg from = path_arg(src);
    PathArg to = path_arg(dst);
    return submit(std::make_unique<NameCall>(op, std::move(from.bytes), std::move(to.bytes)), from.name, to.name);
}

// For record types built from a path alone. `as_bytes` travels with the path because the argument
// itself is out of reach by the time the result is built, and the result's type has to follow it:
// listing b"dir" gives bytes, "dir" gives str.
template <typename Record>
nb::object named_call(nb::handle name) {
    PathArg path = path_arg(name);
    return submit(std::make_unique<Record>(NativePath{std::move(path.bytes), path.as_bytes}), path.name);
}

// `has_offset` is kept apart from `start` because 0 is a real offset: None yields (false, 0), and
// an explicit 0 yields (true, 0).
nb::object os_sendfile(int out_fd, int in_fd, nb::handle offset, size_t count) {
    bool has_offset = !offset.is_none();
    off_t start = 0;
    if (has_offset) {
        long long value = PyLong_AsLongLong(offset.ptr());
        // -1 is also what a genuine -1 converts to, so only a pending exception marks failure,
        // such as OverflowError for an int beyond 64 bits.
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        start = static_cast<off_t>(value);
    }
    return submit(std::make_unique<SendfileCall>(out_fd, in_fd, has_offset, start, count));
}

// A path or a descriptor, as the os calls that take either: the target, and
// what an error names (the path; the descriptor only where the os module
// names it, `fd_named`).
struct TargetArg {
    FileTarget target;
    // A null object when the error should name nothing.
    nb::object name;
};

// Only a real int counts as a descriptor here. An object that merely has fileno() goes on to
// path_arg and raises TypeError, unlike in fd_call, whose fd_arg accepts it.
TargetArg target_arg(nb::handle path_or_fd, bool follow, bool fd_named) {
    if (PyLong_Check(path_or_fd.ptr())) {
        FileTarget target{std::string(), fd_arg(path_or_fd), true};
        // With `fd_named`, a failed call on descriptor 7 reports 7 as its filename; without it the
        // error has no filename. borrow adds a reference, since the handle does not own one.
        return TargetArg{std::move(target), fd_named ? nb::borrow(path_or_fd) : nb::object()};
    }
    PathArg path = path_arg(path_or_fd);
    return TargetArg{FileTarget{std::move(path.bytes), -1, follow}, path.name};
}

// The meaning of `args` depends on `op`: chown puts uid and gid in the first two numbers, truncate
// its length in the first, and setxattr its flags there with the attribute and value in the two
// strings.
nb::object file_call(FileOp op, nb::handle path_or_fd, bool follow, bool fd_named, FileCall::Args args) {
    TargetArg target = target_arg(path_or_fd, follow, fd_named);
    return submit(std::make_unique<FileCall>(op, std::move(target.target), std::move(args)), target.name);
}

// For operations that take only a descriptor. The numbers keep the order of the os call: fadvise
// passes offset, len, advice as a, b, c, while fallocate leaves c at 0. Errors carry no name.
nb::object fd_call(FileOp op, nb::handle fd, int64_t a, int64_t b = 0, int64_t c = 0) {
    FileTarget target{std::string(), fd_arg(fd), true};
    return submit(std::make_unique<FileCall>(op, std::move(target), FileCall::Args{a, b, c, {}, {}}));
}

// Copies the object's contents so that the worker touches no Python memory and later changes to a
// bytearray do not alter the value being written. The length is explicit, so zero bytes inside the
// value are kept.
std::string buffer_bytes(nb::handle value) {
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous block; a stepped memoryview such as
    // memoryview(b"abcd")[::2] raises BufferError. On failure there is no view to release.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    std::string bytes(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return bytes;
}

// One end of a copy. None leaves `has_offset` false with a filler 0, which must not be read as an
// offset of 0; an explicit 0 sets the flag.
CopyRangeCall::Side copy_side(nb::handle fd, nb::handle offset) {
    CopyRangeCall::Side side{fd_arg(fd), !offset.is_none(), 0};
    if (side.has_offset) {
        long long value = PyLong_AsLongLong(offset.ptr());
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        side.offset = static_cast<off_t>(value);
    }
    return side;
}

// Reserves the blocks of [0, length) of a file about to be written in full:
// a copy then writes into allocated space instead of allocating block by
// block. True when done, False when the file system cannot preallocate
// (the caller copies without). Runs on the caller's thread without the
// interpreter lock.
bool preallocate(int fd, int64_t length) {
    int error = 0;
    {
        // fallocate may block, so other Python threads run meanwhile. The inner scope ends before
        // the error is examined, because raising needs the lock back.
        nb::gil_scoped_release unlocked;
        // retry_on_eintr gives 0 or -errno, so negating it yields 0 or the errno: a full disk
        // returns -28 and becomes ENOSPC, 28. It reads errno right after the call, before retaking
        // the lock could overwrite it. Mode 0 also extends a shorter file to `length`.
        error = static_cast<int>(-retry_on_eintr([&] { return fallocate(fd, 0, 0, static_cast<off_t>(length)); }));
    }
    if (error == 0) return true;
    // Only these two mean that preallocation is unavailable. Other errors, such as ENOSPC or
    // EINVAL for a length of 0, are raised instead of being reported as False.
    if (error == EOPNOTSUPP || error == ENOSYS) return false;
    raise_os_call_error(error);
}

}  // namespace

// Arguments are converted on the calling thread before a record is queued, so a bad argument
// raises from the call itself, while a failed system call arrives through the future. The nb::sig
// texts only describe types and convert nothing, so they must be kept in step with the lambdas by
// hand.
void bind_os_calls(nb::module_& m) {
    m.def("_os_stat", &os_stat, "path"_a, "follow_symlinks"_a = true,
          nb::sig("def _os_stat(path: " QUORVEX_PATH_TYPE " | int, follow_symlinks: bool = True) -> asyncio.Future[os.stat_result]"),
          "Future of os.stat(path, follow_symlinks=...) (a descriptor is fstat-ed).");
    // Goes straight to fd_arg, so unlike _os_stat it accepts an object with fileno() and refuses a
    // path.
    m.def("_os_fstat", [](nb::handle fd) {
              return submit(std::make_unique<StatCall>(std::string(), fd_arg(fd), true));
          }, "fd"_a, nb::sig("def _os_fstat(fd: int) -> asyncio.Future[os.stat_result]"),
          "Future of os.fstat(fd).");
    m.def("_os_statvfs", &os_statvfs, "path"_a, nb::sig("def _os_statvfs(path: " QUORVEX_PATH_TYPE " | int) -> asyncio.Future[os.statvfs_result]"),
          "Future of os.statvfs(path).");
    m.def("_os_rename", [](nb::handle src, nb::handle dst) { return two_name_call(NameOp::rename, src, dst); },
          "src"_a, "dst"_a, nb::sig("def _os_rename(src: " QUORVEX_PATH_TYPE ", dst: " QUORVEX_PATH_TYPE ") -> asyncio.Future[None]"),
          "Future of os.rename(src, dst) (also os.replace).");
    m.def("_os_link", [](nb::handle src, nb::handle dst) { return two_name_call(NameOp::link, src, dst); },
          "src"_a, "dst"_a, nb::sig("def _os_link(src: " QUORVEX_PATH_TYPE ", dst: " QUORVEX_PATH_TYPE ") -> asyncio.Future[None]"),
          "Future of os.link(src, dst).");
    m.def("_os_symlink", [](nb::handle src, nb::handle dst) { return two_name_call(NameOp::symlink, src, dst); },
          "src"_a, "dst"_a, nb::sig("def _os_symlink(src: " QUORVEX_PATH_TYPE ", dst: " QUORVEX_PATH_TYPE ") -> asyncio.Future[None]"),
          "Future of os.symlink(src, dst).");
    m.def("_os_unlink", [](nb::handle path) { return name_call(NameOp::unlink, path); }, "path"_a,
          nb::sig("def _os_unlink(path: " QUORVEX_PATH_TYPE ") -> asyncio.Future[None]"),
          "Future of os.unlink(path) (also os.remove).");
    m.def("_os_rmdir", [](nb::handle path) { return name_call(NameOp::rmdir, path); }, "path"_a,
          nb::sig("def _os_rmdir(path: " QUORVEX_PATH_TYPE ") -> asyncio.Future[None]"),
          "Future of os.rmdir(path).");
    m.def("_os_mkdir", [](nb::handle path, int mode) { return name_call(NameOp::mkdir, path, mode); },
          "path"_a, "mode"_a = 0777, nb::sig("def _os_mkdir(path: " QUORVEX_PATH_TYPE ", mode: int = 0o777) -> asyncio.Future[None]"),
          "Future of os.mkdir(path, mode).");
    m.def("_os_readlink", &named_call<ReadlinkCall>, "path"_a, nb::sig("def _os_readlink(path: AnyStr | os.PathLike[AnyStr]) -> asyncio.Future[AnyStr]"),
          "Future of os.readlink(path).");
    m.def("_os_listdir", &named_call<ListdirCall>, "path"_a, nb::sig("def _os_listdir(path: AnyStr | os.PathLike[AnyStr]) -> asyncio.Future[list[AnyStr]]"),
          "Future of os.listdir(path).");
    // Passes on only the path's bytes and gives submit no name.
    m.def("_os_access", [](nb::handle path, int mode) {
              return submit(std::make_unique<AccessCall>(path_arg(path).bytes, mode));
          }, "path"_a, "mode"_a, nb::sig("def _os_access(path: " QUORVEX_PATH_TYPE ", mode: int) -> asyncio.Future[bool]"),
          "Future of os.access(path, mode).");
    // SyncCall serves two bindings; its flag is false for fsync and true for fdatasync.
    m.def("_os_fsync", [](nb::handle fd) { return submit(std::make_unique<SyncCall>(fd_arg(fd), false)); },
          "fd"_a, nb::sig("def _os_fsync(fd: FileDescriptorLike) -> asyncio.Future[None]"),
          "Future of os.fsync(fd).");
    m.def("_os_fdatasync", [](nb::handle fd) { return submit(std::make_unique<SyncCall>(fd_arg(fd), true)); },
          "fd"_a, nb::sig("def _os_fdatasync(fd: FileDescriptorLike) -> asyncio.Future[None]"),
          "Future of os.fdatasync(fd).");
    // none() is needed for nanobind to let None through to os_sendfile. `count` is unsigned, so a
    // negative one is refused before the function runs.
    m.def("_os_sendfile", &os_sendfile, "out_fd"_a, "in_fd"_a, "offset"_a.none(), "count"_a,
          nb::sig("def _os_sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> asyncio.Future[int]"),
          "Future of os.sendfile(out_fd, in_fd, offset, count).");
    // 64-bit ids hold both -1, which os.chown takes as "leave unchanged", and the largest unsigned
    // 32-bit id.
    m.def("_os_chown", [](nb::handle path, int64_t uid, int64_t gid, bool follow_symlinks) {
              return file_call(FileOp::chown, path, follow_symlinks, true, FileCall::Args{uid, gid, 0, {}, {}});
          }, "path"_a, "uid"_a, "gid"_a, "follow_symlinks"_a = true,
          nb::sig("def _os_chown(path: " QUORVEX_PATH_TYPE " | int, uid: int, gid: int, follow_symlinks: bool = True) -> asyncio.Future[None]"),
          "Future of os.chown(path, uid, gid, follow_symlinks=...) (a descriptor is fchown-ed).");
    // `fd_named` is false here, so a failure on a descriptor has no filename, while a failure on a
    // path names it.
    m.def("_os_truncate", [](nb::handle path, int64_t length) {
              return file_call(FileOp::truncate, path, true, false, FileCall::Args{length, 0, 0, {}, {}});
          }, "path"_a, "length"_a,
          nb::sig("def _os_truncate(path: " QUORVEX_PATH_TYPE " | int, length: int) -> asyncio.Future[None]"),
          "Future of os.truncate(path, length) (a descriptor is ftruncate-d).");
    m.def("_os_fchmod", [](nb::handle fd, int64_t mode) { return fd_call(FileOp::fchmod, fd, mode); },
          "fd"_a, "mode"_a, nb::sig("def _os_fchmod(fd: int, mode: int) -> asyncio.Future[None]"),
          "Future of os.fchmod(fd, mode).");
    m.def("_os_posix_fallocate", [](nb::handle fd, int64_t offset, int64_t len) {
              return fd_call(FileOp::fallocate, fd, offset, len);
          }, "fd"_a, "offset"_a, "len"_a,
          nb::sig("def _os_posix_fallocate(fd: int, offset: int, len: int) -> asyncio.Future[None]"),
          "Future of os.posix_fallocate(fd, offset, len).");
    m.def("_os_posix_fadvise", [](nb::handle fd, int64_t offset, int64_t len, int64_t advice) {
              return fd_call(FileOp::fadvise, fd, offset, len, advice);
          }, "fd"_a, "offset"_a, "len"_a, "advice"_a,
          nb::sig("def _os_posix_fadvise(fd: int, offset: int, len: int, advice: int) -> asyncio.Future[None]"),
          "Future of os.posix_fadvise(fd, offset, len, advice).");
    m.def("_os_getxattr", [](nb::handle path, nb::handle attribute, bool follow_symlinks) {
              TargetArg target = target_arg(path, follow_symlinks, true);
              // The attribute is converted before submission, so a bad one raises at once. A later
              // failure names the file, not the attribute.
              auto record = std::make_unique<GetxattrCall>(std::move(target.target), fs_path_bytes(attribute));
              return submit(std::move(record), target.name);
          }, "path"_a, "attribute"_a, "follow_symlinks"_a = true,
          nb::sig("def _os_getxattr(path: " QUORVEX_PATH_TYPE " | int, attribute: " QUORVEX_PATH_TYPE ", follow_symlinks: bool = True) -> asyncio.Future[bytes]"),
          "Future of os.getxattr(path, attribute, follow_symlinks=...).");
    m.def("_os_setxattr", [](nb::handle path, nb::handle attribute, nb::handle value, int64_t flags, bool follow_symlinks) {
              // The attribute and the value are copied into strings before file_call looks at the
              // path, so they outlive the caller's objects.
              return file_call(FileOp::setxattr, path, follow_symlinks, true,
                               FileCall::Args{flags, 0, 0, fs_path_bytes(attribute), buffer_bytes(value)});
          }, "path"_a, "attribute"_a, "value"_a, "flags"_a = 0, "follow_symlinks"_a = true,
          nb::sig("def _os_setxattr(path: " QUORVEX_PATH_TYPE " | int, attribute: " QUORVEX_PATH_TYPE ", value: Buffer, flags: int = 0, follow_symlinks: bool = True) -> asyncio.Future[None]"),
          "Future of os.setxattr(path, attribute, value, flags, follow_symlinks=...).");
    m.def("_os_removexattr", [](nb::handle path, nb::handle attribute, bool follow_symlinks) {
              return file_call(FileOp::removexattr, path, follow_symlinks, true,
                               FileCall::Args{0, 0, 0, fs_path_bytes(attribute), {}});
          }, "path"_a, "attribute"_a, "follow_symlinks"_a = true,
          nb::sig("def _os_removexattr(path: " QUORVEX_PATH_TYPE " | int, attribute: " QUORVEX_PATH_TYPE ", follow_symlinks: bool = True) -> asyncio.Future[None]"),
          "Future of os.removexattr(path, attribute, follow_symlinks=...).");
    m.def("_os_listxattr", [](nb::handle path, bool follow_symlinks) {
              TargetArg target = target_arg(path, follow_symlinks, true);
              return submit(std::make_unique<ListxattrCall>(std::move(target.target)), target.name);
          }, "path"_a, "follow_symlinks"_a = true,
          nb::sig("def _os_listxattr(path: " QUORVEX_PATH_TYPE " | int, follow_symlinks: bool = True) -> asyncio.Future[list[str]]"),
          "Future of os.listxattr(path, follow_symlinks=...).");
    m.def("_os_copy_file_range", [](nb::handle src, nb::handle dst, size_t count, nb::handle offset_src, nb::handle offset_dst) {
              // The two sides may be converted in either order, but both are done before the
              // record exists, so a bad argument on either one queues nothing.
              return submit(std::make_unique<CopyRangeCall>(copy_side(src, offset_src), copy_side(dst, offset_dst), count));
          }, "src"_a, "dst"_a, "count"_a, "offset_src"_a.none() = nb::none(), "offset_dst"_a.none() = nb::none(),
          nb::sig("def _os_copy_file_range(src: int, dst: int, count: int, offset_src: int | None = None, offset_dst: int | None = None) -> asyncio.Future[int]"),
          "Future of os.copy_file_range(src, dst, count, offset_src, offset_dst).");
    m.def("_os_open", [](nb::handle path, int flags, int mode) {
              PathArg name = path_arg(path);
              return submit(std::make_unique<OpenCall>(std::move(name.bytes), flags, mode), name.name);
          }, "path"_a, "flags"_a, "mode"_a = 0777,
          nb::sig("def _os_open(path: " QUORVEX_PATH_TYPE ", flags: int, mode: int = 0o777) -> asyncio.Future[int]"),
          "Future of os.open(path, flags, mode); the caller owns the descriptor once it is resolved.");
    // Takes effect on the calling thread and returns None, not a future.
    m.def("_treat_file_systems_as_waiting", &fs::Rule::treat_all_as_waiting, "on"_a,
          nb::sig("def _treat_file_systems_as_waiting(on: bool) -> None"),
          "For tests: files opened while on take the ways of a file system whose calls may wait.");
    // Returns a plain bool, not a future: the calling thread waits for fallocate, so calling it on
    // the loop thread would hold up the loop.
    m.def("_preallocate", &preallocate, "fd"_a, "length"_a,
          nb::sig("def _preallocate(fd: int, length: int) -> bool"),
          "Reserve the first length bytes of fd's file; False where the file system cannot.");
}

}  // namespace quorvex
