// Turning errno values into the Python exceptions the module raises.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

namespace quorvex {

/// The exception class for `error` (borrowed): PermissionError for EPERM,
/// EACCES and EROFS; FileNotFoundError for ENOENT and ENOTDIR;
/// FileExistsError for EEXIST; ValueError for EINVAL; OSError otherwise
/// (whose constructor then picks the interpreter's own subclass).
/// Interpreter lock held.
PyObject* os_error_class(int error) noexcept;

/// A new exception object `cls(error, message)`, or nullptr with the
/// creation's error pending. Interpreter lock held.
PyObject* make_os_error(int error, const char* message) noexcept;

/// The error pending on this thread as one normalised exception object (new
/// reference, its traceback attached), or null when none is pending.
PyObject* take_pending_exception() noexcept;

/// Raises os_error_class(error)(error, message[, filename]) as the pending
/// error and throws nanobind::python_error. Interpreter lock held.
[[noreturn]] void raise_os_error(int error, std::string_view message,
                                 std::optional<std::string_view> filename = std::nullopt);

/// raise_os_error with the calling thread's errno, read first.
[[noreturn]] void raise_last_os_error(std::string_view message,
                                      std::optional<std::string_view> filename = std::nullopt);

}  // namespace quorvex
