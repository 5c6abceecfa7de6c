// The global memory model: natural alignment of every global access, the launch's declared
// buffers (bounds, read-only buffers, argument pointers), and weak ordering between blocks.
// Kernels are plain CUDA in tests/kernels/global_memory_kernels.cu.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/core.h"
#include "sim/global_memory.h"
#include "tests/kernels/global_memory_kernels.h"

using ::testing::HasSubstr;
using velko::GmemAccess;

namespace {

struct Launched {
    cudaError_t err;
    std::string fault;
    int out;
};

// One access at `offset` of a 256-byte, 256-aligned buffer; with `declare`, the launch may touch
// "data" (bytes [0, data_bytes)), a read-only "table" right after it and the result word "out".
Launched access(GmemAccess a, int64_t offset, bool declare, size_t data_bytes = 256) {
    alignas(256) static char mem[512];
    for (int i = 0; i < 512; ++i) mem[i] = char(i);
    int out = -1;
    sim::clear_last_fault();
    velko::GmemAccessParams p{mem, offset, a, &out};
    if (declare) {
        const sim::LaunchBuffers buffers{{"data", mem, data_bytes, nullptr, 16, true},
                                         {"table", mem + 256, 64, nullptr, 4, false},
                                         {"out", &out, sizeof out, nullptr, 4, true}};
        velko::launch_gmem_access(p);
    } else {
        velko::launch_gmem_access(p);
    }
    const cudaError_t e = cudaGetLastError();
    return {e, sim::last_fault(), out};
}

struct AccessCase {
    const char* name;
    GmemAccess access;
    int64_t offset;
    bool declare;
    size_t data_bytes;
    std::vector<std::string> report;  // empty: the access is legal
};

const AccessCase kAccessCases[] = {
    // Natural alignment, with or without declared buffers.
    {"ld.b32 at 2", GmemAccess::ld_b32, 2, false, 256, {"ld.global.b32", "4 bytes at", "not 4-byte aligned"}},
    {"ld.b64 at 4", GmemAccess::ld_b64, 4, false, 256, {"ld.global.b64", "not 8-byte aligned"}},
    {"ld.v4 at 8", GmemAccess::ld_v4, 8, true, 256, {"ld.global.v4.b32", "16 bytes at", "not 16-byte aligned"}},
    {"st.b32 at 1", GmemAccess::st_b32, 1, false, 256, {"st.global.b32", "not 4-byte aligned"}},
    {"st.b64 at 12", GmemAccess::st_b64, 12, false, 256, {"st.global.b64", "not 8-byte aligned"}},
    {"st.v4 at 4", GmemAccess::st_v4, 4, true, 256, {"st.global.v4.b32", "not 16-byte aligned"}},
    {"cp.async source at 8", GmemAccess::cp_async, 8, false, 256, {"cp.async.cg", "not 16-byte aligned"}},
    {"store atom at 8", GmemAccess::store_atom16, 8, false, 256, {"st.global.v4.b32", "not 16-byte aligned"}},
    {"atomic at 2", GmemAccess::atomic_add, 2, false, 256, {"atom.add.gpu.s32", "not 4-byte aligned"}},
    // Bounds against the declared buffers, naming the access and the nearest buffer.
    {"ld.v4 at the last line", GmemAccess::ld_v4, 240, true, 256, {}},
    {"ld.v4 across the end", GmemAccess::ld_v4, 240, true, 250, {"ld.global.v4.b32", "across the end of data"}},
    {"ld.b32 before the start", GmemAccess::ld_b32, -4, true, 256,
     {"ld.global.b32", "4 bytes at", "outside the launch's buffers", "4 bytes before the start of data ["}},
    {"ld.b32 past every buffer", GmemAccess::ld_b32, 336, true, 256, {"16 bytes past the end of table"}},
    {"cp.async past the end", GmemAccess::cp_async, 240, true, 224, {"cp.async.cg", "16 bytes past the end of data"}},
    {"store atom past the end", GmemAccess::store_atom16, 240, true, 240, {"st.global.v4.b32", "0 bytes past the end of data"}},
    {"st.b32 into a read-only buffer", GmemAccess::st_b32, 260, true, 256,
     {"st.global.b32", "write into table", "which this launch only reads"}},
    {"atomic into a read-only buffer", GmemAccess::atomic_add, 256, true, 256, {"atom.add.gpu.s32", "write into table"}},
    {"ld.b32 of a read-only buffer", GmemAccess::ld_b32, 300, true, 256, {}},
    {"undeclared: no bounds", GmemAccess::ld_v4, 272, false, 256, {}},
};

class GlobalAccess : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { sim::set_weak_memory(GetParam()); }
    void TearDown() override { sim::set_weak_memory(false); }
};

TEST_P(GlobalAccess, AlignmentAndBoundsFaultNamingTheAccess) {
    for (const AccessCase& c : kAccessCases) {
        SCOPED_TRACE(c.name);
        const Launched r = access(c.access, c.offset, c.declare, c.data_bytes);
        if (c.report.empty()) {
            ASSERT_EQ(r.err, cudaSuccess) << r.fault;
            int expect;  // what the load saw (a store and an atomic return their own values)
            std::memcpy(&expect, std::vector<char>{char(c.offset), char(c.offset + 1), char(c.offset + 2),
                                                   char(c.offset + 3)}.data(), 4);
            EXPECT_EQ(r.out, expect);
            continue;
        }
        EXPECT_EQ(r.err, cudaErrorLaunchFailure);
        EXPECT_THAT(r.fault, HasSubstr("velko-sim: fault in block (0,0,0) thread 0 (warp 0 lane 0): "));
        for (const std::string& part : c.report) EXPECT_THAT(r.fault, HasSubstr(part));
    }
}

INSTANTIATE_TEST_SUITE_P(Memory, GlobalAccess, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "weak" : "ordered"; });

TEST(GlobalLaunch, ArgumentPointersAreCheckedBeforeTheLaunchRuns) {
    alignas(256) static char mem[512];
    struct Case {
        const char* name;
        const void* argument;
        size_t align;
        cudaError_t err;
        const char* report;
    };
    const Case cases[] = {
        {"aligned, inside", mem + 16, 16, cudaSuccess, ""},
        {"misaligned", mem + 4, 16, cudaErrorMisalignedAddress, "argument data: 0x"},
        {"outside its buffer", mem + 256, 16, cudaErrorIllegalAddress, "lies outside data ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int out = -1;
        sim::clear_last_fault();
        velko::GmemAccessParams p{mem, 0, GmemAccess::ld_b32, &out};
        {
            const sim::LaunchBuffers buffers{{"data", mem, 256, c.argument, c.align, true},
                                             {"out", &out, sizeof out, nullptr, 4, true}};
            velko::launch_gmem_access(p);
        }
        const cudaError_t e = cudaGetLastError();
        EXPECT_EQ(e, c.err);
        EXPECT_EQ(out == -1, c.err != cudaSuccess) << "a refused launch runs nothing";
        if (c.err == cudaSuccess) continue;
        EXPECT_THAT(sim::last_fault(), HasSubstr("velko-sim: fault at the launch of velko::gmem_access_kernel: "));
        EXPECT_THAT(sim::last_fault(), HasSubstr(c.report));
        EXPECT_STREQ(cudaGetErrorString(cudaErrorMisalignedAddress), "misaligned address");
    }
    // Outside the scope the launch is unchecked again.
    int out = -1;
    velko::GmemAccessParams p{mem, 300, GmemAccess::ld_b32, &out};
    velko::launch_gmem_access(p);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
}

// ---- weak ordering -----------------------------------------------------------------------------

struct Outcome {
    int seen = 0;   // observers that saw the flag
    int stale = 0;  // ... and then read the data from before the publication
};

Outcome pass_messages(velko::Publish publish, velko::Observe observe, uint64_t seed) {
    constexpr int kPairs = 96;
    std::vector<int> data(kPairs, 0), flag(kPairs, 0), seen(2 * kPairs, -1);
    sim::set_seed(seed);
    velko::launch_message_passing({kPairs, publish, observe, 3000, data.data(), flag.data(), seen.data()});
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
    sim::clear_seed();
    Outcome o;
    for (int i = 0; i < kPairs; ++i) {
        EXPECT_EQ(data[size_t(i)], i + 1) << "the launch's end publishes every store";
        EXPECT_EQ(flag[size_t(i)], 1);
        if (seen[size_t(2 * i)] == 0) continue;
        ++o.seen;
        o.stale += seen[size_t(2 * i + 1)] != i + 1;
    }
    return o;
}

struct MessageCase {
    const char* name;
    velko::Publish publish;
    velko::Observe observe;
    bool ordered;  // every observer that sees the flag sees the data
};

const MessageCase kMessageCases[] = {
    {"no fence", velko::Publish::plain, velko::Observe::acquire, false},
    {"fence, then acquire", velko::Publish::fence, velko::Observe::acquire, true},
    {"release store, then acquire", velko::Publish::release, velko::Observe::acquire, true},
    {"release atomic, then acquire", velko::Publish::atomic_release, velko::Observe::acquire, true},
    {"fence, relaxed atomic, then acquire", velko::Publish::fence_atomic, velko::Observe::acquire, true},
    {"fence, but a volatile poll and a cached data line", velko::Publish::fence, velko::Observe::volatile_poll, false},
    // (At CTA scope the same hand-off is reported: HandOffThroughACtaScopeArriveIsReported.)
    {"remote mbarrier arrive at cluster scope, then its wait", velko::Publish::mbarrier_arrive_cluster,
     velko::Observe::acquire, true},
    {"cluster barrier, release and acquire", velko::Publish::cluster_release, velko::Observe::acquire, true},
    {"cluster barrier, relaxed arrive", velko::Publish::cluster_relaxed, velko::Observe::acquire, false},
};

TEST(WeakOrdering, MissingFenceOrAcquireShowsAsStaleData) {
    sim::set_weak_memory(true);
    for (const MessageCase& c : kMessageCases) {
        SCOPED_TRACE(c.name);
        Outcome total;
        for (uint64_t seed : {1, 2, 3}) {
            const Outcome o = pass_messages(c.publish, c.observe, seed);
            total.seen += o.seen;
            total.stale += o.stale;
        }
        EXPECT_GT(total.seen, 0) << "no observer saw a flag: the test shows nothing";
        if (c.ordered) EXPECT_EQ(total.stale, 0);
        else EXPECT_GT(total.stale, 0) << "the weak model never let the flag overtake the data";
    }
    sim::set_weak_memory(false);
}

TEST(WeakOrdering, HandOffThroughACtaScopeArriveIsReported) {
    // The publisher's release at CTA scope is not cumulative for the observer, a thread of another
    // block: the data it stored before the arrive is still in its store buffer when the observer,
    // past its wait, reads it. That read is the fault, naming both ends.
    constexpr int kPairs = 8;
    sim::set_weak_memory(true);
    for (uint64_t seed : {0, 1, 2, 3}) {
        SCOPED_TRACE(seed);
        std::vector<int> data(kPairs, 0), flag(kPairs, 0), seen(2 * kPairs, -1);
        if (seed) sim::set_seed(seed);
        velko::launch_message_passing({kPairs, velko::Publish::mbarrier_arrive, velko::Observe::acquire, 0,
                                       data.data(), flag.data(), seen.data()});
        const cudaError_t e = cudaGetLastError();
        sim::clear_seed();
        EXPECT_EQ(e, cudaErrorLaunchFailure);
        const std::string report = sim::last_fault();
        for (const char* part : {"thread 0 (warp 0 lane 0): ld.global.b32: reads bytes of the 16-byte line",
                                 "its thread 0 arrived on this block's barrier at shared offset 0x0 with "
                                 "mbarrier.arrive.release.cta.shared::cluster.b64, a release at CTA scope"})
            EXPECT_NE(report.find(part), std::string::npos) << report;
    }
    sim::set_weak_memory(false);
}

TEST(WeakOrdering, HandOffThroughARelaxedAtomicIsReported) {
    // A relaxed atomic orders none of the publisher's earlier stores: the observer that sees its
    // count and then reads the data is reported, whether or not the data has reached memory by
    // then (a later release of the publisher does not excuse it), so the fault does not hang on
    // the store buffer's timing.
    constexpr int kPairs = 8;
    sim::set_weak_memory(true);
    int reported = 0;
    for (uint64_t seed : {0, 1, 2, 3}) {
        SCOPED_TRACE(seed);
        std::vector<int> data(kPairs, 0), flag(kPairs, 0), seen(2 * kPairs, -1);
        if (seed) sim::set_seed(seed);
        velko::launch_message_passing({kPairs, velko::Publish::atomic_relaxed, velko::Observe::acquire, 3000,
                                       data.data(), flag.data(), seen.data()});
        const cudaError_t e = cudaGetLastError();
        sim::clear_seed();
        if (e == cudaSuccess) {  // no observer saw a count: then none may have
            for (int i = 0; i < kPairs; ++i) EXPECT_EQ(seen[size_t(2 * i)], 0);
            continue;
        }
        ++reported;
        EXPECT_EQ(e, cudaErrorLaunchFailure);
        const std::string report = sim::last_fault();
        for (const char* part : {"ld.global.b32: reads the 16-byte line at",
                                 "(thread 0) stored before its relaxed atom.add.gpu on",
                                 "the hand-off needs a release before the atomic"})
            EXPECT_NE(report.find(part), std::string::npos) << report;
    }
    EXPECT_GT(reported, 0) << "no observer saw a count: the test shows nothing";
    sim::set_weak_memory(false);
}

TEST(WeakOrdering, PlainPollsOfAFlagAreALivelock) {
    // L1 keeps the line of the first poll: a plain-load spin never sees the flag, and once no
    // store is left to reach memory, that is reported.
    std::vector<int> data(96, 0), flag(96, 0), seen(2 * 96, -1);
    sim::set_weak_memory(true);
    sim::set_seed(4);
    velko::launch_message_passing({96, velko::Publish::fence, velko::Observe::plain, 3000, data.data(), flag.data(),
                                   seen.data()});
    const cudaError_t e = cudaGetLastError();
    sim::clear_seed();
    sim::set_weak_memory(false);
    EXPECT_EQ(e, cudaErrorLaunchFailure);
    const std::string report = sim::last_fault();
    EXPECT_NE(report.find("livelock"), std::string::npos) << report;
    EXPECT_NE(report.find("ld.global.b32 of"), std::string::npos) << report;
}

}  // namespace
