// The launch layer's fatal checks and the schedule kernel's launcher, driven directly (the
// operators refuse these inputs before they reach the launchers).

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/core.h"
#include "velko_mla/arch.h"
#include "tests/kernels/global_memory_kernels.h"
#include "velko_mla/mla_check.h"
#include "velko_mla/velko_fwd_mla.h"
#include "velko_mla/velko_fwd_mla_metadata.h"

namespace velko {
__global__ void get_mla_metadata_kernel(const Mla_metadata_params params);
}

namespace {

std::string line_of(const char* file, int line, const std::string& tail) {
    return std::string(file) + ":" + std::to_string(line) + "): " + tail + "\n";
}

std::string regex_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::strchr(".^$|()[]{}*+?\\", c)) out += '\\';
        out += c;
    }
    return out;
}

// Exactly this one line on stderr; a sanitizer build may put its own warning line in front.
::testing::Matcher<const std::string&> one_line(const std::string& regex) {
    return ::testing::MatchesRegex("(==[0-9]+==WARNING:[^\n]*\n)*" + regex);
}
::testing::Matcher<const std::string&> exactly(const std::string& text) { return one_line(regex_escape(text)); }

class FatalChecks : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalChecks, HostCheckPrintsTheConditionAndExitsWithStatus1) {
    const int line = __LINE__ + 1;
    auto fail = [] { MLA_HOST_CHECK(1 + 1 == 3); };
    EXPECT_EXIT(fail(), ::testing::ExitedWithCode(1),
                exactly("Assertion failed (" + line_of(__FILE__, line, "1 + 1 == 3")));
}

TEST_F(FatalChecks, CudaCheckPrintsTheRuntimeTextAndExitsWithStatus1) {
    const int line = __LINE__ + 1;
    auto fail = [] { MLA_CUDA_OK(cudaErrorInvalidValue); };
    EXPECT_EXIT(fail(), ::testing::ExitedWithCode(1),
                exactly("CUDA error (" + line_of(__FILE__, line, "invalid argument")));
    MLA_CUDA_OK(cudaSuccess);  // success passes silently
}

TEST_F(FatalChecks, MetadataLauncherRefusesTheBatchLimit) {
    std::vector<int> lens(4096, 1), meta(8), splits(4097);
    Mla_metadata_params p{lens.data(), meta.data(), splits.data(), 4096, 64, 5, 1};
    EXPECT_EXIT(get_mla_metadata_func(p, nullptr), ::testing::ExitedWithCode(1),
                one_line("Assertion failed \\(.*velko_fwd_mla_metadata\\.cu:[0-9]+\\): "
                                        "params\\.batch_size < MaxBatchSize\n"));
}

TEST(MetadataLauncher, WritesEveryWordOfARecord) {
    std::vector<int> lens = {1280, 0, 65};
    const int parts = 3;
    std::vector<int> meta(parts * TileSchedulerMetaDataSize, 0x5a5a5a5a), splits(lens.size() + 1, -7);
    Mla_metadata_params p{lens.data(), meta.data(), splits.data(), int(lens.size()), 64, 5, parts};
    get_mla_metadata_func(p, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < parts; ++i) {
        for (int w = 5; w < 8; ++w) EXPECT_EQ(meta[i * 8 + w], 0) << "record " << i << " word " << w;
        EXPECT_NE(meta[i * 8 + 4], 0x5a5a5a5a);
    }
    EXPECT_EQ(splits, (std::vector<int>{0, 2, 3, 4}));
}

TEST(MetadataKernel, IncompleteScheduleAssertsOnTheDeviceAndTraps) {
    // No SM parts for a non-empty batch: the walk cannot finish.
    std::vector<int> lens = {100}, meta(8, 0), splits(2, -7);
    Mla_metadata_params p{lens.data(), meta.data(), splits.data(), 1, 64, 5, 0};
    ::testing::internal::CaptureStdout();
    velko::arch::launch<velko::get_mla_metadata_kernel>(dim3(1), dim3(32), 0, nullptr, p);
    const cudaError_t launch = cudaGetLastError();
    const cudaError_t status = launch == cudaSuccess ? cudaDeviceSynchronize() : launch;
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reported once
    EXPECT_THAT(out, ::testing::MatchesRegex(
        "Assertion failed \\(.*velko_mla/velko_fwd_mla_metadata\\.cu:[0-9]+\\): "
        "now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n"));
    EXPECT_EQ(splits, (std::vector<int>{-7, -7}));  // the trap ends the launch before the copy-out
}

}  // namespace

namespace {

// A record the split-KV launcher accepts: one sequence of no keys, one query row, and the schedule
// get_mla_metadata gives it: part 0 holds the empty sequence, the others have no work
// (begin_idx == batch_size), so the attention blocks finish at once.
struct EmptyDecode {
    std::vector<cutlass::bfloat16_t> kv = std::vector<cutlass::bfloat16_t>(64 * 576);
    std::vector<cutlass::bfloat16_t> q = std::vector<cutlass::bfloat16_t>(576), out = std::vector<cutlass::bfloat16_t>(512);
    std::vector<float> lse = std::vector<float>(1), lse_accum, o_accum;
    std::vector<int> lens = {0}, table = {0}, splits = {0, 1}, meta;
    Velko_fwd_mla_params params{};

    explicit EmptyDecode(int parts) : lse_accum(1 + parts), o_accum((1 + parts) * 512), meta(parts * 8, 0) {
        for (int i = 1; i < parts; ++i) meta[i * 8] = 1;
        Velko_fwd_mla_params& p = params;
        p.batch_size = 1, p.seqlen_q = 1, p.d_qk = 576, p.d_v = 512, p.num_heads = 1;
        p.num_heads_per_head_k = 1, p.softmax_scale = 0.1f, p.softmax_scale_log2 = 0.1442695f;
        p.seqlens_k_ptr = lens.data(), p.q_ptr = q.data(), p.k_ptr = kv.data(), p.v_ptr = kv.data();
        p.o_ptr = out.data(), p.softmax_lse_ptr = lse.data();
        p.q_batch_stride = p.q_row_stride = 576, p.k_batch_stride = 64 * 576;
        p.k_row_stride = 576, p.q_head_stride = p.k_head_stride = 576;
        p.o_batch_stride = p.o_row_stride = p.o_head_stride = 512;
        p.block_table_ptr = table.data(), p.block_table_batch_stride = 1, p.page_block_size = 64;
        p.tile_scheduler_metadata_ptr = meta.data(), p.num_sm_parts = parts, p.num_splits_ptr = splits.data();
        p.softmax_lse_accum_ptr = lse_accum.data(), p.o_accum_ptr = o_accum.data();
        p.num_pages = 1, p.max_num_blocks_per_seq = 1;
    }
};

void run_bf16(Velko_fwd_mla_params& p) { run_mla_v1<cutlass::bfloat16_t, false>(p, nullptr); }
void run_f16(Velko_fwd_mla_params& p) { run_mla_v1<cutlass::half_t, false>(p, nullptr); }

const char* kLaunchHeader = "Assertion failed \\(.*velko_mla/mla_launch\\.h:[0-9]+\\): ";
const char* kCombineHeader = "Assertion failed \\(.*velko_mla/mla_combine\\.h:[0-9]+\\): ";

TEST_F(FatalChecks, SplitKvLauncherRefusesWhatIsNotBuilt) {
    struct Case { const char* text; void (*breaks)(Velko_fwd_mla_params&); };
    static std::vector<float> other_cache(64 * 576);
    const Case cases[] = {
        {"params\\.d_v == 512", [](Velko_fwd_mla_params& p) { p.d_v = 256; }},
        {"params\\.k_ptr == params\\.v_ptr", [](Velko_fwd_mla_params& p) { p.v_ptr = other_cache.data(); }},
        {"params\\.page_block_size == Kernel_traits::kBlockN", [](Velko_fwd_mla_params& p) { p.page_block_size = 32; }},
    };
    for (const Case& c : cases) {
        EmptyDecode d(2);
        c.breaks(d.params);
        EXPECT_EXIT(run_bf16(d.params),
                    ::testing::ExitedWithCode(1), one_line(std::string(kLaunchHeader) + c.text + "\n"))
            << c.text;
    }
}

TEST_F(FatalChecks, SplitKvLauncherEndsTheProcessPastTheLargestCombineCapacity) {
    EmptyDecode d(161);
    EXPECT_EXIT(run_f16(d.params), ::testing::ExitedWithCode(1),
                one_line(std::string(kCombineHeader) + "false\n"));
}

// The combine kernel's own checks at their bounds, launched directly: an operator call never
// reaches them, since the attention kernels' piece-number and record checks stop every num_splits
// that disagrees with the schedule first.
TEST(CombineKernel, ChecksItsSplitCountAndSlotsAtTheirBounds) {
    const char* kSlots = "split_offset >= 0 && split_offset \\+ actual_num_splits <= "
                         "params\\.batch_size \\+ params\\.num_sm_parts";
    struct Case { std::vector<int> splits; const char* condition; };  // no condition: it runs
    const Case cases[] = {
        {{0, 32}, nullptr}, {{0, 33}, "actual_num_splits <= kMaxSplits"},  // capacity 32
        {{1, 33}, nullptr}, {{2, 34}, kSlots},                           // 1 + 32 slots
        {{-1, 1}, kSlots},
    };
    for (const Case& c : cases) {
        EmptyDecode d(32);
        d.splits = c.splits;
        d.params.num_splits_ptr = d.splits.data();
        ::testing::internal::CaptureStdout();
        velko::launch_combine_32(d.params);
        const cudaError_t launch = cudaGetLastError();
        const cudaError_t status = launch == cudaSuccess ? cudaDeviceSynchronize() : launch;
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (c.condition == nullptr) {
            EXPECT_EQ(status, cudaSuccess) << c.splits[0] << ", " << c.splits[1];
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(status, cudaErrorLaunchFailure) << c.splits[0] << ", " << c.splits[1];
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_THAT(out, ::testing::MatchesRegex(std::string(kCombineHeader) + c.condition + "\n"));
        }
    }
}

TEST_F(FatalChecks, SplitKvLauncherReportsARefusedEmptyGrid) {
    EmptyDecode d(0);
    EXPECT_EXIT(run_bf16(d.params), ::testing::ExitedWithCode(1),
                one_line("CUDA error \\(.*velko_mla/mla_launch\\.h:[0-9]+\\): "
                                        "invalid configuration argument\n"));
}

TEST(SplitKvLauncher, AcceptsEveryCapacityUpTo160Parts) {
    for (int parts : {1, 32, 33, 96, 97, 160}) {
        EmptyDecode d(parts);
        run_bf16(d.params);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << parts << " SM parts";
    }
}

}  // namespace
