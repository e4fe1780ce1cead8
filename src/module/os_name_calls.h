// The records of the os calls on names: stat, statvfs, the calls that give
// None, readlink, listdir, access and the open of a new name. Each runs its
// system call on a worker and builds its result on the loop thread.
#pragma once

#include <Python.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/os_call_record.h"
#include "module/os_results.h"

namespace quorvex {

/// The native half of a path argument, which a record may carry to a
/// worker: its bytes for the system call, and whether names derived from it
/// (listdir, readlink) come back as bytes.
struct NativePath {
    std::string bytes;
    bool as_bytes = false;
};

/// A name the call found, as str (decoded as os does) or as bytes. Loop thread.
inline PyObject* decoded_name(const std::string& name, bool as_bytes) noexcept {
    auto size = static_cast<Py_ssize_t>(name.size());
    return as_bytes ? PyBytes_FromStringAndSize(name.data(), size)
                    : PyUnicode_DecodeFSDefaultAndSize(name.data(), size);
}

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
    explicit ReadlinkCall(NativePath path) : path_(std::move(path)) {}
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
    explicit ListdirCall(NativePath path) : path_(std::move(path)) {}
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

}  // namespace quorvex
