// Page-cache residency: cached, evicted and past-the-end ranges.
#include "platform/page_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvex::sys {
namespace {

class PageCacheTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = testing::TempDir() + "page_cache_XXXXXX";
        fd_ = ::mkstemp(path_.data());
        ASSERT_GE(fd_, 0);
        const std::vector<char> data(kSize, 'x');
        ASSERT_EQ(::pwrite(fd_, data.data(), data.size(), 0), static_cast<ssize_t>(kSize));
        ASSERT_EQ(::fdatasync(fd_), 0);  // clean pages: the only ones the kernel can drop
    }
    void TearDown() override {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    static constexpr size_t kSize = 1 << 20;
    std::string path_;
    int fd_ = -1;
};

TEST_F(PageCacheTest, WrittenPagesAreCachedAndDroppedOnesMissing) {
    const Residency written = range_residency(fd_, 0, kSize);
    if (written == Residency::unknown) GTEST_SKIP() << "no cachestat in this kernel";
    EXPECT_EQ(written, Residency::cached);
    EXPECT_EQ(range_residency(fd_, 4096, 100), Residency::cached);  // a part, unaligned
    // Past the end of the file no page can be cached.
    EXPECT_EQ(range_residency(fd_, kSize - 4096, 8192), Residency::missing);

    ASSERT_EQ(::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED), 0);
    if (range_residency(fd_, 0, kSize) == Residency::cached) GTEST_SKIP() << "the kernel kept the pages";
    EXPECT_EQ(range_residency(fd_, 0, kSize), Residency::missing);
    char byte = 0;
    ASSERT_EQ(::pread(fd_, &byte, 1, 0), 1);  // reads the first page (and its readahead) back in
    EXPECT_EQ(range_residency(fd_, 0, 1), Residency::cached);
}

TEST_F(PageCacheTest, NothingToAskIsUnknown) {
    EXPECT_EQ(range_residency(fd_, 0, 0), Residency::unknown);
    EXPECT_EQ(range_residency(-1, 0, 4096), Residency::unknown);  // EBADF
}

}  // namespace
}  // namespace quorvex::sys
