// File names as the built-in open accepts them: str, bytes and os.PathLike.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quorvex {

/// A file-name argument: a str (names that are not valid UTF-8 arrive
/// surrogate-escaped), a bytes object or an os.PathLike. Binding a parameter
/// of this type lets nanobind choose an overload by it without converting.
struct FsPath {
    nanobind::object name;
};

/// The name in the file system's encoding, as os.fsencode gives it
/// (PyUnicode_FSConverter). Raises TypeError for other objects and
/// ValueError "embedded null byte". Interpreter lock held.
std::string fs_path_bytes(nanobind::handle name);

/// True for str, bytes and objects whose type has __fspath__.
bool is_fs_path(nanobind::handle object) noexcept;

}  // namespace quorvex

namespace nanobind::detail {

template <>
struct type_caster<quorvex::FsPath> {
    NB_TYPE_CASTER(quorvex::FsPath, const_name("str | bytes | os.PathLike"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        if (!quorvex::is_fs_path(src)) return false;
        value.name = borrow(src);
        return true;
    }
    static handle from_cpp(const quorvex::FsPath& path, rv_policy, cleanup_list*) noexcept {
        return path.name.inc_ref();
    }
};

}  // namespace nanobind::detail
