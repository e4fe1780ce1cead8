// os_calls: awaitable os file-system calls whose system call runs on the native worker pool.
#include "module/os_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interp/errors.h"
#include "interp/errors.h"
#include "module/fs_path.h"
#include "module/os_call_record.h"
#include "module/os_results.h"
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
    std::string bytes;
    bool as_bytes = false;
    nb::object name;  // loop thread only: never handed to a worker
};

PathArg path_arg(nb::handle name) {
    nb::object fspath = nb::steal(PyOS_FSPath(name.ptr()));
    if (!fspath.is_valid()) throw nb::python_error();
    return PathArg{fs_path_bytes(fspath), PyBytes_Check(fspath.ptr()) != 0, fspath};
}

// The native half of a path argument, which a record may carry to a worker.
struct NativePath {
    std::string bytes;
    bool as_bytes = false;
    explicit NativePath(PathArg& path) : bytes(std::move(path.bytes)), as_bytes(path.as_bytes) {}
};

int fd_arg(nb::handle fd) {
    int value = PyObject_AsFileDescriptor(fd.ptr());
    if (value < 0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

PyObject* decoded_name(const std::string& name, bool as_bytes) noexcept {
    auto size = static_cast<Py_ssize_t>(name.size());
    return as_bytes ? PyBytes_FromStringAndSize(name.data(), size)
                    : PyUnicode_DecodeFSDefaultAndSize(name.data(), size);
}

template <typename Record>
nb::object submit(std::unique_ptr<Record> record, nb::handle name = {}, nb::handle name2 = {}) {
    record->set_error_names(name.ptr(), name2.ptr());
    return nb::steal(submit_os_call(std::move(record)));
}

// ---- records -------------------------------------------------------------

// stat, lstat and fstat: os.stat_result.
class StatCall final : public OsCallRecord {
public:
    StatCall(std::string path, int fd, bool follow) : path_(std::move(path)), fd_(fd), follow_(follow) {}
    int64_t perform() noexcept override {
        return retry_on_eintr([&] {
            if (fd_ >= 0) return fstat(fd_, &st_);
            return follow_ ? stat(path_.c_str(), &st_) : lstat(path_.c_str(), &st_);
        });
    }
    PyObject* build(int64_t) override { return make_stat_result(st_); }

private:
    std::string path_;
    int fd_;
    bool follow_;
    struct stat st_ {};
};

class StatvfsCall final : public OsCallRecord {
public:
    StatvfsCall(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    int64_t perform() noexcept override {
        return retry_on_eintr([&] { return fd_ >= 0 ? fstatvfs(fd_, &st_) : statvfs(path_.c_str(), &st_); });
    }
    PyObject* build(int64_t) override { return make_statvfs_result(st_); }

private:
    std::string path_;
    int fd_;
    struct statvfs st_ {};
};

// Calls on one or two names that give None.
enum class NameOp { unlink, rmdir, mkdir, rename, link, symlink };

class NameCall final : public OsCallRecord {
public:
    NameCall(NameOp op, std::string path, std::string path2 = {}, int mode = 0)
        : op_(op), path_(std::move(path)), path2_(std::move(path2)), mode_(mode) {}
    int64_t perform() noexcept override {
        const char* a = path_.c_str();
        const char* b = path2_.c_str();
        return retry_on_eintr([&] {
            switch (op_) {
                case NameOp::unlink: return unlink(a);
                case NameOp::rmdir: return rmdir(a);
                case NameOp::mkdir: return mkdir(a, static_cast<mode_t>(mode_));
                case NameOp::rename: return rename(a, b);
                case NameOp::link: return link(a, b);
                case NameOp::symlink: return symlink(a, b);
            }
            errno = EINVAL;
            return -1;
        });
    }
    PyObject* build(int64_t) override { Py_RETURN_NONE; }

private:
    NameOp op_;
    std::string path_;
    std::string path2_;
    int mode_;
};

class ReadlinkCall final : public OsCallRecord {
public:
    explicit ReadlinkCall(PathArg& path) : path_(path) {}
    int64_t perform() noexcept override {
        try {
            for (size_t size = 256;; size *= 2) {
                target_.resize(size);
                int64_t n = retry_on_eintr([&] { return readlink(path_.bytes.c_str(), target_.data(), size); });
                if (n < 0) return n;
                if (static_cast<size_t>(n) < size) {
                    target_.resize(static_cast<size_t>(n));
                    return 0;
                }
            }
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
    }
    PyObject* build(int64_t) override { return decoded_name(target_, path_.as_bytes); }

private:
    NativePath path_;
    std::string target_;
};

// listdir: every name but "." and "..", in directory order.
class ListdirCall final : public OsCallRecord {
public:
    explicit ListdirCall(PathArg& path) : path_(path) {}
    int64_t perform() noexcept override {
        DIR* dir = nullptr;
        int64_t opened = retry_on_eintr([&] {
            dir = opendir(path_.bytes.c_str());
            return dir ? 0 : -1;
        });
        if (opened < 0) return opened;
        std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
        try {
            for (;;) {
                errno = 0;
                const dirent* entry = readdir(dir);
                if (!entry) return errno ? -static_cast<int64_t>(errno) : 0;
                std::string_view name = entry->d_name;
                if (name != "." && name != "..") names_.emplace_back(name);
            }
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
    }
    PyObject* build(int64_t) override {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(names_.size()));
        for (size_t i = 0; list && i < names_.size(); ++i) {
            PyObject* name = decoded_name(names_[i], path_.as_bytes);
            if (!name) Py_CLEAR(list);
            else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);
        }
        return list;
    }

private:
    NativePath path_;
    std::vector<std::string> names_;
};

// access: True or False, never an OSError (as os.access).
class AccessCall final : public OsCallRecord {
public:
    AccessCall(std::string path, int mode) : path_(std::move(path)), mode_(mode) {}
    int64_t perform() noexcept override {
        return retry_on_eintr([&] { return access(path_.c_str(), mode_); }) == 0 ? 1 : 0;
    }
    PyObject* build(int64_t result) override { return PyBool_FromLong(static_cast<long>(result)); }

private:
    std::string path_;
    int mode_;
};

// fsync and fdatasync on a descriptor: None.
class SyncCall final : public OsCallRecord {
public:
    SyncCall(int fd, bool data_only) : fd_(fd), data_only_(data_only) {}
    int64_t perform() noexcept override {
        return retry_on_eintr([&] { return data_only_ ? fdatasync(fd_) : fsync(fd_); });
    }
    PyObject* build(int64_t) override { Py_RETURN_NONE; }

private:
    int fd_;
    bool data_only_;
};

// sendfile: the count of bytes sent; from the input's own position when no
// offset is given (which then moves), from `offset` otherwise.
class SendfileCall final : public OsCallRecord {
public:
    SendfileCall(int out_fd, int in_fd, bool has_offset, off_t offset, size_t count)
        : out_fd_(out_fd), in_fd_(in_fd), has_offset_(has_offset), offset_(offset), count_(count) {}
    int64_t perform() noexcept override {
        return retry_on_eintr([&] { return sendfile(out_fd_, in_fd_, has_offset_ ? &offset_ : nullptr, count_); });
    }
    PyObject* build(int64_t sent) override { return PyLong_FromLongLong(sent); }

private:
    int out_fd_;
    int in_fd_;
    bool has_offset_;
    off_t offset_;
    size_t count_;
};

// ---- bindings --------------------------------------------------------------

nb::object os_stat(nb::handle name, bool follow_symlinks) {
    if (PyLong_Check(name.ptr())) return submit(std::make_unique<StatCall>(std::string(), fd_arg(name), true));
    PathArg path = path_arg(name);
    return submit(std::make_unique<StatCall>(std::move(path.bytes), -1, follow_symlinks), path.name);
}

nb::object os_statvfs(nb::handle name) {
    if (PyLong_Check(name.ptr())) return submit(std::make_unique<StatvfsCall>(std::string(), fd_arg(name)));
    PathArg path = path_arg(name);
    return submit(std::make_unique<StatvfsCall>(std::move(path.bytes), -1), path.name);
}

nb::object name_call(NameOp op, nb::handle name, int mode = 0) {
    PathArg path = path_arg(name);
    return submit(std::make_unique<NameCall>(op, std::move(path.bytes), std::string(), mode), path.name);
}

nb::object two_name_call(NameOp op, nb::handle src, nb::handle dst) {
    PathArg from = path_arg(src);
    PathArg to = path_arg(dst);
    return submit(std::make_unique<NameCall>(op, std::move(from.bytes), std::move(to.bytes)), from.name, to.name);
}

template <typename Record>
nb::object named_call(nb::handle name) {
    PathArg path = path_arg(name);
    return submit(std::make_unique<Record>(path), path.name);
}

nb::object os_sendfile(int out_fd, int in_fd, nb::handle offset, size_t count) {
    bool has_offset = !offset.is_none();
    off_t start = 0;
    if (has_offset) {
        long long value = PyLong_AsLongLong(offset.ptr());
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        start = static_cast<off_t>(value);
    }
    return submit(std::make_unique<SendfileCall>(out_fd, in_fd, has_offset, start, count));
}

// Reserves the blocks of [0, length) of a file about to be written in full:
// a copy then writes into allocated space instead of allocating block by
// block. True when done, False when the file system cannot preallocate
// (the caller copies without). Runs on the caller's thread without the
// interpreter lock.
bool preallocate(int fd, int64_t length) {
    int error = 0;
    {
        nb::gil_scoped_release unlocked;
        error = static_cast<int>(-retry_on_eintr([&] { return fallocate(fd, 0, 0, static_cast<off_t>(length)); }));
    }
    if (error == 0) return true;
    if (error == EOPNOTSUPP || error == ENOSYS) return false;
    raise_os_call_error(error);
}

}  // namespace

void bind_os_calls(nb::module_& m) {
    m.def("_os_stat", &os_stat, "path"_a, "follow_symlinks"_a = true,
          nb::sig("def _os_stat(path: " QUORVEX_PATH_TYPE " | int, follow_symlinks: bool = True) -> asyncio.Future[os.stat_result]"),
          "Future of os.stat(path, follow_symlinks=...) (a descriptor is fstat-ed).");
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
    m.def("_os_access", [](nb::handle path, int mode) {
              return submit(std::make_unique<AccessCall>(path_arg(path).bytes, mode));
          }, "path"_a, "mode"_a, nb::sig("def _os_access(path: " QUORVEX_PATH_TYPE ", mode: int) -> asyncio.Future[bool]"),
          "Future of os.access(path, mode).");
    m.def("_os_fsync", [](nb::handle fd) { return submit(std::make_unique<SyncCall>(fd_arg(fd), false)); },
          "fd"_a, nb::sig("def _os_fsync(fd: FileDescriptorLike) -> asyncio.Future[None]"),
          "Future of os.fsync(fd).");
    m.def("_os_fdatasync", [](nb::handle fd) { return submit(std::make_unique<SyncCall>(fd_arg(fd), true)); },
          "fd"_a, nb::sig("def _os_fdatasync(fd: FileDescriptorLike) -> asyncio.Future[None]"),
          "Future of os.fdatasync(fd).");
    m.def("_os_sendfile", &os_sendfile, "out_fd"_a, "in_fd"_a, "offset"_a.none(), "count"_a,
          nb::sig("def _os_sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> asyncio.Future[int]"),
          "Future of os.sendfile(out_fd, in_fd, offset, count).");
    m.def("_treat_file_systems_as_waiting", &fs::Rule::treat_all_as_waiting, "on"_a,
          nb::sig("def _treat_file_systems_as_waiting(on: bool) -> None"),
          "For tests: files opened while on take the ways of a file system whose calls may wait.");
    m.def("_preallocate", &preallocate, "fd"_a, "length"_a,
          nb::sig("def _preallocate(fd: int, length: int) -> bool"),
          "Reserve the first length bytes of fd's file; False where the file system cannot.");
}

}  // namespace quorvex
