// Data: copies, regions, apply and subranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch_test_support.h"

namespace quorvex::dispatch {
namespace {

using testing::data_of;
using testing::flatten;

// Checks that Data keeps its own bytes, joins pieces without losing their boundaries, and cuts
// ranges out of them. The tests build values with copy, concat and data_of, then compare them
// through flatten, size and region_count, or by walking the regions with apply. Boundaries matter
// as much as content here, so many checks pin the exact number of regions.
TEST(DispatchData, CopyOwnsItsBytes) {
    std::string source = "caller's buffer";
    const Data data = Data::copy(source.data(), source.size());
    // Same length, so the string overwrites its storage in place; a Data that only pointed at the
    // buffer would now read as x's.
    source.assign(source.size(), 'x');  // the caller reuses its buffer at once
    EXPECT_EQ(data.size(), 15u);
    EXPECT_EQ(flatten(data), "caller's buffer");

    Data survivor;
    {
        const Data original = data_of("shared");
        survivor = original;
    }
    EXPECT_EQ(flatten(survivor), "shared");
}

TEST(DispatchData, EmptyDataHasNoRegions) {
    for (const Data& empty : {Data(), Data::copy("x", 0), Data::concat(Data(), Data())}) {
        EXPECT_EQ(empty.size(), 0u);
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(empty.region_count(), 0u);
        int calls = 0;
        // With no region to visit, apply must return true without calling the handler; the comma
        // expression counts a call and still returns true.
        EXPECT_TRUE(empty.apply([&](size_t, const void*, size_t) { return ++calls, true; }));
        EXPECT_EQ(calls, 0);
    }
}

TEST(DispatchData, ApplyWalksEveryRegionInOrder) {
    // The empty piece adds no region, so nested concats yield three regions of 5, 3 and 3 bytes,
    // at offsets 0, 5 and 8.
    const Data data = Data::concat(Data::concat(data_of("alpha"), Data()),
                                   Data::concat(data_of("-be"), data_of("ta!")));
    ASSERT_EQ(data.region_count(), 3u);
    EXPECT_EQ(data.size(), 11u);

    struct Region {
        size_t offset;
        std::string bytes;
        bool operator==(const Region&) const = default;
    };
    std::vector<Region> seen;
    EXPECT_TRUE(data.apply([&](size_t offset, const void* bytes, size_t length) {
        seen.push_back({offset, std::string(static_cast<const char*>(bytes), length)});
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<Region>{{0, "alpha"}, {5, "-be"}, {8, "ta!"}}));

    int calls = 0;
    EXPECT_FALSE(data.apply([&](size_t, const void*, size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2) << "apply must stop at the first false";
}

TEST(DispatchData, SubrangeCutsAcrossRegions) {
    const std::string whole = "0123456789abcdefghij";
    const Data data = Data::concat(Data::concat(data_of(whole.substr(0, 7)), data_of(whole.substr(7, 6))),
                                   data_of(whole.substr(13)));
    struct Case {
        size_t offset, length;
        size_t regions;
    };
    // Regions cover bytes 0-6, 7-12 and 13-19. Offset 5 with length 10 takes bytes 5-14 and
    // touches all three; offset 12 with length 100 is clamped to 12-19 and touches two.
    const Case cases[] = {
        {0, 20, 3},  {0, 7, 1},   {0, 8, 2},  {6, 2, 2},  {7, 6, 1},   {5, 10, 3},
        {12, 100, 2}, {19, 1, 1}, {20, 5, 0}, {25, 1, 0}, {3, 0, 0},   {0, SIZE_MAX, 3},
    };
    for (const Case& c : cases) {
        const Data part = data.subrange(c.offset, c.length);
        // substr throws when the offset is past the end, as with 25, so the expected value is
        // chosen before calling it.
        const std::string expected = c.offset < whole.size() ? whole.substr(c.offset, c.length) : "";
        EXPECT_EQ(flatten(part), expected) << "offset " << c.offset << " length " << c.length;
        EXPECT_EQ(part.size(), expected.size()) << "offset " << c.offset << " length " << c.length;
        EXPECT_EQ(part.region_count(), c.regions) << "offset " << c.offset << " length " << c.length;
    }
}

}  // namespace
}  // namespace quorvex::dispatch
