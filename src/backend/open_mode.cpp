// OpenMode: mode strings in the style of the built-in open, and their open(2) flags.
#include "backend/open_mode.h"

#include <fcntl.h>

#include <algorithm>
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
    // Two kinds at once ("rw", "wa", "xa") used to pick one silently, which
    // truncated files or dropped the exclusive create: refused, as the
    // built-in open refuses them. A repeated kind ("rrr") stays accepted.
    const int kinds = int{m.has_r} + int{m.has_w} + int{m.has_a} + int{m.has_x};
    const auto pluses = std::count(mode.begin(), mode.end(), '+');
    if (kinds > 1 || pluses > 1)
        throw std::invalid_argument("must have exactly one of create/read/write/append mode");
    if (kinds == 0) throw std::invalid_argument("Invalid mode: missing mode character");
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
