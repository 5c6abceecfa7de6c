// The launch layer's fatal checks and the schedule kernel's launcher, driven directly (the
// operators refuse these inputs before they reach the launchers).

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/core.h"
#include "velko_mla/arch.h"
#include "velko_mla/mla_check.h"
#include "velko_mla/velko_fwd_mla_metadata.h"

namespace velko {
__global__ void get_mla_metadata_kernel(const Mla_metadata_params params);
}

namespace {

std::string line_of(const char* file, int line, const std::string& tail) {
    return std::string(file) + ":" + std::to_string(line) + "): " + tail + "\n";
}

class FatalChecks : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalChecks, HostCheckPrintsTheConditionAndExitsWithStatus1) {
    const int line = __LINE__ + 1;
    auto fail = [] { MLA_HOST_CHECK(1 + 1 == 3); };
    EXPECT_EXIT(fail(), ::testing::ExitedWithCode(1),
                ::testing::StrEq("Assertion failed (" + line_of(__FILE__, line, "1 + 1 == 3")));
}

TEST_F(FatalChecks, CudaCheckPrintsTheRuntimeTextAndExitsWithStatus1) {
    const int line = __LINE__ + 1;
    auto fail = [] { MLA_CUDA_OK(cudaErrorInvalidValue); };
    EXPECT_EXIT(fail(), ::testing::ExitedWithCode(1),
                ::testing::StrEq("CUDA error (" + line_of(__FILE__, line, "invalid argument")));
    MLA_CUDA_OK(cudaSuccess);  // success passes silently
}

TEST_F(FatalChecks, MetadataLauncherRefusesTheBatchLimit) {
    std::vector<int> lens(4096, 1), meta(8), splits(4097);
    Mla_metadata_params p{lens.data(), meta.data(), splits.data(), 4096, 64, 5, 1};
    EXPECT_EXIT(get_mla_metadata_func(p, nullptr), ::testing::ExitedWithCode(1),
                ::testing::MatchesRegex("Assertion failed \\(.*velko_fwd_mla_metadata\\.cu:[0-9]+\\): "
                                        "params\\.batch_size < MaxBatchSize\n"));
}

TEST(MetadataLauncher, WritesWordsZeroToFourOnly) {
    std::vector<int> lens = {1280, 0, 65};
    const int parts = 3;
    std::vector<int> meta(parts * TileSchedulerMetaDataSize, 0x5a5a5a5a), splits(lens.size() + 1, -7);
    Mla_metadata_params p{lens.data(), meta.data(), splits.data(), int(lens.size()), 64, 5, parts};
    get_mla_metadata_func(p, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < parts; ++i) {
        for (int w = 5; w < 8; ++w) EXPECT_EQ(meta[i * 8 + w], 0x5a5a5a5a) << "record " << i << " word " << w;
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
        "Assertion failed \\(.*velko_mla/velko_fwd_mla_metadata\\.cu:64\\): "
        "now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n"));
    EXPECT_EQ(splits, (std::vector<int>{-7, -7}));  // the trap ends the launch before the copy-out
}

}  // namespace
