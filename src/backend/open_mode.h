// OpenMode: mode strings in the style of the built-in open, and their open(2) flags.
#pragma once

#include <string_view>

namespace quorvex {

struct OpenMode {
    bool readable = false;
    bool writable = false;
    bool append = false;
    bool plus = false;
    bool has_r = false;
    bool has_w = false;
    bool has_a = false;
    bool has_x = false;
};

/// Presence of '+', 'r', 'w', 'a', 'x' anywhere counts; other characters and
/// a repeated kind are ignored. Throws std::invalid_argument with "must have
/// exactly one of create/read/write/append mode" when more than one of r, w,
/// a, x is present or '+' appears twice, and with "Invalid mode: missing
/// mode character" when none is.
OpenMode parse_mode(std::string_view mode);

/// open(2) flags for `mode`, always with O_CLOEXEC so that descriptors never
/// leak into child processes.
int open_flags(const OpenMode& mode) noexcept;

}  // namespace quorvex
