// The records of the os calls on descriptors and attributes: fsync,
// sendfile, ownership, size, mode and space, the extended attributes and
// copy_file_range. Each runs its system call on a worker and builds its
// result on the loop thread.
#pragma once

#include <Python.h>
#include <fcntl.h>
#include <nanobind/nanobind.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "module/os_call_record.h"
#include "module/os_name_calls.h"

namespace quorvex {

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
        nanobind::list names;
        for (size_t start = 0; start < names_.size();) {
            size_t end = names_.find('\0', start);
            if (end == std::string::npos) end = names_.size();
            nanobind::object name = nanobind::steal(decoded_name(names_.substr(start, end - start), false));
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

}  // namespace quorvex
