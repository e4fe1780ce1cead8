// The per-file-system decision: the type table, and the per-device cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_rule.h"

namespace quorvex::fs {
namespace {

struct TypeCase {
    const char* name;
    int64_t f_type;
    Traits traits;
};

constexpr Traits kLocal{true, true, false};
constexpr Traits kLocalNowaitWrites{true, true, false, true};
constexpr Traits kPseudo{true, true, true};
constexpr Traits kRemoteCached{false, true, false};

TEST(FsRule, TypeTable) {
    const TypeCase cases[] = {
        {"ext4", 0xEF53, kLocal},
        {"xfs", 0x58465342, kLocalNowaitWrites},
        {"btrfs", 0x9123683E, kLocal},
        {"f2fs", 0xF2F52010, kLocal},
        {"tmpfs", 0x01021994, kLocal},
        {"ramfs", 0x858458F6, kLocal},
        {"overlay", 0x794C7630, kLocal},
        {"proc", 0x9FA0, kPseudo},
        {"sysfs", 0x62656572, kPseudo},
        {"fuse", 0x65735546, kRemoteCached},
        {"nfs", 0x6969, kRemoteCached},
        {"ceph", 0x00C36400, kRemoteCached},
        {"smb", 0x517B, kMayWait},
        {"cifs", 0xFF534D42, kMayWait},
        {"smb2", 0xFE534D42, kMayWait},
        {"9p", 0x01021997, kMayWait},
        {"unknown", 0x12345678, kMayWait},
        {"zero", 0, kMayWait},
    };
    for (const TypeCase& c : cases) EXPECT_EQ(traits_of_type(c.f_type), c.traits) << c.name;
}

class TempFile {
public:
    TempFile() {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir ? dir : "/tmp") + "/fs_rule_XXXXXX";
        fd_ = ::mkstemp(pattern.data());
        if (fd_ >= 0) ::unlink(pattern.c_str());
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    dev_t device() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? st.st_dev : 0;
    }

private:
    int fd_ = -1;
};

// Learned once (from any thread, racing), known afterwards to every thread
// as the same decision; the test switch clears only the promise about calls.
TEST(FsRule, LearnedDecisionIsPublishedOnce) {
    TempFile file;
    ASSERT_GE(file.fd(), 0);
    std::vector<Traits> learned(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < learned.size(); ++i)
        threads.emplace_back([&, i] { learned[i] = Rule::learn(file.fd(), file.device()); });
    for (std::thread& t : threads) t.join();
    const std::optional<Traits> known = Rule::known(file.device());
    ASSERT_TRUE(known.has_value());
    for (const Traits& t : learned) EXPECT_EQ(t, *known);

    Rule::treat_all_as_waiting(true);
    const Traits waiting = Rule::decided(file.device());
    Rule::treat_all_as_waiting(false);
    EXPECT_FALSE(waiting.answers_from_memory);
    EXPECT_EQ(waiting.cached_attributes, known->cached_attributes);
    EXPECT_EQ(Rule::decided(file.device()), *known);
}

TEST(FsRule, UnlearnedDeviceMayWait) {
    const dev_t never_mounted = makedev(4000, 999999);
    EXPECT_FALSE(Rule::known(never_mounted).has_value());
    EXPECT_EQ(Rule::decided(never_mounted), kMayWait);
    const dev_t beyond_kernel_numbers = makedev(1U << 20, 1);
    EXPECT_FALSE(Rule::known(beyond_kernel_numbers).has_value());
}

// An absolute path's walk starts at the root, known once learned; the test
// switch turns every walk into one that may wait.
TEST(FsRule, WalkStartFollowsTheRoot) {
    Rule::learn_root();
    struct stat root {};
    ASSERT_EQ(::stat("/", &root), 0);
    const bool root_in_memory = Rule::decided(root.st_dev).answers_from_memory;
    EXPECT_EQ(Rule::walk_starts_in_memory("/etc/hostname"), root_in_memory);
    Rule::treat_all_as_waiting(true);
    EXPECT_FALSE(Rule::walk_starts_in_memory("/etc/hostname"));
    EXPECT_FALSE(Rule::walk_starts_in_memory("relative"));
    Rule::treat_all_as_waiting(false);
}

// A device number outlives its file system: once the mount table changes
// (here a tmpfs mounted, learned, unmounted), no decision learned before is
// used, so a file system mounted later under the same number is asked anew.
TEST(FsRule, MountTableChangeForgetsDecisions) {
    const char* base = std::getenv("TMPDIR");
    std::string point = std::string(base ? base : "/tmp") + "/fs_rule_mnt_XXXXXX";
    if (!::mkdtemp(point.data())) GTEST_SKIP() << "no temporary folder";
    if (::mount("fs_rule", point.c_str(), "tmpfs", 0, "size=1m") != 0) {
        ::rmdir(point.c_str());
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const std::string file = point + "/f";
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // Learned while the watch runs (the first learn may start it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Rule::known(st.st_dev) && std::chrono::steady_clock::now() < deadline) (void)Rule::learn(fd, st.st_dev);
    ASSERT_TRUE(Rule::known(st.st_dev).has_value());
    EXPECT_TRUE(Rule::known(st.st_dev)->answers_from_memory);
    ::close(fd);
    ASSERT_EQ(::umount(point.c_str()), 0);
    ::rmdir(point.c_str());
    // The watching thread empties the table once the kernel reports the
    // change; the deadline only ends a failing test.
    while (Rule::known(st.st_dev) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(Rule::known(st.st_dev).has_value());
}

}  // namespace
}  // namespace quorvex::fs
