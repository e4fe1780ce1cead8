// A loop's ring at the completion queue's capacity: what does not fit is
// parked, and everything completes, the parked operations in call order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backend/ring_loop.h"
#include "backend/ring_transfers.h"
#include "config/backend_choice.h"
#include "config/config.h"
#include "fake_loop_port.h"
#include "platform/io_uring/entry_prep.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex {
namespace {

using testing_support::FakeLoopPort;
using testing_support::make_read;
using testing_support::Recorder;

// An operation that notes when it gets its entry (a NOP) and when that finishes.
class OrderedProbe final : public RingOperation {
public:
    OrderedProbe(int index, std::vector<int>& issued, std::vector<int>& finished) noexcept
        : index_(index), issued_(issued), finished_(finished) {}

    void start(RingLoop& ring) noexcept {
        auto [entry, parked] = ring.next_entry_for(*this);
        if (parked) return;
        ASSERT_NE(entry, nullptr);
        issued_.push_back(index_);
        uring::prep_nop(*entry, RingLoop::token_of(*this));
        ring.submit();
    }
    void retry(RingLoop& ring) noexcept override { start(ring); }
    void finish(RingLoop&, int32_t result, bool) noexcept override {
        EXPECT_EQ(result, 0) << "probe " << index_;
        finished_.push_back(index_);
    }

private:
    const int index_;
    std::vector<int>& issued_;
    std::vector<int>& finished_;
};

TEST(RingParking, EverythingCompletesAndParkedOperationsGoInCallOrder) {
    if (!io_uring_available()) GTEST_SKIP() << "io_uring: " << io_uring_unavailable_reason();
    ConfigValues values = Config::instance().snapshot();
    values.io_uring_queue_depth = 4;  // a completion queue of a few entries
    Config::instance().update(values);
    auto port = FakeLoopPort::create();
    std::shared_ptr<RingLoop> ring = RingLoop::for_port(port);
    ASSERT_TRUE(ring && ring->usable_here());

    // Reads of an empty pipe fill the ring: none finishes before data comes.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto core = std::make_shared<FileCore>(ends[0], false, fs::kMayWait);
    Recorder recorder;
    constexpr int kReads = 64;
    for (int i = 0; i < kReads; ++i) {
        core->begin_operation();
        start_ring_read(*ring, make_read(port, core, recorder, i, 1), 0, 1);
    }
    EXPECT_EQ(recorder.count(), 0U);
    EXPECT_LT(ring->in_flight(), static_cast<uint64_t>(kReads)) << "nothing was parked";
    // Behind the parked reads: probes, parked too, to show the order they get room in.
    constexpr int kProbes = 16;
    std::vector<int> issued, finished;
    std::vector<std::unique_ptr<OrderedProbe>> probes;
    for (int i = 0; i < kProbes; ++i) {
        probes.push_back(std::make_unique<OrderedProbe>(i, issued, finished));
        probes.back()->start(*ring);
    }
    EXPECT_TRUE(issued.empty()) << "a probe overtook the parked reads";

    std::string written;
    for (int i = 0; i < kReads; ++i) written.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(::write(ends[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
    ASSERT_TRUE(port->run_until([&] {
        return recorder.count() == static_cast<size_t>(kReads) && finished.size() == static_cast<size_t>(kProbes);
    })) << recorder.count() << " reads and " << finished.size() << " probes finished";

    std::vector<int> in_order(kProbes);
    for (int i = 0; i < kProbes; ++i) in_order[static_cast<size_t>(i)] = i;
    EXPECT_EQ(issued, in_order);
    std::string read;
    for (const auto& settled : recorder.settled()) {
        EXPECT_EQ(settled.result, 1) << "read " << settled.tag;
        EXPECT_TRUE(settled.on_loop_thread) << "read " << settled.tag;
        read += settled.data;
    }
    std::sort(read.begin(), read.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(read, written) << "the reads did not bring exactly what was written";
    EXPECT_EQ(core->pending.load(), 0);
    port->close();
    EXPECT_EQ(port->rings_kept(), 0U);
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace quorvex

#endif  // QUORVEX_HAVE_IO_URING
