// The schedules themselves: the order in which threads of a cluster run, under the deterministic
// schedule and under seeds. Seeded outputs and fault reports are reproduced from a seed, so a
// change to the executor must keep every pick; a kernel logs which thread runs after every
// scheduling point (collectives, barriers, exits, cross-block wakes), and the log's fingerprint is
// pinned per schedule.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/core.h"
#include "velko_mla/arch.h"

namespace {

constexpr int kThreads = 160;  // five warps, the last one split by an early exit
constexpr int kLogPerCluster = 1 << 16;

struct TraceParams {
    uint32_t* log;    // per cluster: kLogPerCluster entries
    uint32_t* count;  // per cluster
};

// The executor runs a cluster's blocks on one OS thread, so a cluster's log needs no atomics.
void note(const TraceParams& p, uint32_t event) {
    const sim::BlockInfo& b = sim::this_block();
    const uint32_t cl = b.cluster_idx.x;
    uint32_t& n = p.count[cl];
    if (n < uint32_t(kLogPerCluster))
        p.log[size_t(cl) * kLogPerCluster + n] = event << 16 | b.cluster_rank << 12 | uint32_t(sim::thread_id());
    ++n;
}

void trace_kernel(TraceParams p) {
    const int tid = sim::thread_id(), warp = tid / 32, lane = tid % 32;
    note(p, 1);
    if (warp == 4 && lane >= 16) return;  // exits before any collective
    uint64_t v = uint64_t(tid) * 2654435761u;
    for (int i = 0; i < 3; ++i) {
        v += sim::shfl_sync(sim::ShflMode::bfly, warp == 4 ? 0xffffu : 0xffffffffu, v, 1 << i, 32);
        note(p, 2);
    }
    if (warp < 4) {
        sim::syncwarp(0xffffffffu);
        note(p, 3);
        // Warps 0-1 and 2-3 meet at named barriers, one side arriving only.
        if (warp % 2 == 0) sim::bar_sync(1 + warp / 2, 64);
        else sim::bar_arrive(1 + warp / 2, 64);
        note(p, 4);
        struct Slot { int v; } slot{tid};
        sim::rendezvous("trace.group", 0, 128, slot, [](Slot* const* s, int n) {
            for (int i = 0; i < n; ++i) s[i]->v += n;
        });
        note(p, 5);
    }
    sim::yield();
    note(p, 6);
    sim::bar_sync(0, kThreads - 16);  // the live threads
    note(p, 7);
}

uint64_t fingerprint(const std::vector<uint32_t>& log, const std::vector<uint32_t>& count) {
    uint64_t h = 1469598103934665603ull;
    for (size_t c = 0; c < count.size(); ++c)
        for (uint32_t i = 0; i < count[c] && i < uint32_t(kLogPerCluster); ++i) {
            h ^= log[c * kLogPerCluster + i];
            h *= 1099511628211ull;
        }
    return h;
}

struct Case {
    uint64_t seed;  // 0: deterministic
    const char* schedule;
    uint64_t fingerprint;
};

TEST(SimSchedule, PickSequencesArePinned) {
    const Case cases[] = {
        {0, "", 0x8d3f8c93cc4276e3ull},         {1, "", 0x17fea0b7cde7b9adull},
        {5, "", 0x8989529e0b09577bull},         {1234567, "", 0x3c7a70b96edd3d31ull},
        {0, "ahead:1", 0x62d247df06536523ull},  {3, "behind:wg0", 0x930491c3abf2b4abull},
    };
    constexpr unsigned kClusters = 3;
    for (const Case& c : cases) {
        if (c.seed) sim::set_seed(c.seed);
        else sim::clear_seed();
        sim::set_schedule(c.schedule);
        std::vector<uint32_t> log(size_t(kClusters) * kLogPerCluster), count(kClusters);
        TraceParams p{log.data(), count.data()};
        velko::arch::launch_cluster<&trace_kernel>(dim3(2 * kClusters), dim3(kThreads), dim3(2), 0, nullptr, p);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        for (uint32_t n : count) ASSERT_EQ(n, 2528u) << "events of a cluster";
        EXPECT_EQ(fingerprint(log, count), c.fingerprint) << "seed " << c.seed << " schedule '" << c.schedule << "'";
    }
    // Back to the environment's schedule for the tests that follow.
    const char* seed = std::getenv("VELKO_SIM_SEED");
    if (seed && *seed) sim::set_seed(std::strtoull(seed, nullptr, 0));
    else sim::clear_seed();
    sim::set_schedule(std::getenv("VELKO_SIM_SCHEDULE"));
}

}  // namespace
