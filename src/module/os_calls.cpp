// os_calls: awaitable os file-system calls whose system call runs on the native worker pool.
#include "module/os_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Calls on a name or a descriptor that give None: ownership, size, mode,
// space and extended attributes. A descriptor (fd >= 0) takes the f* call,
// `follow` false the l* call, as the os module picks them.
enum class FileOp { chown, truncate, fchmod, fallocate, fadvise, setxattr, removexattr };

struct FileTarget {
    std::string path;
    int fd = -1;
    bool follow = true;
};

// posix_fallocate and posix_fadvise give the error instead of setting errno.
template <typename Call>
int64_t retry_returned_error(Call&& call) noexcept {
    for (;;) {
        int error = call();
        if (error != EINTR) return -static_cast<int64_t>(error);
    }
}

class FileCall final : public OsCallRecord {
public:
    struct Args {
        int64_t a = 0, b = 0, c = 0;  // per op: uid/gid, length, mode, offset/length/advice, flags
        std::string attribute;
        std::string value;
    };
    FileCall(FileOp op, FileTarget target, Args args) : op_(op), target_(std::move(target)), args_(std::move(args)) {}
    int64_t perform() noexcept override {
        const int fd = target_.fd;
        const char* path = target_.path.c_str();
        const char* name = args_.attribute.c_str();
        const auto a = args_.a, b = args_.b, c = args_.c;
        switch (op_) {
            case FileOp::fallocate:
                return retry_returned_error([&] { return posix_fallocate(fd, a, b); });
            case FileOp::fadvise:
                return retry_returned_error([&] { return posix_fadvise(fd, a, b, static_cast<int>(c)); });
            default:
                break;
        }
        return retry_on_eintr([&]() -> int {
            switch (op_) {
                case FileOp::chown: {
                    auto uid = static_cast<uid_t>(a);
                    auto gid = static_cast<gid_t>(b);
                    if (fd >= 0) return fchown(fd, uid, gid);
                    return target_.follow ? chown(path, uid, gid) : lchown(path, uid, gid);
                }
                case FileOp::truncate: return fd >= 0 ? ftruncate(fd, a) : truncate(path, a);
                case FileOp::fchmod: return fchmod(fd, static_cast<mode_t>(a));
                case FileOp::setxattr: {
                    const char* data = args_.value.data();
                    size_t size = args_.value.size();
                    int flags = static_cast<int>(a);
                    if (fd >= 0) return fsetxattr(fd, name, data, size, flags);
                    return target_.follow ? setxattr(path, name, data, size, flags)
                                          : lsetxattr(path, name, data, size, flags);
                }
                case FileOp::removexattr:
                    if (fd >= 0) return fremovexattr(fd, name);
                    return target_.follow ? removexattr(path, name) : lremovexattr(path, name);
                case FileOp::fallocate:
                case FileOp::fadvise:
                    break;
            }
            errno = EINVAL;
            return -1;
        });
    }
    PyObject* build(int64_t) override { Py_RETURN_NONE; }

private:
    FileOp op_;
    FileTarget target_;
    Args args_;
};

// getxattr and listxattr: asks the size, then reads; a value that grew
// between the two calls (ERANGE) is asked again.
template <typename Call>
int64_t read_sized(std::string& out, Call&& call) noexcept {
    try {
        for (;;) {
            int64_t size = retry_on_eintr([&] { return call(nullptr, 0); });
            if (size < 0) return size;
            out.resize(static_cast<size_t>(size));
            int64_t n = retry_on_eintr([&] { return call(out.data(), out.size()); });
            if (n == -ERANGE) continue;
            if (n < 0) return n;
            out.resize(static_cast<size_t>(n));
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

// getxattr: the value, as bytes.
class GetxattrCall final : public OsCallRecord {
public:
    GetxattrCall(FileTarget target, std::string attribute) : target_(std::move(target)), attribute_(std::move(attribute)) {}
    int64_t perform() noexcept override {
        const char* path = target_.path.c_str();
        const char* name = attribute_.c_str();
        return read_sized(value_, [&](char* buf, size_t size) {
            if (target_.fd >= 0) return fgetxattr(target_.fd, name, buf, size);
            return target_.follow ? getxattr(path, name, buf, size) : lgetxattr(path, name, buf, size);
        });
    }
    PyObject* build(int64_t) override {
        return PyBytes_FromStringAndSize(value_.data(), static_cast<Py_ssize_t>(value_.size()));
    }

private:
    FileTarget target_;
    std::string attribute_;
    std::string value_;
};

// listxattr: the attribute names, as str (as os.listxattr gives them).
class ListxattrCall final : public OsCallRecord {
public:
    explicit ListxattrCall(FileTarget target) : target_(std::move(target)) {}
    int64_t perform() noexcept override {
        const char* path = target_.path.c_str();
        return read_sized(names_, [&](char* buf, size_t size) {
            if (target_.fd >= 0) return flistxattr(target_.fd, buf, size);
            return target_.follow ? listxattr(path, buf, size) : llistxattr(path, buf, size);
        });
    }
    PyObject* build(int64_t) override {
        nb::list names;
        for (size_t start = 0; start < names_.size();) {
            size_t end = names_.find('\0', start);
            if (end == std::string::npos) end = names_.size();
            nb::object name = nb::steal(decoded_name(names_.substr(start, end - start), false));
            if (!name.is_valid()) return nullptr;
            names.append(name);
            start = end + 1;
        }
        return names.release().ptr();
    }

private:
    FileTarget target_;
    std::string names_;
};

// copy_file_range: the count of bytes copied; from each file's own position
// (which then moves) where no offset is given.
class CopyRangeCall final : public OsCallRecord {
public:
    struct Side {
        int fd;
        bool has_offset;
        off_t offset;
    };
    CopyRangeCall(Side src, Side dst, size_t count) : src_(src), dst_(dst), count_(count) {}
    int64_t perform() noexcept override {
        return retry_on_eintr([&] {
            return copy_file_range(src_.fd, src_.has_offset ? &src_.offset : nullptr, dst_.fd,
                                   dst_.has_offset ? &dst_.offset : nullptr, count_, 0);
        });
    }
    PyObject* build(int64_t copied) override { return PyLong_FromLongLong(copied); }

private:
    Side src_;
    Side dst_;
    size_t count_;
};

// open of a new name (mkstemp's exclusive create): the descriptor, not
// inheritable, as os.open makes it. A caller that stops waiting closes what
// the call opened: the record cannot tell.
class OpenCall final : public OsCallRecord {
public:
    OpenCall(std::string path, int flags, int mode) : path_(std::move(path)), flags_(flags), mode_(mode) {}
    int64_t perform() noexcept override {
        return retry_on_eintr([&] { return open(path_.c_str(), flags_ | O_CLOEXEC, static_cast<mode_t>(mode_)); });
    }
    PyObject* build(int64_t fd) override { return PyLong_FromLongLong(fd); }

private:
    std::string path_;
    int flags_;
    int mode_;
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

// A path or a descriptor, as the os calls that take either: the target, and
// what an error names (the path; the descriptor only where the os module
// names it, `fd_named`).
struct TargetArg {
    FileTarget target;
    nb::object name;
};

TargetArg target_arg(nb::handle path_or_fd, bool follow, bool fd_named) {
    if (PyLong_Check(path_or_fd.ptr())) {
        FileTarget target{std::string(), fd_arg(path_or_fd), true};
        return TargetArg{std::move(target), fd_named ? nb::borrow(path_or_fd) : nb::object()};
    }
    PathArg path = path_arg(path_or_fd);
    return TargetArg{FileTarget{std::move(path.bytes), -1, follow}, path.name};
}

nb::object file_call(FileOp op, nb::handle path_or_fd, bool follow, bool fd_named, FileCall::Args args) {
    TargetArg target = target_arg(path_or_fd, follow, fd_named);
    return submit(std::make_unique<FileCall>(op, std::move(target.target), std::move(args)), target.name);
}

nb::object fd_call(FileOp op, nb::handle fd, int64_t a, int64_t b = 0, int64_t c = 0) {
    FileTarget target{std::string(), fd_arg(fd), true};
    return submit(std::make_unique<FileCall>(op, std::move(target), FileCall::Args{a, b, c, {}, {}}));
}

std::string buffer_bytes(nb::handle value) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    std::string bytes(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return bytes;
}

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
    m.def("_os_chown", [](nb::handle path, int64_t uid, int64_t gid, bool follow_symlinks) {
              return file_call(FileOp::chown, path, follow_symlinks, true, FileCall::Args{uid, gid, 0, {}, {}});
          }, "path"_a, "uid"_a, "gid"_a, "follow_symlinks"_a = true,
          nb::sig("def _os_chown(path: " QUORVEX_PATH_TYPE " | int, uid: int, gid: int, follow_symlinks: bool = True) -> asyncio.Future[None]"),
          "Future of os.chown(path, uid, gid, follow_symlinks=...) (a descriptor is fchown-ed).");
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
              auto record = std::make_unique<GetxattrCall>(std::move(target.target), fs_path_bytes(attribute));
              return submit(std::move(record), target.name);
          }, "path"_a, "attribute"_a, "follow_symlinks"_a = true,
          nb::sig("def _os_getxattr(path: " QUORVEX_PATH_TYPE " | int, attribute: " QUORVEX_PATH_TYPE ", follow_symlinks: bool = True) -> asyncio.Future[bytes]"),
          "Future of os.getxattr(path, attribute, follow_symlinks=...).");
    m.def("_os_setxattr", [](nb::handle path, nb::handle attribute, nb::handle value, int64_t flags, bool follow_symlinks) {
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
    m.def("_treat_file_systems_as_waiting", &fs::Rule::treat_all_as_waiting, "on"_a,
          nb::sig("def _treat_file_systems_as_waiting(on: bool) -> None"),
          "For tests: files opened while on take the ways of a file system whose calls may wait.");
    m.def("_preallocate", &preallocate, "fd"_a, "length"_a,
          nb::sig("def _preallocate(fd: int, length: int) -> bool"),
          "Reserve the first length bytes of fd's file; False where the file system cannot.");
}

}  // namespace quorvex
