// OpenMode: mode strings in the style of the built-in open, and their open(2) flags.
#include "backend/open_mode.h"

#include <fcntl.h>

#include <stdexcept>

namespace quorvex {

OpenMode parse_mode(std::string_view mode) {
    auto has = [mode](char c) { return mode.find(c) != std::string_view::npos; };
    OpenMode m;
    m.plus = has('+');
    m.has_r = has('r');
    m.has_w = has('w');
    m.has_a = has('a');
    m.has_x = has('x');
    if (m.has_x && m.has_w) throw std::invalid_argument("Invalid mode: cannot combine x and w");
    if (!m.has_w && !m.has_x && !m.has_a && !m.has_r)
        throw std::invalid_argument("Invalid mode: missing mode character");
    m.readable = m.plus || m.has_r;
    m.writable = m.plus || m.has_a || m.has_w;
    m.append = m.has_a;
    return m;
}

int open_flags(const OpenMode& mode) noexcept {
    int flags = O_RDONLY;
    if (mode.has_w)
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (mode.has_a)
        flags = O_WRONLY | O_CREAT | O_APPEND;
    else if (mode.has_x)
        flags = O_WRONLY | O_CREAT | O_EXCL;
    if (mode.plus) flags = (flags & (O_CREAT | O_TRUNC | O_EXCL | O_APPEND)) | O_RDWR;
    return flags | O_CLOEXEC;
}

}  // namespace quorvex
