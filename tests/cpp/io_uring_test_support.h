// Shared helpers for the ring tests: a recording completion sink, a bounded
// wait for completions, and the ring configurations every test loops over.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_uring/probe.h"
#include "platform/io_uring/ring.h"

#if QUORVEX_HAVE_IO_URING

namespace quorvex::uring::testing {

// Generous bound for every wait: a healthy run never comes near it, a hung
// one fails instead of stalling the suite.
inline constexpr std::chrono::seconds kPatience{30};

class RecordingSink final : public CompletionSink {
public:
    void complete(const Completion& completion) override { completions.push_back(completion); }

    // The one completion carrying `token`; fails the test on none or several.
    Completion only(uint64_t token) const {
        std::optional<Completion> found;
        for (const Completion& c : completions) {
            if (c.user_data != token) continue;
            EXPECT_FALSE(found) << "token " << token << " completed twice";
            found = c;
        }
        EXPECT_TRUE(found) << "token " << token << " never completed";
        return found.value_or(Completion{token, -9999, 0});
    }

    std::vector<Completion> completions;
};

// Submits what is queued, then reaps until `sink` holds `count` completions
// or kPatience passes (waiting in poll on the ring descriptor, which reads
// ready while completions wait). Returns whether the count was reached.
inline bool reap_until(Ring& ring, const RecordingSink& sink, size_t count) {
    if (ring.submit() < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        ring.reap();
        if (sink.completions.size() >= count) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{ring.fd(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(left.count()));
    }
}

// Real setup, but reporting that the kernel cannot map both queues at once:
// drives the older two-mapping layout on a kernel that has both.
inline int setup_without_single_mapping(unsigned entries, io_uring_params* params) {
    const long fd = ::syscall(__NR_io_uring_setup, entries, params);
    if (fd < 0) return -errno;
    params->features &= ~kFeatSingleMmap;
    return static_cast<int>(fd);
}

struct RingConfig {
    const char* name;
    bool sqpoll;
    SetupFunction setup;  // nullptr: the system call
};

inline const std::vector<RingConfig>& ring_configs() {
    static const std::vector<RingConfig> configs = {
        {"single mapping", false, nullptr},
        {"two mappings", false, setup_without_single_mapping},
        {"sqpoll", true, nullptr},
    };
    return configs;
}

// Runs `body` on a fresh ring of `depth` entries in every configuration.
// A configuration the machine refuses (SQPOLL without privileges) is
// reported and passed over; any other setup failure fails the test.
inline void for_each_config(unsigned depth, const std::function<void(Ring&, RecordingSink&)>& body) {
    for (const RingConfig& config : ring_configs()) {
        SCOPED_TRACE(std::string("ring config: ") + config.name);
        RecordingSink sink;
        set_setup_function(config.setup);
        RingSetup setup = Ring::create(RingOptions{.queue_depth = depth, .sqpoll = config.sqpoll}, sink);
        set_setup_function(nullptr);
        if (!setup.ring && config.sqpoll && setup.error == EPERM) {
            std::printf("  [ skipped ] %s: %s\n", config.name, setup.reason.c_str());
            continue;
        }
        ASSERT_TRUE(setup.ring) << setup.reason;
        body(*setup.ring, sink);
    }
}

// Skips the calling test where the kernel refuses rings outright.
#define QUORVEX_REQUIRE_RINGS()                                                                  \
    do {                                                                                         \
        const ::quorvex::uring::RingSupport support_ = ::quorvex::uring::probe_ring_support();  \
        if (!support_.available) GTEST_SKIP() << support_.reason;                               \
    } while (false)

}  // namespace quorvex::uring::testing

#endif  // QUORVEX_HAVE_IO_URING
