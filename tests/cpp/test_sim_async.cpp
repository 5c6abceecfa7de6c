// mbarriers, clusters, setmaxnreg, elect.sync and spin polls on the simulated device, through the
// test kernels of tests/kernels/sm90_async_kernels.cu: a warp-specialised producer/consumer ring,
// blocks of a cluster exchanging data through distributed shared memory, spin loops, each against
// exact expected values; the cluster shapes the device refuses; and a table of injected misuses
// the simulator must report, naming block, thread and instruction.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core.h"
#include "tests/cpp/seeded.h"
#include "sim/sm90_async.h"
#include "tests/kernels/sm90_async_kernels.h"

namespace {

using namespace velko_test;

// ---- ring ---------------------------------------------------------------------------------------

class Ring : public Seeded {};

// Every round's words arrive in the consumers intact, for ring depths that wrap the phases many
// times and the single-stage ring whose barriers flip every round.
TEST_P(Ring, HandsOverEveryRoundThroughFullAndEmptyBarriers) {
    for (int stages : {1, 2, 3}) {
        SCOPED_TRACE("stages " + std::to_string(stages));
        constexpr int kRounds = 9;
        std::vector<uint32_t> out(kRounds * 256, 0xffffffffu), regs(384, 0);
        run_ring(stages, RingParams{out.data(), regs.data(), kRounds, AsyncFault::none});
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        for (int r = 0; r < kRounds; ++r)
            for (int c = 0; c < 256; ++c)
                ASSERT_EQ(out[size_t(r) * 256 + c], ring_value(r, ring_source(c))) << "round " << r << " consumer " << c;
        // 384 threads start at 168 registers (64512 of the 65536); 128 x (40 + 232 + 232) = 64512.
        for (int t = 0; t < 384; ++t) ASSERT_EQ(regs[size_t(t)], t < 128 ? 40u : 232u) << "thread " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, Ring, ::testing::Values(-1, 1, 2, 3, 4), seed_name);

TEST(Registers, EntryCountFillsTheRegisterFileForOneBlock) {
    EXPECT_EQ(sim::registers_at_entry(384), 168u);
    EXPECT_EQ(sim::registers_at_entry(256), 248u);  // 256 would exceed the 255 a thread can hold
    EXPECT_EQ(sim::registers_at_entry(512), 128u);
    EXPECT_EQ(sim::registers_at_entry(300), 168u);  // warpgroups are allocated whole
}

// ---- cluster exchange -----------------------------------------------------------------------------

struct ExchangeCase {
    const char* name;
    dim3 grid, cluster;
    bool non_portable;
};
const ExchangeCase kExchangeCases[] = {
    {"pairs", dim3(4), dim3(2), false},
    {"quads_2x2", dim3(4, 2), dim3(2, 2), false},
    {"eight_in_z", dim3(2, 1, 8), dim3(1, 1, 8), false},
    {"sixteen_non_portable", dim3(16), dim3(16), true},
};

class Exchange : public Seeded {};

TEST_P(Exchange, PeersReadAndWriteEachOthersWindows) {
    for (const ExchangeCase& c : kExchangeCases) {
        SCOPED_TRACE(c.name);
        if (c.non_portable) ASSERT_EQ(allow_non_portable_exchange(), cudaSuccess);
        const uint32_t blocks = c.grid.x * c.grid.y * c.grid.z;
        const uint32_t n = c.cluster.x * c.cluster.y * c.cluster.z;
        std::vector<uint32_t> read(blocks * 128, 0), recv(blocks * 16 * 128, 0), info(blocks * 10, 0);
        run_exchange(c.grid, c.cluster, ExchangeParams{read.data(), recv.data(), info.data(), AsyncFault::none});
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        // Rank order x fastest: block (bx,by,bz) has rank lx + cx (ly + cy lz) in its cluster.
        auto block_of = [&](uint32_t cid_linear, uint32_t rank) {
            const dim3 nc(c.grid.x / c.cluster.x, c.grid.y / c.cluster.y, c.grid.z / c.cluster.z);
            const uint32_t qx = cid_linear % nc.x, qy = cid_linear / nc.x % nc.y, qz = cid_linear / (nc.x * nc.y);
            const uint32_t lx = rank % c.cluster.x, ly = rank / c.cluster.x % c.cluster.y,
                           lz = rank / (c.cluster.x * c.cluster.y);
            const uint32_t bx = qx * c.cluster.x + lx, by = qy * c.cluster.y + ly, bz = qz * c.cluster.z + lz;
            return bx + c.grid.x * (by + c.grid.y * bz);
        };
        for (uint32_t q = 0; q < blocks / n; ++q)
            for (uint32_t rank = 0; rank < n; ++rank) {
                const uint32_t b = block_of(q, rank);
                const uint32_t* in = &info[b * 10];
                ASSERT_EQ(in[0], rank) << "block " << b;
                ASSERT_EQ(in[1], n);
                EXPECT_EQ(in[2] + c.cluster.x * (in[3] + c.cluster.y * in[4]), rank);
                EXPECT_EQ(dim3(in[5], in[6], in[7]).x, c.cluster.x);
                EXPECT_EQ(in[6], c.cluster.y);
                EXPECT_EQ(in[7], c.cluster.z);
                const uint32_t nb = block_of(q, (rank + 1) % n);
                for (int t = 0; t < 128; ++t) {
                    ASSERT_EQ(read[b * 128 + t], exchange_value(nb, t, 0)) << "block " << b << " thread " << t;
                    for (uint32_t p = 0; p < n; ++p)
                        if (p != rank)
                            ASSERT_EQ(recv[(b * 16 + p) * 128 + t], exchange_value(block_of(q, p), t, 1))
                                << "block " << b << " from rank " << p << " thread " << t;
                }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, Exchange, ::testing::Values(-1, 1, 2, 3), seed_name);

// Static shared memory is the block's own: not shared with the other blocks of its cluster (one
// host thread runs them all), and not left over from a block that ran before on that thread.
TEST(StaticShared, IsPerBlockAndPoisonedAtBlockStart) {
    constexpr uint32_t kBlocks = 64;  // more clusters than host threads: threads run several in turn
    for (const dim3 cluster : {dim3(1), dim3(2), dim3(4)}) {
        SCOPED_TRACE(cluster.x);
        std::vector<uint32_t> out(2 * kBlocks, 0);
        run_static_shared(dim3(kBlocks), cluster, out.data());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        for (uint32_t b = 0; b < kBlocks; ++b) {
            EXPECT_EQ(out[2 * b], 0xffffffffu) << "block " << b << " read a value it never wrote";
            EXPECT_EQ(out[2 * b + 1], b + 1) << "block " << b << " read another block's word";
        }
    }
}

// What a 132-SM H100 refuses: more than 8 blocks without the opt-in, more than 16 with it, a grid
// that is not a whole number of clusters.
TEST(ClusterShapes, RefusedAsTheDeviceRefusesThem) {
    sim::clear_seed();
    struct Shape {
        dim3 grid, cluster;
        bool non_portable;
        cudaError_t want;
    };
    const Shape shapes[] = {
        {dim3(9), dim3(9), false, cudaErrorInvalidClusterSize},
        {dim3(4, 4), dim3(4, 4), false, cudaErrorInvalidClusterSize},
        {dim3(17), dim3(17), true, cudaErrorInvalidClusterSize},
        {dim3(6), dim3(4), false, cudaErrorInvalidClusterSize},
        {dim3(4, 3), dim3(2, 2), false, cudaErrorInvalidClusterSize},
        {dim3(4), dim3(0), false, cudaErrorInvalidClusterSize},
        {dim3(12), dim3(12), true, cudaSuccess},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.cluster.x) + "x" + std::to_string(s.cluster.y) + " in " + std::to_string(s.grid.x) +
                     "x" + std::to_string(s.grid.y));
        const uint32_t blocks = s.grid.x * s.grid.y * s.grid.z;
        std::vector<uint32_t> read(blocks * 128), recv(blocks * 16 * 128), info(blocks * 10);
        // The opt-in is a property of the kernel: set it only for the shapes that use it.
        if (s.non_portable) ASSERT_EQ(allow_non_portable_exchange(), cudaSuccess);
        run_exchange(s.grid, s.cluster, ExchangeParams{read.data(), recv.data(), info.data(), AsyncFault::none});
        EXPECT_EQ(cudaGetLastError(), s.want) << sim::last_fault();
    }
}

// ---- spin polls -------------------------------------------------------------------------------------

class Spin : public Seeded {};

TEST_P(Spin, PollersSeeTheFlagAndTheDataBehindIt) {
    for (bool mbar : {false, true}) {
        SCOPED_TRACE(mbar ? "mbarrier.test_wait" : "ld.volatile");
        std::vector<uint32_t> out(32, 0);
        run_spin(SpinParams{out.data(), mbar, AsyncFault::none});
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        for (int l = 0; l < 32; ++l) ASSERT_EQ(out[size_t(l)], spin_value(l)) << "lane " << l;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, Spin, ::testing::Values(-1, 1, 2), seed_name);

// ---- injected faults ------------------------------------------------------------------------------

cudaError_t ring_fault(AsyncFault f) {
    std::vector<uint32_t> out(6 * 256);
    run_ring(2, RingParams{out.data(), nullptr, 6, f});
    return cudaGetLastError();
}
cudaError_t exchange_fault(AsyncFault f, dim3 grid = dim3(4), dim3 cluster = dim3(2)) {
    const uint32_t blocks = grid.x * grid.y * grid.z;
    std::vector<uint32_t> read(blocks * 128), recv(blocks * 16 * 128), info(blocks * 10);
    run_exchange(grid, cluster, ExchangeParams{read.data(), recv.data(), info.data(), f});
    return cudaGetLastError();
}
cudaError_t spin_fault(bool mbar, AsyncFault f = AsyncFault::flag_never_set) {
    std::vector<uint32_t> out(32);
    run_spin(SpinParams{out.data(), mbar, f});
    return cudaGetLastError();
}

struct FaultCase {
    const char* name;
    std::function<cudaError_t()> run;
    std::vector<const char*> expect;  // parts of the fault report
};

const FaultCase kFaults[] = {
    {"missing_arrive", [] { return ring_fault(AsyncFault::missing_arrive); },
     {"deadlock: every live thread is blocked", "threads 0-127 at mbarrier.try_wait.parity on the barrier at shared offset 0x40",
      "1 of 256 arrivals pending"}},
    {"tx_overflow", [] { return ring_fault(AsyncFault::tx_overflow); },
     // Reported when the surplus shows: at the completion that overshoots a phase, or, once the
     // bytes of one phase spilled into the next, as the count left over at the end.
     {"transaction", "barrier at shared offset 0x"}},
    {"tx_left_over", [] { return ring_fault(AsyncFault::tx_left_over); },
     {"exit: the barrier at shared offset 0x80 has a transaction count of 16 left over at kernel end"}},
    {"tx_range", [] { return ring_fault(AsyncFault::tx_range); },
     {"thread 0 (warp 0 lane 0): mbarrier.expect_tx", "leaves the hardware range"}},
    {"use_before_init", [] { return ring_fault(AsyncFault::use_before_init); },
     {"thread 0 (warp 0 lane 0): mbarrier.arrive", "no initialised mbarrier at the barrier at shared offset 0x88"}},
    {"reinit_live", [] { return ring_fault(AsyncFault::reinit_live); },
     {"mbarrier.init", "initialised again while live"}},
    {"bad_count", [] { return ring_fault(AsyncFault::bad_count); }, {"mbarrier.init", "arrival count 0", "outside [1, 2^20-1]"}},
    {"misaligned", [] { return ring_fault(AsyncFault::misaligned); }, {"mbarrier.arrive", "shared offset 0x4 is not 8-byte aligned"}},
    {"missing_fence", [] { return ring_fault(AsyncFault::missing_fence); },
     {"before its initialising thread 0 executed fence.mbarrier_init"}},
    {"setmaxnreg_divergent", [] { return ring_fault(AsyncFault::setmaxnreg_divergent); },
     {"setmaxnreg.inc.sync.aligned.u32", "divergent group"}},
    {"setmaxnreg_dec_up", [] { return ring_fault(AsyncFault::setmaxnreg_dec_up); },
     {"setmaxnreg.dec.sync.aligned.u32 200", "limit is 168 registers: .dec cannot go up to 200"}},
    {"setmaxnreg_over_pool", [] { return ring_fault(AsyncFault::setmaxnreg_over_pool); },
     {"deadlock", "setmaxnreg.inc.sync.aligned.u32 232 (waiting for registers"}},
    {"elect_divergent", [] { return ring_fault(AsyncFault::elect_divergent); }, {"elect.sync"}},
    {"no_final_sync", [] { return exchange_fault(AsyncFault::no_final_sync); },
     {"exit: the block exits while cluster rank", "may access its shared memory",
      "thread 0's mbarrier.arrive.release.cluster.shared::cluster.b64"}},
    {"exited_peer_access", [] { return exchange_fault(AsyncFault::exited_peer_access); },
     {"mapa.u64: access to the shared memory of cluster rank 1", "which has exited"}},
    {"exited_peer_load", [] { return exchange_fault(AsyncFault::exited_peer_load); },
     {"ld.shared::cluster: 4 bytes at shared offset 0x", "of cluster rank 1 (block (", "), which has exited"}},
    {"exited_peer_store", [] { return exchange_fault(AsyncFault::exited_peer_store); },
     {"st.shared::cluster: 4 bytes at shared offset 0x", "of cluster rank 1 (block (", "), which has exited"}},
    {"skip_cluster_arrive", [] { return exchange_fault(AsyncFault::skip_cluster_arrive); }, {"barrier.cluster"}},
    {"bad_rank", [] { return exchange_fault(AsyncFault::bad_rank); }, {"mapa.u64: cluster rank 2 outside the cluster of 2 blocks"}},
    {"volatile_livelock", [] { return spin_fault(false); },
     {"livelock: every live thread only polls without progress", "threads 0-31 at polling ld.volatile"}},
    {"parity_two_behind", [] { return spin_fault(true, AsyncFault::parity_two_behind); },
     {"mbarrier.try_wait.parity.acquire.cta.shared::cta.b64: parity 1 names phase 1 of the barrier at shared offset 0x0",
      "phases 1 and 2 have completed: the hardware takes it for phase 3"}},
    {"test_wait_livelock", [] { return spin_fault(true); },
     {"livelock", "threads 0-31 at polling mbarrier.test_wait.parity 0 on the barrier at shared offset 0x0"}},
};

class AsyncFaults : public Seeded {};

TEST_P(AsyncFaults, AreReportedAsLaunchFailures) {
    for (const FaultCase& f : kFaults) {
        SCOPED_TRACE(f.name);
        sim::clear_last_fault();
        EXPECT_EQ(f.run(), cudaErrorLaunchFailure);
        const std::string report = sim::last_fault();
        EXPECT_NE(report.find("velko-sim: fault in block ("), std::string::npos) << report;
        for (const char* e : f.expect) EXPECT_NE(report.find(e), std::string::npos) << report;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reported once
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, AsyncFaults, ::testing::Values(-1, 1, 2, 3), seed_name);

}  // namespace
