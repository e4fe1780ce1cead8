// Mode strings: parsed flags, open(2) flags and the two rejections.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "backend/open_mode.h"

namespace quorvex {
namespace {

struct ModeCase {
    const char* mode;
    // The flags must match exactly once O_CLOEXEC is added, so an extra flag fails a row just as a
    // missing one does.
    int flags;  // without O_CLOEXEC, which every mode carries
    bool readable, writable, append;
};

TEST(OpenMode, FlagsTable) {
    // The position of "+", "b" and "t" does not matter: "r+b" opens with O_RDWR, and "wb+" takes
    // its "+" last. The final two rows pin the lenient side: a repeated "r" is accepted, and the
    // unknown letters in "zzr" are ignored.
    const ModeCase cases[] = {
        {"r", O_RDONLY, true, false, false},
        {"rb", O_RDONLY, true, false, false},
        {"rt", O_RDONLY, true, false, false},
        {"r+", O_RDWR, true, true, false},
        {"r+b", O_RDWR, true, true, false},
        {"w", O_WRONLY | O_CREAT | O_TRUNC, false, true, false},
        {"wb+", O_RDWR | O_CREAT | O_TRUNC, true, true, false},
        {"a", O_WRONLY | O_CREAT | O_APPEND, false, true, true},
        {"ab+", O_RDWR | O_CREAT | O_APPEND, true, true, true},
        {"x", O_WRONLY | O_CREAT | O_EXCL, false, false, false},
        {"x+", O_RDWR | O_CREAT | O_EXCL, true, true, false},
        {"rrr", O_RDONLY, true, false, false},
        {"zzr", O_RDONLY, true, false, false},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
        OpenMode m = parse_mode(c.mode);
        EXPECT_EQ(open_flags(m), c.flags | O_CLOEXEC);
        EXPECT_EQ(m.readable, c.readable);
        EXPECT_EQ(m.writable, c.writable);
        EXPECT_EQ(m.append, c.append);
    }
}

TEST(OpenMode, Rejections) {
    // The first message covers two different mode letters, as in "rw", and also a second "+", as
    // in "r++". The other covers strings with no mode letter at all: "b", "t" and "+" only modify
    // one and do not count.
    const std::pair<const char*, const char*> cases[] = {
        {"wx", "must have exactly one of create/read/write/append mode"},
        {"xw+", "must have exactly one of create/read/write/append mode"},
        {"rw", "must have exactly one of create/read/write/append mode"},
        {"wa", "must have exactly one of create/read/write/append mode"},
        {"xa", "must have exactly one of create/read/write/append mode"},
        {"ra+", "must have exactly one of create/read/write/append mode"},
        {"r++", "must have exactly one of create/read/write/append mode"},
        {"", "Invalid mode: missing mode character"},
        {"b", "Invalid mode: missing mode character"},
        {"+", "Invalid mode: missing mode character"},
        {"t", "Invalid mode: missing mode character"},
    };
    for (auto [mode, message] : cases) {
        SCOPED_TRACE(std::string("mode \"") + mode + "\"");
        try {
            parse_mode(mode);
            // Reached only when parse_mode returns normally. An exception of another type is not
            // caught here and fails the test through the framework.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

}  // namespace
}  // namespace quorvex
