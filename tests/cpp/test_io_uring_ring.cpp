// The ring itself: probe, setup and teardown, forced setup failures, a full
// submission queue, a full completion queue, and the eventfd.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dispatch_test_support.h"
#include "io_uring_test_support.h"
#include "platform/io_uring/entry_prep.h"
#include "platform/io_uring/probe.h"
#include "platform/io_uring/ring.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex::uring {
namespace {

using testing::for_each_config;
using testing::kPatience;
using testing::reap_until;
using testing::RecordingSink;

// The operation codes are written out so that older headers build; they
// must be the kernel's.
static_assert(op::nop == IORING_OP_NOP && op::fsync == IORING_OP_FSYNC);
static_assert(op::async_cancel == IORING_OP_ASYNC_CANCEL && op::openat == IORING_OP_OPENAT);
static_assert(op::close == IORING_OP_CLOSE && op::statx == IORING_OP_STATX);
static_assert(op::read == IORING_OP_READ && op::write == IORING_OP_WRITE);
static_assert(op::renameat == IORING_OP_RENAMEAT && op::unlinkat == IORING_OP_UNLINKAT);
static_assert(op::mkdirat == IORING_OP_MKDIRAT && op::symlinkat == IORING_OP_SYMLINKAT);
static_assert(op::linkat == IORING_OP_LINKAT);
// These are flag bits, not operation codes. A wrong value would still compile and then test or set
// some other bit at run time, so they are pinned here as well.
static_assert(kCqEventfdDisabled == IORING_CQ_EVENTFD_DISABLED && kSqCqOverflow == IORING_SQ_CQ_OVERFLOW);
static_assert(kSqeAsync == IOSQE_ASYNC && kSqeIoLink == IOSQE_IO_LINK && kSqeIoDrain == IOSQE_IO_DRAIN);

// Lifts the forced setup error however the test ends.
struct ForcedSetupError {
    // The error is set through a free function and not on one ring, so without the reset in the
    // destructor it would still apply to setups made after this scope.
    explicit ForcedSetupError(int error) { set_forced_setup_error(error); }
    ~ForcedSetupError() { set_forced_setup_error(0); }
};

// The directory iterator holds a descriptor of its own while it walks, and that one is counted
// too. Every call includes it, so two results can be compared with each other, but a single result
// is not an exact count.
size_t open_descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(IoUringProbe, FindsEveryOperationTheBackendsUse) {
    const RingSupport support = probe_ring_support();
    // Only EPERM and ENOSYS count as a machine without rings and skip the test. Any other error
    // falls through to the assertion below and fails, with the reason printed.
    if (!support.available && (support.error == EPERM || support.error == ENOSYS)) {
        GTEST_SKIP() << support.reason;
    }
    ASSERT_TRUE(support.available) << support.reason;
    EXPECT_TRUE(support.reason.empty());
    EXPECT_NE(support.features & kFeatSingleMmap, 0U);
    for (uint8_t code : {op::read, op::write, op::openat, op::close, op::statx, op::fsync}) {
        EXPECT_TRUE(support.supports(code)) << "operation " << int{code};
    }
    // Reported, not required: absent before 5.11 to 5.15.
    for (uint8_t code : {op::renameat, op::unlinkat, op::mkdirat, op::symlinkat, op::linkat, op::async_cancel}) {
        std::printf("  operation %d: %s\n", int{code}, support.supports(code) ? "yes" : "no");
    }
}

// Both ways in, the probe and Ring::create, must report the same error number and the same text
// while the failure is forced. For EPERM that text is "io_uring_setup failed: " followed by what
// strerror gives for EPERM.
TEST(IoUringProbe, ForcedSetupFailureMakesRingsUnavailableWithTheReason) {
    for (int error : {EPERM, ENOSYS, EINVAL, ENOMEM}) {
        SCOPED_TRACE(std::strerror(error));
        const ForcedSetupError forced(error);
        const std::string reason = std::string("io_uring_setup failed: ") + std::strerror(error);

        const RingSupport support = probe_ring_support();
        EXPECT_FALSE(support.available);
        EXPECT_EQ(support.error, error);
        EXPECT_EQ(support.reason, reason);

        RecordingSink sink;
        const RingSetup setup = Ring::create({}, sink);
        EXPECT_FALSE(setup.ring);
        EXPECT_EQ(setup.error, error);
        EXPECT_EQ(setup.reason, reason);
    }
    // The guard is local to the loop body, so the last one has been destroyed by now and must have
    // put the setting back to 0.
    EXPECT_EQ(forced_setup_error(), 0);
}

TEST(IoUringProbe, AMissingRequiredOperationIsNamed) {
    const std::vector<std::pair<uint8_t, const char*>> required = {
        {op::read, "READ"},   {op::write, "WRITE"}, {op::openat, "OPENAT"},
        {op::close, "CLOSE"}, {op::statx, "STATX"}, {op::fsync, "FSYNC"},
    };
    std::bitset<256> all;
    for (const auto& [code, name] : required) all.set(code);
    // The baseline holds the six required codes and nothing else, so this also shows that
    // operations such as renameat or async_cancel are not needed for rings to count as available.
    EXPECT_TRUE(judge_operations(all, 0).available);
    for (const auto& [code, name] : required) {
        // Each round clears one bit in a fresh copy, so exactly one operation is missing and the
        // reason can name only that one. Without op::statx it reads "io_uring lacks the STATX
        // operation".
        std::bitset<256> missing = all;
        missing.reset(code);
        const RingSupport support = judge_operations(missing, 0);
        EXPECT_FALSE(support.available) << name;
        EXPECT_EQ(support.reason, std::string("io_uring lacks the ") + name + " operation");
    }
}

TEST(IoUringRing, SetsUpAndTearsDownEveryConfigurationWithoutLeaks) {
    QUORVEX_REQUIRE_RINGS();
    // Taken before the first ring exists and compared after the last one is gone, so one
    // descriptor left open by any depth or configuration makes the final counts differ.
    const size_t descriptors_before = open_descriptors();
    for (unsigned depth : {1U, 5U, 256U, 4096U}) {
        SCOPED_TRACE(::testing::Message() << "queue depth " << depth);
        for_each_config(depth, [&](Ring& ring, RecordingSink& sink) {
            // The queue size is a power of two no smaller than the depth asked for, and the
            // completion queue is twice that. A depth of 5 therefore gives at least 8 submission
            // entries, and 16 completion entries go with 8.
            EXPECT_GE(ring.sq_entries(), depth);
            EXPECT_EQ(ring.sq_entries() & (ring.sq_entries() - 1), 0U);
            EXPECT_EQ(ring.cq_entries(), 2 * ring.sq_entries());
            io_uring_sqe* entry = ring.next_entry();
            ASSERT_NE(entry, nullptr);
            prep_nop(*entry, 0xfeedfacecafebeefULL);  // all 64 bits come back
            EXPECT_EQ(ring.queued(), 1U);
            ASSERT_TRUE(reap_until(ring, sink, 1));
            EXPECT_EQ(ring.queued(), 0U);
            EXPECT_EQ(sink.only(0xfeedfacecafebeefULL).result, 0);
        });
    }
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

// Many more reads than entries, queued without a submit in between: the
// ring submits whenever it fills, and every read lands once, in its place.
TEST(IoUringRing, AFullSubmissionQueueIsSubmittedNotRefused) {
    QUORVEX_REQUIRE_RINGS();
    constexpr size_t kPiece = 512;
    constexpr size_t kReads = 200;
    // The pattern is cut into 200 pieces of 512 bytes. Read i starts at i * 512, so read 3 covers
    // bytes 1536 to 2047, and its token is i, which ties each completion to its buffer.
    const std::string content = dispatch::testing::pattern(kPiece * kReads);
    const dispatch::testing::TempFile file(content);
    for_each_config(4, [&](Ring& ring, RecordingSink& sink) {
        // All buffers are allocated before the first read is queued and the vector is not resized
        // afterwards. The kernel writes through these pointers until the reads complete, so they
        // must not move.
        std::vector<std::string> pieces(kReads, std::string(kPiece, '\0'));
        for (size_t i = 0; i < kReads; ++i) {
            io_uring_sqe* entry = ring.next_entry();
            ASSERT_NE(entry, nullptr) << std::strerror(ring.last_error());
            prep_read(*entry, file.fd(), pieces[i].data(), kPiece, static_cast<int64_t>(i * kPiece), i);
        }
        ASSERT_TRUE(reap_until(ring, sink, kReads));
        EXPECT_EQ(sink.completions.size(), kReads);
        for (size_t i = 0; i < kReads; ++i) {
            EXPECT_EQ(sink.only(i).result, static_cast<int32_t>(kPiece));
            EXPECT_TRUE(pieces[i] == content.substr(i * kPiece, kPiece)) << "read " << i;
        }
    });
}

// Older kernels (IORING_FEAT_NODROP before 5.19) refuse a submit with
// -EBUSY while completions are backed up; this one stands in for them,
// answering -EBUSY whenever the completion queue is full.
Ring* g_backed_up_ring = nullptr;
// Counts the refusals, so that the test can tell a run that met -EBUSY from one that never filled
// the completion queue.
unsigned g_busy_answers = 0;

// A plain function cannot capture anything, so it finds its ring through the global above. Only
// calls that submit something are refused; calls with nothing to submit still reach the kernel.
// The error comes back as a negative return value, not through errno.
int refuse_while_backed_up(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
    if (to_submit > 0 && g_backed_up_ring->ready() >= g_backed_up_ring->cq_entries()) {
        ++g_busy_answers;
        return -EBUSY;
    }
    return enter_system_call(ring_fd, to_submit, min_complete, flags);
}

// Installs a replacement for the enter call for one scope. The destructor sets null, the same
// value the run against the kernel's own behaviour passes in.
struct EnterReplacement {
    explicit EnterReplacement(EnterFunction function) { set_enter_function(function); }
    ~EnterReplacement() { set_enter_function(nullptr); }
};

// Submits ten times the completion queue's size without reaping in
// between: the kernel holds back what does not fit (IORING_FEAT_NODROP) or
// refuses more (-EBUSY), submit reaps when refused, and nothing is lost or
// doubled.
TEST(IoUringRing, ACompletionQueueOverflowLosesNothing) {
    QUORVEX_REQUIRE_RINGS();
    for (const bool kernel_refuses : {false, true}) {
        SCOPED_TRACE(kernel_refuses ? "kernel answers -EBUSY" : "kernel holds the backlog");
        for_each_config(4, [&](Ring& ring, RecordingSink& sink) {
            // Without this feature the kernel may drop completions that do not fit, and the counts
            // checked below could not be relied on.
            ASSERT_NE(ring.features() & kFeatNoDrop, 0U);
            if (kernel_refuses && ring.sqpoll()) return;  // the polling thread never enters
            g_backed_up_ring = &ring;
            g_busy_answers = 0;
            // Destroyed when this lambda returns, while the ring is still alive, so the
            // replacement is not called later with g_backed_up_ring pointing at a ring that is
            // gone.
            const EnterReplacement enter(kernel_refuses ? refuse_while_backed_up : nullptr);
            // With 4 submission entries and 8 completion entries this makes 80 no-ops, sent in 20
            // batches of 4. Two unreaped batches already fill the completion queue.
            const size_t total = 10 * ring.cq_entries();
            for (size_t token = 0; token < total; ++token) {
                io_uring_sqe* entry = ring.next_entry();
                ASSERT_NE(entry, nullptr) << std::strerror(ring.last_error());
                prep_nop(*entry, token);
                if (ring.queued() == ring.sq_entries()) {
                    ASSERT_GE(ring.submit(), 0);
                }
            }
            ASSERT_TRUE(reap_until(ring, sink, total));
            EXPECT_EQ(sink.completions.size(), total);
            for (size_t token = 0; token < total; ++token) EXPECT_EQ(sink.only(token).result, 0);
            EXPECT_EQ(ring.dropped(), 0U);
            EXPECT_EQ(ring.ready(), 0U);
            // Without this check the refusing run could pass without a single refusal, and the
            // reaping inside submit would go untested.
            if (kernel_refuses) {
                EXPECT_GT(g_busy_answers, 0U);
            }
        });
    }
}

// How a request completes, for the eventfd cases.
enum class Completes {
    inline_in_submit,  // a no-op: posted inside the submit call
    by_worker,         // a read forced to a kernel worker (IOSQE_ASYNC)
    after_eviction,    // a read of evicted pages: posted as task work
};

// Returns void because the ASSERT macros need it, and a failed one leaves only this function. The
// buffer belongs to the caller and must stay in place until the read completes.
void queue_request(Ring& ring, Completes how, int fd, std::string& buffer) {
    io_uring_sqe* entry = ring.next_entry();
    ASSERT_NE(entry, nullptr);
    if (how == Completes::inline_in_submit) return prep_nop(*entry, 1);
    if (how == Completes::after_eviction) {
        // The order matters: POSIX_FADV_DONTNEED does not drop dirty pages, so the data is written
        // out first. Pages left in the cache could let the read complete inline. The length 0
        // covers the file to its end.
        ASSERT_EQ(::fdatasync(fd), 0);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    prep_read(*entry, fd, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 1);
    if (how == Completes::by_worker) add_flag(*entry, EntryFlag::async);
}

// Reading the eventfd sets its counter back to zero, so a true result consumes the signal and a
// second call needs a new one. A timeout of 0 checks the present state without waiting.
bool eventfd_signalled(int eventfd, int timeout_ms) {
    pollfd ready{eventfd, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) != 1) return false;
    eventfd_t count = 0;
    return ::eventfd_read(eventfd, &count) == 0 && count > 0;
}

// The loop's protocol: mute, submit, unmute, reap what completed inline;
// anything still in flight must then signal the eventfd when it completes.
// Without muting, an inline completion signals too.
TEST(IoUringEventfd, SignalsEveryLateCompletionAndNoneMutedInline) {
    QUORVEX_REQUIRE_RINGS();
    const std::string content = dispatch::testing::pattern(256 * 1024);
    const dispatch::testing::TempFile file(content);
    struct Case {
        Completes how;
        bool muted;
    };
    const std::vector<Case> cases = {
        {Completes::inline_in_submit, true},  {Completes::inline_in_submit, false},
        {Completes::by_worker, true},         {Completes::by_worker, false},
        {Completes::after_eviction, true},    {Completes::after_eviction, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(c.how) << ", muted " << c.muted);
        RecordingSink sink;
        RingSetup setup = Ring::create({.queue_depth = 8}, sink);
        ASSERT_TRUE(setup.ring) << setup.reason;
        Ring& ring = *setup.ring;
        if (c.muted && !ring.can_mute_eventfd()) continue;  // kernel before 5.8
        const sys::UniqueFd eventfd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // Registered before anything is queued, so no completion of this case can come before the
        // eventfd is attached.
        ASSERT_EQ(ring.register_eventfd(eventfd.get()), 0);
        std::string buffer(content.size(), '\0');
        queue_request(ring, c.how, file.fd(), buffer);
        if (c.muted) {
            // The mute covers the submit alone. It ends with this block, before the reap, so a
            // request still in flight can signal when it completes.
            const EventfdMute mute(ring);
            ASSERT_EQ(ring.submit(), 1);
        } else {
            ASSERT_EQ(ring.submit(), 1);
        }
        // A worker or task work may also finish before this reap. Those cases then skip the
        // eventfd check, because whether a signal was raised depends on timing.
        const bool reaped_inline = ring.reap() == 1;
        if (c.how == Completes::inline_in_submit) {
            EXPECT_TRUE(reaped_inline);
            // Nothing is left to wait for, so the timeout is 0: the signal is either there
            // already, when unmuted, or must be absent, when muted.
            EXPECT_EQ(eventfd_signalled(eventfd.get(), 0), !c.muted);
        } else if (!reaped_inline) {
            EXPECT_TRUE(eventfd_signalled(eventfd.get(), static_cast<int>(kPatience.count() * 1000)));
            EXPECT_EQ(ring.reap(), 1U);
        }
        ASSERT_EQ(sink.completions.size(), 1U);
        EXPECT_GE(sink.only(1).result, 0);
        if (c.how != Completes::inline_in_submit) { EXPECT_TRUE(buffer == content); }
        EXPECT_EQ(ring.unregister_eventfd(), 0);
    }
}

}  // namespace
}  // namespace quorvex::uring

#endif  // QUORVEX_HAVE_IO_URING
