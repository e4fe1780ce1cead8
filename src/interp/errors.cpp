// Turning errno values into the Python exceptions the module raises.
#include "interp/errors.h"

#include <nanobind/nanobind.h>

#include <cerrno>

#include "interp/py_cache.h"

namespace nb = nanobind;

namespace quorvex {

// Turns an errno value into a Python exception, which is either returned as an object or left
// pending while a C++ exception unwinds to the binding layer. The class is chosen from the cached
// ones, and both the building and the raising paths go through that choice.
PyObject* os_error_class(int error) noexcept {
    PyObject* cls = nullptr;
    switch (error) {
        case EPERM:
        case EACCES:
        case EROFS: cls = py_cache.permission_error; break;
        case ENOENT:
        case ENOTDIR: cls = py_cache.file_not_found_error; break;
        case EEXIST: cls = py_cache.file_exists_error; break;
        case EINVAL: cls = py_cache.value_error; break;
        default: break;
    }
    // Reached for unlisted values and for a listed one whose cache entry is null, so the result is
    // never null.
    if (!cls) cls = py_cache.os_error;
    return cls ? cls : PyExc_OSError;
}

PyObject* make_os_error(int error, const char* message) noexcept {
    return PyObject_CallFunction(os_error_class(error), "is", error, message);
}

PyObject* take_pending_exception() noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Normalising does not attach the traceback, and the separate reference to it is dropped
    // below.
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

void raise_os_error(int error, std::string_view message, std::optional<std::string_view> filename) {
    PyObject* cls = os_error_class(error);
    PyObject* exc =
        filename ? PyObject_CallFunction(cls, "is#s#", error, message.data(),
                                         static_cast<Py_ssize_t>(message.size()), filename->data(),
                                         static_cast<Py_ssize_t>(filename->size()))
                 : PyObject_CallFunction(cls, "is#", error, message.data(),
                                         static_cast<Py_ssize_t>(message.size()));
    if (exc) {
        // Calling OSError with an errno can produce a subclass, such as ConnectionRefusedError for
        // ECONNREFUSED, so the type comes from the object.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
    // If construction failed, its own error is pending and is thrown instead.
    throw nb::python_error();
}

void raise_last_os_error(std::string_view message, std::optional<std::string_view> filename) {
    // Saved before other calls can overwrite errno.
    int error = errno;
    raise_os_error(error, message, filename);
}

}  // namespace quorvex
