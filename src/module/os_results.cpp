// os_results: os.stat_result and os.statvfs_result built from the native structs.
#include "module/os_results.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "runtime/blocking_wait.h"

namespace quorvex {
namespace {

// Where each field of a struct-sequence type goes in its full tuple
// (visible fields, then the ones reached only by name). Found once, by
// building the type from 0, 1, 2, ... and reading each name back, so the
// order is the running interpreter's own.
// `type` is published last (release) and read first (acquire): a thread
// that sees it set sees the fields. Loop threads of several loops may ask
// for the same layout at once (a free-threaded interpreter runs them in
// parallel): `fill` lets one of them find it.
template <size_t N>
struct FieldLayout {
    std::atomic<PyObject*> type{nullptr};  // strong, kept for the process
    Py_ssize_t width = 0;                  // n_fields
    std::array<Py_ssize_t, N> index{};
    std::mutex fill;  // held while one thread finds the layout
};

template <size_t N>
bool find_layout(FieldLayout<N>& layout, const char* type_name,
                 const std::array<const char*, N>& names) noexcept {
    PyObject* os = PyImport_ImportModule("os");
    if (!os) return false;
    PyObject* type = PyObject_GetAttrString(os, type_name);
    Py_DECREF(os);
    if (!type) return false;
    PyObject* n_fields = PyObject_GetAttrString(type, "n_fields");
    Py_ssize_t width = n_fields ? PyLong_AsSsize_t(n_fields) : -1;
    Py_XDECREF(n_fields);
    PyObject* numbers = width > 0 ? PyTuple_New(width) : nullptr;
    for (Py_ssize_t i = 0; numbers && i < width; ++i) PyTuple_SET_ITEM(numbers, i, PyLong_FromSsize_t(i));
    PyObject* probe = numbers ? PyObject_CallOneArg(type, numbers) : nullptr;
    Py_XDECREF(numbers);
    bool found = probe != nullptr;
    for (size_t i = 0; found && i < N; ++i) {
        std::string_view name = names[i];
        PyObject* at = name.starts_with("[") ? PySequence_GetItem(probe, name[1] - '0')
                                             : PyObject_GetAttrString(probe, names[i]);
        layout.index[i] = at ? PyLong_AsSsize_t(at) : -1;
        Py_XDECREF(at);
        found = layout.index[i] >= 0 && layout.index[i] < width;
    }
    Py_XDECREF(probe);
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unexpected os result layout");
        Py_DECREF(type);
        return false;
    }
    layout.width = width;
    layout.type.store(type, std::memory_order_release);
    return true;
}

// Finds the layout on first use; true once it is known.
template <size_t N>
bool ensure_layout(FieldLayout<N>& layout, const char* type_name,
                   const std::array<const char*, N>& names) noexcept {
    if (layout.type.load(std::memory_order_acquire)) return true;
    auto filling = lock_blocking(layout.fill);
    return layout.type.load(std::memory_order_acquire) || find_layout(layout, type_name, names);
}

// The result type filled in place, as the os module fills it: `values[i]`
// (stolen) at field i's place, None where the platform has no value.
template <size_t N>
PyObject* build(const FieldLayout<N>& layout, const std::array<PyObject*, N>& values) noexcept {
    bool complete = true;
    for (PyObject* value : values) complete = complete && value != nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(layout.type.load(std::memory_order_acquire));
    PyObject* result = complete ? PyStructSequence_New(type) : nullptr;
    if (!result) {
        for (PyObject* value : values) Py_XDECREF(value);
        return nullptr;
    }
    for (size_t i = 0; i < N; ++i) PyStructSequence_SetItem(result, layout.index[i], values[i]);
    for (Py_ssize_t i = 0; i < layout.width; ++i)
        if (!PyStructSequence_GetItem(result, i)) PyStructSequence_SetItem(result, i, Py_NewRef(Py_None));
    return result;
}

PyObject* from_uid(uid_t id) noexcept {
    // uid_t is unsigned, so the "no id" value would otherwise show as 4294967295 instead of the -1
    // that the os module gives.
    if (id == static_cast<uid_t>(-1)) return PyLong_FromLong(-1);
    return PyLong_FromUnsignedLong(id);
}

// Nanoseconds since the epoch as the os module gives them: exact, in an int.
PyObject* nanoseconds(const timespec& t) noexcept {
    constexpr long long kBillion = 1'000'000'000;
    long long seconds = static_cast<long long>(t.tv_sec);
    // INT64_MAX / kBillion is 9223372036. The strict comparison stops at 9223372035 seconds, which
    // leaves room to add the nanoseconds without overflow; 1 second and 500 nanoseconds give
    // 1000000500.
    if (seconds < INT64_MAX / kBillion && seconds > INT64_MIN / kBillion)
        return PyLong_FromLongLong(seconds * kBillion + t.tv_nsec);
    // Outside that range the sum is done with Python ints, which cannot overflow. A failed step
    // leaves null, the later steps are skipped or give null, and the exception stays pending.
    PyObject* big = PyLong_FromLongLong(seconds);
    PyObject* scale = PyLong_FromLongLong(kBillion);
    PyObject* scaled = big && scale ? PyNumber_Multiply(big, scale) : nullptr;
    PyObject* part = PyLong_FromLong(t.tv_nsec);
    PyObject* total = scaled && part ? PyNumber_Add(scaled, part) : nullptr;
    Py_XDECREF(big);
    Py_XDECREF(scale);
    Py_XDECREF(scaled);
    Py_XDECREF(part);
    return total;
}

// The float the os module computes: seconds + nanoseconds * 1e-9, in double.
PyObject* float_seconds(const timespec& t) noexcept {
    // Near 1.7 billion seconds neighbouring doubles are about 240 nanoseconds apart, so this value
    // is rounded; the exact time comes from nanoseconds().
    return PyFloat_FromDouble(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9);
}

// Entry i names the place of value i in make_stat_result, so the two lists must change together;
// the compiler checks their length but not their order. The three "[" entries are the whole-second
// times, which have a position but no attribute name.
constexpr std::array<const char*, 19> kStatFields = {
    "st_mode",     "st_ino",      "st_dev",      "st_nlink",    "st_uid",   "st_gid",   "st_size",
    "[7",          "[8",          "[9",          "st_atime",    "st_mtime", "st_ctime", "st_atime_ns",
    "st_mtime_ns", "st_ctime_ns", "st_blksize",  "st_blocks",   "st_rdev"};

// Tied by position to the values in make_statvfs_result in the same way.
constexpr std::array<const char*, 11> kStatvfsFields = {
    "f_bsize", "f_frsize", "f_blocks", "f_bfree",   "f_bavail", "f_files",
    "f_ffree", "f_favail", "f_flag",   "f_namemax", "f_fsid"};

// Filled on first use, on a loop thread (ensure_layout); kept.
FieldLayout<kStatFields.size()> stat_layout;
FieldLayout<kStatvfsFields.size()> statvfs_layout;

}  // namespace

PyObject* make_stat_result(const struct stat& st) noexcept {
    if (!ensure_layout(stat_layout, "stat_result", kStatFields)) return nullptr;
    return build(stat_layout, std::array<PyObject*, kStatFields.size()>{
        PyLong_FromLong(static_cast<long>(st.st_mode)),
        PyLong_FromUnsignedLongLong(st.st_ino),
        PyLong_FromUnsignedLongLong(st.st_dev),
        PyLong_FromLong(static_cast<long>(st.st_nlink)),
        from_uid(st.st_uid),
        from_uid(static_cast<uid_t>(st.st_gid)),
        PyLong_FromLongLong(static_cast<long long>(st.st_size)),
        PyLong_FromLongLong(static_cast<long long>(st.st_atim.tv_sec)),
        PyLong_FromLongLong(static_cast<long long>(st.st_mtim.tv_sec)),
        PyLong_FromLongLong(static_cast<long long>(st.st_ctim.tv_sec)),
        float_seconds(st.st_atim),
        float_seconds(st.st_mtim),
        float_seconds(st.st_ctim),
        nanoseconds(st.st_atim),
        nanoseconds(st.st_mtim),
        nanoseconds(st.st_ctim),
        PyLong_FromLong(static_cast<long>(st.st_blksize)),
        PyLong_FromLong(static_cast<long>(st.st_blocks)),
        PyLong_FromUnsignedLongLong(st.st_rdev),
    });
}

PyObject* make_statvfs_result(const struct statvfs& st) noexcept {
    if (!ensure_layout(statvfs_layout, "statvfs_result", kStatvfsFields))
        return nullptr;
    return build(statvfs_layout, std::array<PyObject*, kStatvfsFields.size()>{
        PyLong_FromLong(static_cast<long>(st.f_bsize)),
        PyLong_FromLong(static_cast<long>(st.f_frsize)),
        PyLong_FromLongLong(static_cast<long long>(st.f_blocks)),
        PyLong_FromLongLong(static_cast<long long>(st.f_bfree)),
        PyLong_FromLongLong(static_cast<long long>(st.f_bavail)),
        PyLong_FromLongLong(static_cast<long long>(st.f_files)),
        PyLong_FromLongLong(static_cast<long long>(st.f_ffree)),
        PyLong_FromLongLong(static_cast<long long>(st.f_favail)),
        PyLong_FromLong(static_cast<long>(st.f_flag)),
        PyLong_FromLong(static_cast<long>(st.f_namemax)),
        PyLong_FromUnsignedLong(st.f_fsid),
    });
}

}  // namespace quorvex
