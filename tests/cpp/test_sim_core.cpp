// The simulator core: launch geometry, shared memory, barriers and schedules, warp shuffles,
// refused configurations, faults (trap, deadlock, divergence) and their reporting, image
// registration, counters. Kernels are plain CUDA in tests/kernels/sim_core_kernels.cu.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/core.h"
#include "tests/kernels/sim_core_kernels.h"

using ::testing::HasSubstr;
using velko::Sim_core_params;

namespace {

// Runs the body with the given schedule (0 = deterministic) and restores the environment's.
struct ScopedSeed {
    // Seed 0 stands for the deterministic schedule, so it clears the seed instead of passing 0 to
    // set_seed. That lets kSeeds mix the deterministic run with the seeded ones.
    explicit ScopedSeed(uint64_t seed) {
        if (seed) sim::set_seed(seed);
        else sim::clear_seed();
    }
    // Goes back to the environment's setting, not to the seed active before construction, so an
    // inner ScopedSeed would not bring back an outer one. Base 0 lets the variable be decimal, 0x
    // hex or octal; an unset or empty variable means no seed.
    ~ScopedSeed() {
        const char* env = std::getenv("VELKO_SIM_SEED");
        if (env && *env) sim::set_seed(std::strtoull(env, nullptr, 0));
        else sim::clear_seed();
    }
};

// The leading 0 is the deterministic run; the tests that loop over this list cover it along with
// five seeded orders.
constexpr uint64_t kSeeds[] = {0, 1, 2, 3, 17, 1234567};

// Ten bits per coordinate, which holds 0 to 1023: pack3(3, 1, 2) is 3 + 1024 + 2097152 = 2098179.
uint32_t pack3(unsigned x, unsigned y, unsigned z) { return x | y << 10 | z << 20; }

// ---- geometry and shared memory -------------------------------------------------------------------

TEST(SimLaunch, GeometryAndSharedMemoryArePerBlock) {
    struct Case {
        dim3 grid, block;
    };
    // The shapes cover a single warp, 12 blocks of 24 threads with all three dimensions in use,
    // 100 threads (three full warps and one of 4 lanes), and the largest block of 1024 threads.
    const Case cases[] = {{dim3(1), dim3(32)}, {dim3(3, 2, 2), dim3(4, 2, 3)}, {dim3(40), dim3(100)}, {dim3(2, 1, 3), dim3(1024)}};
    for (const Case& c : cases) {
        const int nthreads = int(c.block.x * c.block.y * c.block.z);
        const int nblocks = int(c.grid.x * c.grid.y * c.grid.z);
        // Six ints per thread. The -1 fill makes a thread that never wrote its record fail the
        // comparisons below. Starting with size_t keeps the product out of int.
        std::vector<int> out(size_t(6) * nthreads * nblocks, -1);
        Sim_core_params p{};
        p.out_i = out.data();
        velko::launch_geometry(c.grid, c.block, size_t(nthreads) * sizeof(int), p);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        for (int b = 0; b < nblocks; ++b) {
            // Undoes the linear numbering with x fastest. In the 3x2x2 grid block 7 is (1, 0, 1):
            // 7 % 3 = 1, 7 / 3 % 2 = 0, 7 / 6 = 1. Threads are split the same way below.
            const unsigned bx = unsigned(b) % c.grid.x, by = unsigned(b) / c.grid.x % c.grid.y,
                           bz = unsigned(b) / (c.grid.x * c.grid.y);
            for (int t = 0; t < nthreads; ++t) {
                const unsigned tx = unsigned(t) % c.block.x, ty = unsigned(t) / c.block.x % c.block.y,
                               tz = unsigned(t) / (c.block.x * c.block.y);
                const int* o = &out[size_t(6) * (size_t(b) * nthreads + t)];
                SCOPED_TRACE(testing::Message() << "block " << b << " thread " << t << " of " << nthreads);
                // Thread t must see what its mirror thread wrote. The factor 4096 exceeds the 1024
                // threads of the largest block, so a value from another block cannot match: block
                // 2, thread 0 of 24 expects 8192 + 23 = 8215.
                ASSERT_EQ(o[0], b * 4096 + (nthreads - 1 - t));  // the neighbour's write, same block
                ASSERT_EQ(o[1], b + 7);                          // static shared, same block
                ASSERT_EQ(uint32_t(o[2]), pack3(tx, ty, tz));
                ASSERT_EQ(uint32_t(o[3]), pack3(bx, by, bz));
                ASSERT_EQ(uint32_t(o[4]),
                          pack3(c.block.x, c.block.y, c.block.z) ^ pack3(c.grid.x, c.grid.y, c.grid.z));
                ASSERT_EQ(o[5], 3) << "window 1024-byte aligned and not zero-filled";
            }
        }
    }
}

// A forked child (fork-based test runners, multiprocessing) inherits no worker threads.
TEST(SimLaunch, ForkedChildRunsMultiBlockLaunches) {
    // The fast style forks without starting the program again, so the child really has the
    // parent's memory without its worker threads. The threadsafe style would run a fresh process
    // and miss the case under test.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto sums_ok = [] {
        // Each of the 16 blocks adds 256 ones, so the expected 256.0f is exact and can be compared
        // with ==.
        std::vector<float> in(16 * 256, 1.0f), out(16, 0.0f);
        Sim_core_params p{};
        p.in_f = in.data();
        p.out_f = out.data();
        velko::launch_block_sum(16, p);
        return cudaGetLastError() == cudaSuccess && std::all_of(out.begin(), out.end(), [](float v) { return v == 256.0f; });
    };
    ASSERT_TRUE(sums_ok());  // the parent's pool exists before the fork
    // _Exit: the parent's worker threads and their block state are gone in the child, which a
    // leak checker at exit would report.
    EXPECT_EXIT(std::_Exit(sums_ok() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---- barriers under several schedules --------------------------------------------------------------

TEST(SimSchedule, SyncthreadsOrdersATreeReductionUnderEverySeed) {
    const int blocks = 48;
    std::vector<float> in(blocks * 256), out(blocks);
    // The values are whole numbers from -500 to 499, so a sum of 256 stays within 128000, far
    // below 2^24 where float stops holding every integer. No rounding can depend on the order of
    // the additions.
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(int(i * 2654435761u % 1000) - 500);  // exact sums
    Sim_core_params p{};
    p.in_f = in.data();
    p.out_f = out.data();
    for (uint64_t seed : kSeeds) {
        ScopedSeed s(seed);
        // Clears the previous seed's results, which would otherwise pass for this launch's if a
        // block wrote nothing.
        std::fill(out.begin(), out.end(), -1.0f);
        velko::launch_block_sum(blocks, p);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        for (int b = 0; b < blocks; ++b) {
            double ref = 0;
            for (int i = 0; i < 256; ++i) ref += in[size_t(b) * 256 + i];
            ASSERT_EQ(double(out[size_t(b)]), ref) << "seed " << seed << " block " << b;
        }
    }
}

TEST(SimSchedule, SeedsExposeAMissingBarrier) {
    const int blocks = 8;
    std::vector<int> in(blocks * 32), out(in.size());
    // Inputs count from 1, so none equals the 0 that out is reset to and a word read before it was
    // written shows up as a difference.
    std::iota(in.begin(), in.end(), 1);
    Sim_core_params p{};
    p.in_i = in.data();
    p.out_i = out.data();
    int broken_seeds = 0;
    for (uint64_t seed : kSeeds) {
        ScopedSeed s(seed);
        for (int mode : {0, 1}) {
            p.mode = mode;
            std::fill(out.begin(), out.end(), 0);
            velko::launch_handoff(blocks, p);
            // Holds for mode 1 as well: the launch without the barrier is not a fault to the
            // simulator and shows only in the data.
            ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
            // The else pairs with the mode test because gtest wraps its assertion in a switch. A
            // wrong result under seed 0 is not counted, so the deterministic order may come out
            // either way and the final check rests on the seeded runs.
            if (mode == 0) ASSERT_EQ(out, in) << "with __syncthreads, seed " << seed;
            else broken_seeds += seed != 0 && out != in;
        }
    }
    EXPECT_GT(broken_seeds, 0) << "no seed reordered warp 1's reads before warp 0's writes";
}

// ---- warp shuffles ------------------------------------------------------------------------------------

TEST(SimWarp, ShufflesMatchAScalarReference) {
    // One warp and three warps per block; with three, a shuffle that used the lane number without
    // its warp's base would read the wrong warp.
    for (int threads : {32, 96}) {
        const int blocks = 3, n = blocks * threads;
        // Each thread has eight int slots, of which the checks below read the first six.
        std::vector<int> in_i(n), out_i(8 * n, 0);
        std::vector<float> in_f(n), out_f(2 * n);
        std::vector<double> out_d(n);
        for (int i = 0; i < n; ++i) {
            // Multiplying by a prime and reducing scatters the inputs over -100 to 100, so
            // neighbouring lanes hold different values and a shuffle from the wrong lane is
            // noticed.
            in_i[size_t(i)] = int((i * 7919) % 201) - 100;
            in_f[size_t(i)] = float((i * 104729) % 97) * 0.125f - 6.0f;  // exact in any summation order
        }
        Sim_core_params p{};
        p.in_i = in_i.data();
        p.in_f = in_f.data();
        p.out_i = out_i.data();
        p.out_f = out_f.data();
        p.out_d = out_d.data();
        for (uint64_t seed : {uint64_t(0), uint64_t(5)}) {
            ScopedSeed s(seed);
            velko::launch_shuffles(blocks, threads, p);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
            for (int t = 0; t < n; ++t) {
                SCOPED_TRACE(testing::Message() << "thread " << t << " seed " << seed);
                // w is the launch-wide index of the warp's first thread. This works across blocks
                // because both block sizes are multiples of 32: thread 70 has w = 64 and lane 6.
                const int w = t / 32 * 32, lane = t % 32;
                int sum = 0;
                float mx = -1e30f;
                double dsum = 0;
                for (int l = 0; l < 32; ++l) {
                    sum += in_i[size_t(w + l)];
                    mx = std::max(mx, in_f[size_t(w + l)]);
                    dsum += double(in_f[size_t(w + l)]) * (1.0 + 1.0 / 1024);
                }
                float sum4 = 0;
                // Sums the lane's own group of four: lane 6 starts at 6 / 4 * 4 = 4 and adds lanes
                // 4 to 7.
                for (int l = lane / 4 * 4; l < lane / 4 * 4 + 4; ++l) sum4 += in_f[size_t(w + l)];
                const int* o = &out_i[size_t(8) * t];
                EXPECT_EQ(o[0], sum);
                // The source lane wraps within the warp: lane 5 reads lane 35 % 32 = 3.
                EXPECT_EQ(o[1], in_i[size_t(w + (lane * 7) % 32)]);
                // A shift down by 3 inside groups of eight, where a lane whose source falls
                // outside the group keeps its own value: lane 4 reads lane 7, lane 5 keeps its
                // own. The next line is the shift up by 2 in groups of sixteen, where lanes 0, 1,
                // 16 and 17 keep theirs.
                EXPECT_EQ(o[2], lane % 8 + 3 < 8 ? in_i[size_t(t + 3)] : in_i[size_t(t)]);
                EXPECT_EQ(o[3], lane % 16 >= 2 ? in_i[size_t(t - 2)] : in_i[size_t(t)]);
                // With groups of four the XOR partner may lie in an earlier group but not in a
                // later one. Lane 4 has partner 1 and reads it; lane 1 has partner 4, in the next
                // group, and keeps its own value.
                EXPECT_EQ(o[4], (lane ^ 5) / 4 > lane / 4 ? in_i[size_t(t)] : in_i[size_t(w + (lane ^ 5))]);
                // Flipping bit 3 keeps lanes 0 to 15 among themselves, so the lower half can
                // exchange without the upper. The upper lanes must store -1 themselves, since
                // out_i starts at 0.
                EXPECT_EQ(o[5], lane < 16 ? in_i[size_t(w + (lane ^ 8))] : -1);
                EXPECT_EQ(out_f[size_t(2) * t], mx);
                EXPECT_EQ(out_f[size_t(2) * t + 1], sum4);
                // The second term keeps the tolerance above zero when the sum is 0 or close to it.
                EXPECT_NEAR(out_d[size_t(t)], dsum, 1e-12 * std::abs(dsum) + 1e-12);
            }
        }
    }
}

// ---- refused configurations --------------------------------------------------------------------------

TEST(SimRuntime, RefusedConfigurationsEnqueueNothing) {
    struct Case {
        const char* what;
        dim3 grid, block;
        size_t smem;
        int attribute;  // -1: leave the function's attribute at its default
        cudaError_t attribute_status, launch_status;
        const char* text;
    };
    // The oversized cases sit one step past their limit, for example 1025 threads against 1024,
    // block z 65 against 64, and attribute 232449 against 232448. The last case sits exactly on
    // the limit and must run.
    const Case cases[] = {
        {"zero grid dim", dim3(0, 1, 1), dim3(32), 0, -1, cudaSuccess, cudaErrorInvalidConfiguration,
         "invalid configuration argument"},
        {"zero block dim", dim3(1), dim3(32, 0, 1), 0, -1, cudaSuccess, cudaErrorInvalidConfiguration,
         "invalid configuration argument"},
        {"1025 threads", dim3(1), dim3(1025), 0, -1, cudaSuccess, cudaErrorInvalidConfiguration,
         "invalid configuration argument"},
        {"block z 65", dim3(1), dim3(1, 1, 65), 0, -1, cudaSuccess, cudaErrorInvalidConfiguration,
         "invalid configuration argument"},
        {"grid y 65536", dim3(1, 65536, 1), dim3(32), 0, -1, cudaSuccess, cudaErrorInvalidConfiguration,
         "invalid configuration argument"},
        {"smem above the default 48 KiB", dim3(1), dim3(32), 48 * 1024 + 1, -1, cudaSuccess, cudaErrorInvalidValue,
         "invalid argument"},
        {"smem above the attribute", dim3(1), dim3(32), 100001, 100000, cudaSuccess, cudaErrorInvalidValue,
         "invalid argument"},
        {"attribute above 232448", dim3(1), dim3(32), 0, 232449, cudaErrorInvalidValue, cudaSuccess, nullptr},
        {"accepted: smem at the attribute", dim3(2), dim3(32), 232448, 232448, cudaSuccess, cudaSuccess, nullptr},
    };
    // The input is nonzero and out is zeroed before each launch, so a single nonzero output proves
    // that a kernel ran. The 64 elements fit the accepted case of two blocks of 32 threads.
    std::vector<float> in(64, 1.5f), out(64);
    Sim_core_params p{};
    p.in_f = in.data();
    p.out_f = out.data();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The attribute stays with the kernel between launches, so each case starts from 48 KiB.
        // Otherwise the 100000 set by one case would decide the outcome of the next.
        ASSERT_EQ(velko::set_copy_max_dynamic_smem(48 * 1024), cudaSuccess);
        if (c.attribute >= 0) {
            EXPECT_EQ(velko::set_copy_max_dynamic_smem(c.attribute), c.attribute_status);
            // A refused attribute is both returned and recorded as the last error. Reading it here
            // keeps it from being taken for the next case's launch error; there is nothing to
            // launch, so launch_status is not used.
            if (c.attribute_status != cudaSuccess) {
                EXPECT_EQ(cudaGetLastError(), c.attribute_status);
                continue;
            }
        }
        std::fill(out.begin(), out.end(), 0.0f);
        velko::launch_copy_raw(c.grid, c.block, c.smem, p);
        const cudaError_t e = cudaGetLastError();
        EXPECT_EQ(e, c.launch_status);
        if (c.text) EXPECT_STREQ(cudaGetErrorString(e), c.text);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the error is cleared once read";
        const bool ran = std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
        EXPECT_EQ(ran, c.launch_status == cudaSuccess);
    }
    // Leaves the kernel at 48 KiB for tests that run later in the same process.
    ASSERT_EQ(velko::set_copy_max_dynamic_smem(48 * 1024), cudaSuccess);

    // A function the runtime never registered.
    int not_a_kernel = 0;
    void* args[] = {&p};
    // The runtime looks kernels up by host address, and the address of a local int matches none.
    // The error is returned and also recorded, so it is read back before the next call can set its
    // own.
    EXPECT_EQ(cudaLaunchKernel(&not_a_kernel, dim3(1), dim3(1), args, 0, nullptr), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDeviceFunction), "invalid device function");
    EXPECT_EQ(cudaFuncSetAttribute(&not_a_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 1024),
              cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
}

// ---- faults -------------------------------------------------------------------------------------------

class SimFault : public ::testing::Test {
  protected:
    void SetUp() override {
        // An error left by an earlier test would be mistaken for the one this test provokes. As a
        // fatal assertion in SetUp it also keeps the test body from running.
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        sim::clear_last_fault();
    }
    // Launches the fault kernel in `mode`; expects the launch to fail with 719 exactly once and
    // returns the fault report.
    std::string provoke(int mode) {
        std::vector<int> out(64);
        Sim_core_params p{};
        p.mode = mode;
        p.out_i = out.data();
        velko::launch_fault(p);
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reported once, then cleared";
        // The report is kept apart from the CUDA error: it can still be read after the error was
        // cleared above. Callers that provoke several faults therefore clear it themselves before
        // each one.
        return sim::last_fault();
    }
    // The simulator is usable after an aborted launch.
    void expect_recovered() {
        std::vector<float> in(256, 2.0f), out(256, 0.0f);
        Sim_core_params p{};
        p.in_f = in.data();
        p.out_f = out.data();
        velko::launch_copy(2, 128, p);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        EXPECT_EQ(out, in);
    }
};

TEST_F(SimFault, TrapFlushesDevicePrintfAndFailsTheLaunchOnce) {
    // Capture must start before the launch and end after provoke returns, because the text is
    // expected on stdout even though the launch fails.
    testing::internal::CaptureStdout();
    const std::string report = provoke(velko::kFaultTrap);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, HasSubstr("Assertion failed (sim_core_kernels.cu:77): x == y\n"));
    EXPECT_THAT(report, HasSubstr("velko-sim: fault in block (1,0,0) thread 5 (warp 0 lane 5): trap"));
    // provoke has already consumed the failure, so a later synchronising call has nothing left to
    // report.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    expect_recovered();
}

TEST_F(SimFault, MisuseIsReportedWithBlockThreadAndInstruction) {
    struct Case {
        int mode;
        std::vector<std::string> parts;  // substrings of the report
    };
    // The expected parts stop before lane numbers and block coordinates, so they hold whichever
    // thread the schedule makes report first. In the deadlock case barrier 1 waits for 64 arrivals
    // and has 32, while the other 32 threads sit at barrier 0, so neither can complete.
    const Case cases[] = {
        {velko::kFaultDeadlock,
         {"fault in block (", "deadlock", "threads 0-31 at bar.sync 1 (count 64)", "threads 32-63 at bar.sync 0"}},
        {velko::kFaultDivergentShuffle, {"(warp 0 lane ", "divergent warp", "shfl.sync.bfly", "bar.warp.sync"}},
        {velko::kFaultLaneExits, {"(warp 0 lane ", "divergent warp", "shfl.sync.bfly"}},
        {velko::kFaultExitedAtSync, {"fault in block (", "exited", "bar.sync 0"}},
        {velko::kFaultOutsideWindow, {"cvta.to.shared", "shared address outside the block's dynamic window"}},
        {velko::kFaultBarrierCount, {"bar.sync", "count 32 differs from the count 64"}},
        {velko::kFaultBarrierLeftOpen,
         {"fault in block (", "exit", "barrier 2: the block exited with a phase left open: threads 0-15 arrived of the 32"}},
    };
    for (uint64_t seed : {uint64_t(0), uint64_t(9)}) {
        ScopedSeed s(seed);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << " seed " << seed);
            // Without this a launch that left no report would be judged by the text of the case
            // before it.
            sim::clear_last_fault();
            const std::string report = provoke(c.mode);
            for (const std::string& part : c.parts) EXPECT_THAT(report, HasSubstr(part));
        }
    }
    expect_recovered();
}

struct ScopedSchedule {
    explicit ScopedSchedule(const char* setting) { sim::set_schedule(setting); }
    // Like ScopedSeed, returns to the environment's setting and not to the previous one; when the
    // variable is unset, set_schedule receives a null pointer.
    ~ScopedSchedule() { sim::set_schedule(std::getenv("VELKO_SIM_SCHEDULE")); }
};

// Alternating warps hide a barrier reused for two hand-offs in a row; a schedule that lets the
// producer warp run far ahead (or holds the consumer back) makes it arrive twice in one phase.
TEST_F(SimFault, AWarpFarAheadExposesABarrierReusedForTwoHandOffs) {
    struct Case {
        const char* schedule;
        uint64_t seed;
        bool reported;
    };
    // Warp 1 produces and warp 0 consumes, so ahead:1 and behind:0 push the two apart in the same
    // direction. Each is tried with and without a seed, as is the empty schedule, which must not
    // reveal the reuse.
    const Case cases[] = {{"", 0, false},        {"", 3, false},       {"ahead:1", 0, true},
                          {"ahead:1", 5, true},  {"behind:0", 0, true}, {"behind:0", 7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "schedule '" << c.schedule << "' seed " << c.seed);
        // Both guards must live until the launch has finished. They are undone in reverse order at
        // the end of each case, so no setting reaches the next one or expect_recovered.
        ScopedSeed s(c.seed);
        ScopedSchedule sched(c.schedule);
        sim::clear_last_fault();
        std::vector<int> out(2 * 128, 0);
        Sim_core_params p{};
        p.out_i = out.data();
        p.mode = velko::kFaultBarrierReused;
        velko::launch_fault(p);
        // provoke is not used here because it demands a failure, while two of the cases must
        // succeed.
        const cudaError_t err = cudaGetLastError();
        if (c.reported) {
            EXPECT_EQ(err, cudaErrorLaunchFailure);
            EXPECT_THAT(sim::last_fault(), HasSubstr("barrier 1: this thread already arrived in the phase in progress"));
        } else {
            EXPECT_EQ(err, cudaSuccess) << sim::last_fault();
        }
    }
    expect_recovered();
}

TEST(SimSchedule, MalformedScheduleIsFatal) {
    // The child starts the program afresh instead of forking a process that may already have
    // worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In turn: no colon, no number, an unknown word, a number that is not one, a warp past the
    // last (1024 threads make warps 0 to 31), and trailing text after a valid number.
    for (const char* bad : {"ahead", "ahead:", "sideways:1", "behind:wg", "ahead:32", "ahead:1x"})
        EXPECT_DEATH(sim::set_schedule(bad), "expected ahead:<warp>, behind:<warp>") << bad;
}

TEST_F(SimFault, SynchronisingCallReportsTheFailureInstead) {
    std::vector<int> out(64);
    Sim_core_params p{};
    p.mode = velko::kFaultDeadlock;
    p.out_i = out.data();
    velko::launch_fault(p);
    // The synchronising call returns the failure and clears it, so the two checks after it must
    // find success. Calling cudaGetLastError first would have taken the error away from it.
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// ---- registration --------------------------------------------------------------------------------------

std::vector<std::string> image_lines() {
    std::vector<std::string> lines;
    std::string all = sim::describe_images();
    // Takes the text up to each newline; anything after the last newline is dropped, and an empty
    // description gives no lines. For "a\nb\n" the pieces start at 0 and 2, and the search from 4
    // ends the loop.
    for (size_t s = 0, e; (e = all.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(all.substr(s, e - s));
    return lines;
}

TEST(SimRegistration, KernelsRegisterIntoTheirImageInLoadOrder) {
    const auto lines = image_lines();
    // The colon after the file name ties the match to the image's own name, which is followed by
    // its kernel list. The path in front may vary, hence EndsWith below.
    auto it = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("sim_core_kernels.cu:") != std::string::npos; });
    ASSERT_NE(it, lines.end()) << sim::describe_images();
    // Instantiation order within the unit (launchers in source order, tagged<2> before tagged<1>).
    EXPECT_THAT(*it, ::testing::EndsWith(
                         "tests/kernels/sim_core_kernels.cu: velko::geometry_smem_kernel, velko::block_sum_kernel, "
                         "velko::handoff_kernel, velko::shuffle_kernel, velko::fault_kernel, velko::copy_kernel, "
                         "velko::tagged_kernel<2>, velko::tagged_kernel<1>"));
    std::vector<int> out(3, 0);
    Sim_core_params p{};
    p.out_i = out.data();
    velko::launch_tagged(p);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
}

TEST(SimRegistration, ImagesUnregisterAtExitInReverseOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto lines = image_lines();
    ASSERT_FALSE(lines.empty());
    // The expected text is one string in reverse load order, so the substring check demands that
    // the lines follow each other without gaps, not merely that each appears.
    std::string expected;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        expected += "velko-sim: unregister image " + it->substr(0, it->find(':')) + "\n";
    // The variable is set inside the child, leaving this process untouched. std::exit is needed
    // because it runs exit handlers and static destructors, where images unregister; _Exit would
    // skip them.
    EXPECT_EXIT(
        {
            setenv("VELKO_SIM_TRACE_IMAGES", "1", 1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), HasSubstr(expected));
}

// ---- counters ---------------------------------------------------------------------------------------------

TEST(SimCounters, LaunchAndCumulativeCounts) {
    const int blocks = 5, threads = 96, n = blocks * threads;
    std::vector<float> in(n, 3.0f), out(n);
    Sim_core_params p{};
    p.in_f = in.data();
    p.out_f = out.data();
    // Drops the launches of earlier tests, which would otherwise be part of the cumulative totals
    // checked at the end.
    sim::reset_counters();
    // The second pass must give the same figures as the first, which shows that the per-launch
    // counters do not accumulate.
    for (int rep = 0; rep < 2; ++rep) {
        velko::launch_copy(blocks, threads, p);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const sim::LaunchCounters c = sim::last_launch_counters();
        EXPECT_EQ(c.global_read_bytes, uint64_t(n) * 4);
        EXPECT_EQ(c.global_write_bytes, uint64_t(n) * 4);
        EXPECT_EQ(c.blocks, uint64_t(blocks));
        EXPECT_EQ(c.threads, uint64_t(n));
        // With 5 blocks of 96 threads and two barriers per block this is 5 * 2 * 95 = 950.
        EXPECT_EQ(c.barrier_waits, uint64_t(blocks) * 2 * (threads - 1));  // all but the last arriver block
        EXPECT_EQ(c.launches, 1u);
    }
    // The extra last element keeps its 7 only if the call respects the length it is given.
    std::vector<uint64_t> total(sim::kNumCounters + 1, 7);
    ASSERT_EQ(velko_sim_counters(total.data(), sim::kNumCounters), sim::kNumCounters);
    std::string names = velko_sim_counter_names();
    // The names are separated by commas, so one more than the commas must equal the number of
    // counters.
    EXPECT_EQ(std::count(names.begin(), names.end(), ',') + 1, sim::kNumCounters);
    // 480 threads read 4 bytes each in two launches: 3840.
    EXPECT_EQ(total[0], uint64_t(n) * 4 * 2);           // global_read_bytes over both launches
    EXPECT_EQ(total[sim::kNumCounters - 1], 2u);         // launches
    EXPECT_EQ(total[sim::kNumCounters], 7u) << "writes no more than asked";
    // Resets through the C interface and reads back through the C++ one, so both must refer to the
    // same counters.
    velko_sim_reset_counters();
    EXPECT_EQ(sim::total_counters().launches, 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// The point of the sanitizer build: a kernel's out-of-bounds global read is caught on its fiber.
TEST(SimSanitizer, OutOfBoundsGlobalReadInAKernelIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto overrun = [] {
        // The input has 40 floats for 64 threads while the output has room for all, so the fault
        // caught is the read and not a write.
        std::vector<float> in(40, 1.0f), out(64);
        Sim_core_params p{};
        p.in_f = in.data();
        p.out_f = out.data();
        velko::launch_copy(1, 64, p);
    };
    EXPECT_DEATH(overrun(),
        "heap-buffer-overflow");
}
#endif

TEST(SimDevice, PropertiesOfTheSimulatedDevice) {
    const sim::DeviceProperties& d = sim::device_properties();
    EXPECT_EQ(d.major, 9);
    EXPECT_EQ(d.minor, 0);
    const char* env = std::getenv("VELKO_SIM_SM_COUNT");
    // The override counts only if it parses to a positive number; atoi gives 0 for text that is
    // not one, and the default of 132 then applies.
    EXPECT_EQ(d.multiprocessor_count, env && std::atoi(env) > 0 ? std::atoi(env) : 132);
    // 227 KiB, the same ceiling that the refused-configuration cases test from both sides.
    EXPECT_EQ(d.max_dynamic_smem_per_block_optin, 232448);
}

}  // namespace
