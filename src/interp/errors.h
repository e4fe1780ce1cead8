// Turning errno values into the Python exceptions the module raises.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

namespace quorvex {

/// The exception class the file API uses for `error` (borrowed):
/// PermissionError for EPERM, EACCES and EROFS; FileNotFoundError for ENOENT
/// and ENOTDIR; FileExistsError for EEXIST; ValueError for EINVAL; OSError
/// otherwise (whose constructor then picks the interpreter's own subclass).
/// Interpreter lock held.
PyObject* os_error_class(int error) noexcept;

/// The one builder of errno exceptions: `cls(error, message)`, or
/// `cls(error, message, filename[, None, filename2])` when `filename` is
/// given. Borrows `filename` and `filename2` (either may be null). New
/// reference, or nullptr with the creation's error pending. Interpreter
/// lock held.
PyObject* build_os_error(PyObject* cls, int error, std::string_view message, PyObject* filename = nullptr,
                         PyObject* filename2 = nullptr) noexcept;

/// The file API's exception: os_error_class(error)(error, message[, name]),
/// the name decoded as the interpreter decodes file names (surrogate escapes
/// included). New reference, or nullptr with the error pending.
PyObject* make_os_error(int error, std::string_view message,
                        std::optional<std::string_view> filename = std::nullopt) noexcept;

/// The os module's exception for a failed call: OSError(error,
/// strerror(error), filename[, None, filename2]), whose constructor picks
/// the subclass. Borrows the names (either may be null). New reference, or
/// nullptr with the error pending.
PyObject* make_os_call_error(int error, PyObject* filename, PyObject* filename2) noexcept;

/// The error pending on this thread as one normalised exception object (new
/// reference, its traceback attached), or null when none is pending.
PyObject* take_pending_exception() noexcept;

/// Sets the pending error aside for its scope and puts it back at the end
/// (replacing whatever the scope left pending): calls made meanwhile see
/// none. Interpreter lock held.
class SavedError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SavedError() noexcept : exception_(PyErr_GetRaisedException()) {}
    ~SavedError() { PyErr_SetRaisedException(exception_); }
#else
    SavedError() noexcept { PyErr_Fetch(&type_, &exception_, &traceback_); }
    ~SavedError() { PyErr_Restore(type_, exception_, traceback_); }
#endif
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    PyObject* exception_ = nullptr;
};

/// Raises make_os_call_error(error, filename, filename2) as the pending error
/// and throws nanobind::python_error. Interpreter lock held.
[[noreturn]] void raise_os_call_error(int error, PyObject* filename = nullptr, PyObject* filename2 = nullptr);

}  // namespace quorvex
