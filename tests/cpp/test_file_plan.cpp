// FilePlan and SplitRead: the position model and split-read results, without any I/O.
#include "backend/file_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

// Runs the two planners on plain integers: the caller supplies the file size through a probe or an
// end argument, so growth, shrinking and refusals are table rows. Fixtures reset a plan to a known
// size and position, make one call, then check the returned range together with the position and
// size left behind. Later tests chain calls, because reads, writes, seeks and truncation share
// that one position and size. The split-read tests check how a length divides into chunks and how
// per-chunk results fold into one return value. The last test shares one plan between threads and
// looks for overlapping ranges.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A probe that answers `real` and counts its calls.
struct Probe {
    int64_t real = -1;
    int calls = 0;
    int64_t operator()() {
        // The count lives in this object, so it is visible to a test only while the plan calls the
        // probe it was handed and not a copy.
        ++calls;
        return real;
    }
};

// A plan of a regular file that neither appends nor is a stream.
struct Regular : FilePlan {
    // The three flags are append mode, a descriptor that appends, and stream, in that order.
    explicit Regular(int64_t size, int64_t position = 0) { reset(size, position, false, false, false); }
};

// ---- reads: clipped to the tracked size, probed only when clipped --------

struct ReadCase {
    const char* name;
    // A size of -1 asks for everything up to the end; a real of -1 is a probe that got no answer,
    // which leaves the tracked size in force.
    int64_t tracked, position, size, real;
    int64_t expect_offset, expect_length;
    int expect_probes;
};

class ReserveRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ReserveRead, PlansAtThePositionAndMovesPastIt) {
    const ReadCase& c = GetParam();
    Regular plan(c.tracked, c.position);
    Probe probe{c.real};
    PlannedRange range = plan.reserve_read(c.size, probe);
    EXPECT_EQ(range.offset, c.expect_offset);
    EXPECT_EQ(range.length, c.expect_length);
    // A read ending exactly at the tracked size must not probe: 80 + 20 = 100 costs no call, while
    // 90 + 20 = 110 costs one.
    EXPECT_EQ(probe.calls, c.expect_probes);
    EXPECT_EQ(plan.position(), c.expect_offset + c.expect_length);
    // A probe can only raise the tracked size. With 100 tracked, an answer of 200 is adopted,
    // while 50 or -1 leaves 100.
    EXPECT_EQ(plan.size(), c.expect_probes > 0 ? std::max(c.tracked, c.real) : c.tracked);
}

// In "to_the_end_grown" the read starts at 30 with no length given; the probe answers 130, so it
// gets 130 - 30 = 100 bytes instead of the 70 that were tracked.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReserveRead,
    testing::Values(
        ReadCase{"inside", 100, 10, 20, 999, 10, 20, 0},
        ReadCase{"up_to_the_end", 100, 80, 20, 999, 80, 20, 0},
        ReadCase{"clipped_file_grew", 100, 90, 20, 200, 90, 20, 1},
        ReadCase{"clipped_file_as_tracked", 100, 90, 20, 100, 90, 10, 1},
        ReadCase{"clipped_probe_refused", 100, 90, 20, -1, 90, 10, 1},
        ReadCase{"clipped_real_smaller_keeps_tracked", 100, 90, 20, 50, 90, 10, 1},
        ReadCase{"to_the_end", 100, 30, -1, 100, 30, 70, 1},
        ReadCase{"to_the_end_grown", 100, 30, -1, 130, 30, 100, 1},
        ReadCase{"past_the_end", 100, 150, 10, 100, 150, 0, 1},
        ReadCase{"empty_file", 0, 0, 4096, 0, 0, 0, 1}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(FilePlanReadAt, ClipsWithoutMovingThePosition) {
    Regular plan(100, 7);
    Probe none{-1};
    EXPECT_EQ(plan.plan_read_at(50, 20, none), 20);
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(plan.plan_read_at(90, 20, none), 10);
    EXPECT_EQ(plan.plan_read_at(100, 20, none), 0);
    EXPECT_EQ(plan.plan_read_at(500, -1, none), 0);
    // The first read ended at 70, inside the tracked 100. The other three reached past it,
    // including those starting at or beyond the end, so each probed once.
    EXPECT_EQ(none.calls, 3);
    Probe grown{150};
    // The probe raises the end to 150, giving 150 - 90 = 60 bytes. The larger size stays in the
    // plan although the position does not move.
    EXPECT_EQ(plan.plan_read_at(90, -1, grown), 60);
    EXPECT_EQ(plan.size(), 150);
    EXPECT_EQ(plan.position(), 7);
}

// ---- writes: at the position, at the end when appending, bounded ---------

struct WriteCase {
    const char* name;
    bool append_mode, descriptor_appends;
    // An offset of -1 means "no explicit offset": the write goes to the position, or to the end
    // when appending. The end field is the probed file end, -1 where no probe was made.
    int64_t tracked, position, offset, length, end;
    int64_t expect_at, expect_position, expect_size;
};

class ReserveWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ReserveWrite, LandsWhereTheModeSays) {
    const WriteCase& c = GetParam();
    FilePlan plan;
    plan.reset(c.tracked, c.position, c.append_mode, c.descriptor_appends, false);
    // The check comes first and must leave the plan untouched, since the expectations below
    // describe the effect of one reservation alone.
    ASSERT_EQ(plan.check_write(c.offset, c.length, c.end), WriteRefusal::none);
    EXPECT_EQ(plan.reserve_write(c.offset, c.length, c.end), c.expect_at);
    EXPECT_EQ(plan.position(), c.expect_position);
    EXPECT_EQ(plan.size(), c.expect_size);
}

// An append lands at the larger of the probed and the tracked end: 140 against 100 gives 140, but
// 60 against 100 gives 100, so bytes already reserved are not overwritten. A write at an explicit
// offset grows the size (150 + 5 = 155) and leaves the position at 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReserveWrite,
    testing::Values(
        WriteCase{"at_position_inside", false, false, 100, 10, -1, 5, -1, 10, 15, 100},
        WriteCase{"at_position_extends", false, false, 100, 98, -1, 5, -1, 98, 103, 103},
        WriteCase{"past_the_end_leaves_a_hole", false, false, 100, 200, -1, 5, -1, 200, 205, 205},
        WriteCase{"at_offset_keeps_position", false, false, 100, 10, 150, 5, -1, 150, 10, 155},
        // Mode "a" starts at the end (reset), and each append follows the real end.
        WriteCase{"append_mode_at_end", true, false, 100, 0, -1, 5, 100, 100, 105, 105},
        WriteCase{"append_after_another_writer", true, false, 100, 0, -1, 5, 140, 140, 145, 145},
        WriteCase{"append_real_end_below_tracked", true, false, 100, 0, -1, 5, 60, 100, 105, 105},
        // O_APPEND on an adopted descriptor: the position jumps to the end.
        WriteCase{"descriptor_appends", false, true, 100, 10, -1, 5, 100, 100, 105, 105}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(FilePlanWrite, RefusesWhatCannotBePlanned) {
    Regular plan(0, kMax - 10);
    // This length would also run past the largest offset, so the result shows that the length
    // limit is tested first. The limit is exclusive: one byte less gets through to the offset
    // check.
    EXPECT_EQ(plan.check_write(-1, FilePlan::kMaxWriteLength, -1), WriteRefusal::too_long);
    EXPECT_EQ(plan.check_write(-1, FilePlan::kMaxWriteLength - 1, -1), WriteRefusal::past_max_offset);
    // Ten bytes from kMax - 10 end exactly at kMax, which is still allowed; the eleventh would
    // overflow int64_t.
    EXPECT_EQ(plan.check_write(-1, 10, -1), WriteRefusal::none);
    EXPECT_EQ(plan.check_write(-1, 11, -1), WriteRefusal::past_max_offset);
    EXPECT_EQ(plan.check_write(kMax - 3, 4, -1), WriteRefusal::past_max_offset);
    EXPECT_EQ(plan.check_write(kMax - 3, 3, -1), WriteRefusal::none);

    FilePlan appending;
    appending.reset(0, 0, true, false, false);
    EXPECT_EQ(appending.check_write(-1, 2, kMax - 1), WriteRefusal::past_max_offset);  // the probed end counts
    EXPECT_EQ(appending.size(), 0);  // nothing moved

    FilePlan stream;
    stream.reset(0, 0, false, false, true);
    EXPECT_EQ(stream.check_write(-1, FilePlan::kMaxWriteLength, -1), WriteRefusal::too_long);
    EXPECT_EQ(stream.check_write(-1, FilePlan::kMaxWriteLength - 1, -1), WriteRefusal::none);
}

TEST(FilePlanWrite, BackToBackWritesTakeConsecutiveRanges) {
    Regular plan(0);
    EXPECT_EQ(plan.reserve_write(-1, 3, -1), 0);
    EXPECT_EQ(plan.reserve_write(-1, 4, -1), 3);
    // With no answer from the probe, the read sees only the size the two writes built up, 3 + 4 =
    // 7, and so finds nothing after offset 7.
    Probe none{-1};
    PlannedRange range = plan.reserve_read(10, none);
    EXPECT_EQ(range.offset, 7);  // a read after them starts where they end
    EXPECT_EQ(range.length, 0);
}

// ---- seek and truncate ----------------------------------------------------

struct SeekCase {
    const char* name;
    int64_t tracked, position, offset;
    int32_t whence;
    // Counts only for whence 2. The bad_whence rows pass 999 here and expect the size to stay 100.
    int64_t end;
    SeekRefusal expect_refusal;
    int64_t expect_position, expect_size;
};

class Seek : public testing::TestWithParam<SeekCase> {};

TEST_P(Seek, MovesOrRefuses) {
    const SeekCase& c = GetParam();
    Regular plan(c.tracked, c.position);
    SeekOutcome outcome = plan.seek(c.offset, c.whence, c.end);
    EXPECT_EQ(outcome.refusal, c.expect_refusal);
    EXPECT_EQ(plan.position(), c.expect_position);
    // On a refusal the returned position is left unchecked; what matters is that the plan's own
    // position has not moved.
    if (c.expect_refusal == SeekRefusal::none) {
        EXPECT_EQ(outcome.position, c.expect_position);
    }
    EXPECT_EQ(plan.size(), c.expect_size);
}

// In "current_overflow" 50 + kMax does not fit in int64_t, and the result is reported as negative
// instead of wrapping. In "end_takes_the_real_size" the end drops from 100 to 40, so unlike a
// read's probe, a seek from the end can shrink the tracked size.
INSTANTIATE_TEST_SUITE_P(
    Cases, Seek,
    testing::Values(
        SeekCase{"set", 100, 50, 7, 0, 0, SeekRefusal::none, 7, 100},
        SeekCase{"set_past_end", 100, 50, 700, 0, 0, SeekRefusal::none, 700, 100},
        SeekCase{"set_negative", 100, 50, -1, 0, 0, SeekRefusal::negative, 50, 100},
        SeekCase{"current_forward", 100, 50, 5, 1, 0, SeekRefusal::none, 55, 100},
        SeekCase{"current_back_to_zero", 100, 50, -50, 1, 0, SeekRefusal::none, 0, 100},
        SeekCase{"current_negative", 100, 50, -51, 1, 0, SeekRefusal::negative, 50, 100},
        SeekCase{"current_overflow", 100, 50, kMax, 1, 0, SeekRefusal::negative, 50, 100},
        SeekCase{"end_takes_the_real_size", 100, 50, -10, 2, 40, SeekRefusal::none, 30, 40},
        SeekCase{"end_grown", 100, 50, 0, 2, 300, SeekRefusal::none, 300, 300},
        // The end is refreshed even when the seek from it is refused.
        SeekCase{"end_negative", 100, 50, -41, 2, 40, SeekRefusal::negative, 50, 40},
        SeekCase{"bad_whence", 100, 50, 0, 3, 999, SeekRefusal::bad_whence, 50, 100},
        SeekCase{"negative_whence", 100, 50, 0, -1, 999, SeekRefusal::bad_whence, 50, 100}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(FilePlanTruncate, SetsTheSizeAndPullsThePositionBack) {
    struct Case {
        int64_t position, truncate_to, expect_position;
    };
    // Only a cut below the position moves it: truncating to 20 pulls 50 back to 20, while 50, 80
    // and 500 leave it alone.
    for (Case c : {Case{50, 80, 50}, Case{50, 50, 50}, Case{50, 20, 20}, Case{50, 0, 0}, Case{50, 500, 50}}) {
        Regular plan(100, c.position);
        plan.truncate(c.truncate_to);
        EXPECT_EQ(plan.size(), c.truncate_to);
        EXPECT_EQ(plan.position(), c.expect_position) << "truncate to " << c.truncate_to;
    }
}

TEST(FilePlanReset, AppendModeStartsAtTheEnd) {
    FilePlan plan;
    plan.reset(100, 3, true, false, false);
    EXPECT_EQ(plan.position(), 100);
    EXPECT_TRUE(plan.appends());
    EXPECT_TRUE(plan.append_mode());
    // A second reset replaces all earlier state. A descriptor that appends keeps the given
    // position of 3, as only append mode starts at the end.
    plan.reset(100, 3, false, true, false);
    EXPECT_EQ(plan.position(), 3);
    EXPECT_TRUE(plan.appends());
    EXPECT_FALSE(plan.append_mode());
}

// ---- split reads ------------------------------------------------------------

TEST(SplitRead, ChunksArePowersOfTwoAtMost256) {
    constexpr uint64_t kMiB = 1024 * 1024;
    struct Case {
        uint64_t size, expect_chunk;
        size_t expect_chunks;
    };
    // 128 MiB in 512 KiB chunks is exactly 256. One byte more would need 257, so the chunk doubles
    // to 1 MiB and the count falls to 129, the last holding a single byte.
    for (Case c : {Case{kMiB, kMiB / 2, 2}, Case{kMiB + 1, kMiB / 2, 3}, Case{128 * kMiB, kMiB / 2, 256},
                   Case{128 * kMiB + 1, kMiB, 129}, Case{uint64_t{1} << 40, uint64_t{1} << 32, 256}}) {
        SplitRead split(c.size);
        EXPECT_EQ(split.chunk_length(), c.expect_chunk) << c.size;
        EXPECT_EQ(split.chunks(), c.expect_chunks) << c.size;
        uint64_t covered = 0;
        for (size_t i = 0; i < split.chunks(); ++i) {
            // Each chunk must start where the previous one stopped; with the total checked after
            // the loop, this rules out gaps and overlaps.
            EXPECT_EQ(split.start_of(i), covered);
            covered += split.length_of(i);
        }
        EXPECT_EQ(covered, c.size);
    }
}

struct PrefixCase {
    const char* name;
    std::vector<uint64_t> filled;  // per chunk of a 1 MiB + 100 read (512 KiB, 512 KiB, 100)
    // A positive errno value, or 0 for success; the outcome returns it negated.
    int error;
    int64_t expect;
};

class SplitPrefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(SplitPrefix, IsTheContiguousPrefixOrTheError) {
    const PrefixCase& c = GetParam();
    SplitRead split(1024 * 1024 + 100);
    // The callback below indexes the row by chunk number, so a row of the wrong length must stop
    // the test here.
    ASSERT_EQ(split.chunks(), c.filled.size());
    EXPECT_EQ(split.outcome(c.error, [&](size_t i) { return c.filled[i]; }), c.expect);
}

constexpr uint64_t kHalf = 512 * 1024;

// Bytes after a short chunk are not counted: 10 in the middle chunk gives kHalf + 10, although the
// last chunk was full. An error outweighs any bytes that did arrive.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitPrefix,
    testing::Values(
        PrefixCase{"all_full", {kHalf, kHalf, 100}, 0, 2 * kHalf + 100},
        PrefixCase{"last_short", {kHalf, kHalf, 40}, 0, 2 * kHalf + 40},
        PrefixCase{"middle_short_ends_it", {kHalf, 10, 100}, 0, kHalf + 10},
        PrefixCase{"first_empty", {0, kHalf, 100}, 0, 0},
        PrefixCase{"middle_empty", {kHalf, 0, 100}, 0, kHalf},
        PrefixCase{"failed_chunk_fails_the_read", {kHalf, kHalf, 100}, EIO, -EIO},
        PrefixCase{"failed_after_short", {kHalf, 3, 0}, EINTR, -EINTR}),
    [](const auto& tested) { return std::string(tested.param.name); });

// ---- several threads: each call is atomic ---------------------------------

TEST(FilePlanThreads, ConcurrentReservationsNeitherOverlapNorLeaveGaps) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    // The size far exceeds the 128000 bytes the threads take, so no read is clipped and each
    // reservation is exactly 16 bytes.
    Regular plan(int64_t{1} << 40);
    std::vector<std::vector<PlannedRange>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends to its own vector, and the outer vector is already full-sized, so
        // the results need no lock.
        threads.emplace_back([&plan, &mine = taken[static_cast<size_t>(t)], t] {
            Probe none{-1};
            for (int i = 0; i < kEach; ++i) {
                // Adding the thread number makes neighbouring threads start on opposite
                // operations, so reads and writes compete for the same position.
                if ((i + t) % 2 == 0)
                    mine.push_back(plan.reserve_read(16, none));
                else
                    mine.push_back({plan.reserve_write(-1, 16, -1), 16});
                (void)plan.position();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<bool> used(static_cast<size_t>(kThreads * kEach), false);
    for (const auto& ranges : taken) {
        for (PlannedRange range : ranges) {
            ASSERT_EQ(range.length, 16);
            ASSERT_EQ(range.offset % 16, 0);
            const auto slot = static_cast<size_t>(range.offset / 16);
            // There are as many slots as reservations, 8000. If each range falls in bounds and no
            // slot is taken twice, all slots are filled, which proves there are no gaps.
            ASSERT_LT(slot, used.size());
            ASSERT_FALSE(used[slot]) << "two reservations at " << range.offset;
            used[slot] = true;
        }
    }
    EXPECT_EQ(plan.position(), int64_t{16} * kThreads * kEach);
}

}  // namespace
}  // namespace quorvex
