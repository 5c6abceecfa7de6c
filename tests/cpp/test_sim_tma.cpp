// The TMA model: the tensor-map encoder's validation (a table of argument sets, each breaking one
// of the driver's rules), the swizzled shared-memory positions against CuTe's swizzle functors
// and GMMA layouts, box addressing with element strides and out-of-bounds coordinates, and the
// test kernels (tests/kernels/tma_test_kernels.cu): a tile loaded by TMA and multiplied by the
// warpgroup MMA against a float64 product, multicast to the blocks of a cluster, boxes of every
// rank against the layout rules, a table of injected misuses the simulator must report, and a
// stage a consumer warp releases to the producer's TMA refill, with and without the __syncwarp
// that orders the lanes' reads before the release.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sim/core.h"
#include "tests/cpp/seeded.h"
#include "sim/global_memory.h"
#include "sim/sm90_tma.h"
#include "tests/kernels/tma_test_kernels.h"

namespace {

using namespace velko_test;

// ---- encoder -----------------------------------------------------------------------------------------

alignas(64) unsigned char g_tensor[1 << 16];  // the "global" tensor of the encoder cases

// cuTensorMapEncodeTiled's arguments. Default: the attention kernel's key cache, (576, 64, 10)
// bf16 pages loaded as 64 x 64 boxes with 128-byte swizzle.
struct EncodeArgs {
    CUtensorMapDataType dtype = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
    cuuint32_t rank = 3;
    void* address = g_tensor;
    cuuint64_t dim[5] = {576, 64, 10, 1, 1};
    cuuint64_t strides[4] = {1152, 73728, 737280, 737280};
    cuuint32_t box[5] = {64, 64, 1, 1, 1};
    cuuint32_t elem_strides[5] = {1, 1, 1, 1, 1};
    CUtensorMapInterleave interleave = CU_TENSOR_MAP_INTERLEAVE_NONE;
    CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
    CUtensorMapL2promotion l2 = CU_TENSOR_MAP_L2_PROMOTION_L2_256B;
    CUtensorMapFloatOOBfill oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
    size_t map_shift = 0;  // bytes added to the map's (aligned) address
    bool null_map = false;
};

struct alignas(128) MapStorage {
    unsigned char bytes[256];
};

CUresult encode(const EncodeArgs& a, MapStorage& storage) {
    CUtensorMap* map = a.null_map ? nullptr : reinterpret_cast<CUtensorMap*>(storage.bytes + a.map_shift);
    return sim::encode_tensor_map_tiled(map, a.dtype, a.rank, a.address, a.dim, a.strides, a.box, a.elem_strides,
                                        a.interleave, a.swizzle, a.l2, a.oob);
}

struct EncodeCase {
    const char* name;
    std::function<void(EncodeArgs&)> change;
    const char* error;  // part of last_tensor_map_error(); "" = valid
};

const EncodeCase kEncodeCases[] = {
    {"key cache", [](EncodeArgs&) {}, ""},
    {"fp8 rank 1", [](EncodeArgs& a) { a.dtype = CU_TENSOR_MAP_DATA_TYPE_UINT8, a.rank = 1, a.dim[0] = 4096, a.box[0] = 128; }, ""},
    {"f16 rank 5 element strides",
     [](EncodeArgs& a) {
         a.dtype = CU_TENSOR_MAP_DATA_TYPE_FLOAT16, a.rank = 5, a.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
         a.dim[3] = a.dim[4] = 2, a.box[4] = 2, a.elem_strides[1] = 8, a.elem_strides[4] = 2;
         a.strides[2] = 737280, a.strides[3] = 2 * 737280;
     },
     ""},
    {"f32 NaN fill, 64-byte swizzle",
     [](EncodeArgs& a) {
         a.dtype = CU_TENSOR_MAP_DATA_TYPE_FLOAT32, a.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
         a.swizzle = CU_TENSOR_MAP_SWIZZLE_64B, a.box[0] = 16, a.strides[0] = 2304, a.strides[1] = 147456;
     },
     ""},
    {"dimension of 2^32", [](EncodeArgs& a) { a.rank = 2, a.dim[1] = 1ull << 32; }, ""},
    {"interleave 16B", [](EncodeArgs& a) { a.interleave = CU_TENSOR_MAP_INTERLEAVE_16B; }, ""},
    {"null map", [](EncodeArgs& a) { a.null_map = true; }, "tensorMap is null"},
    {"map 16 bytes off", [](EncodeArgs& a) { a.map_shift = 16; }, "not 64-byte aligned"},
    {"packed type", [](EncodeArgs& a) { a.dtype = CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN8B; }, "packed 4/6-bit"},
    {"unknown type", [](EncodeArgs& a) { a.dtype = CUtensorMapDataType(99); }, "tensorDataType 99"},
    {"rank 0", [](EncodeArgs& a) { a.rank = 0; }, "tensorRank 0"},
    {"rank 6", [](EncodeArgs& a) { a.rank = 6; }, "tensorRank 6"},
    {"interleaved rank 2", [](EncodeArgs& a) { a.interleave = CU_TENSOR_MAP_INTERLEAVE_16B, a.rank = 2; }, "rank 3 or more"},
    {"interleave 32B with 128B swizzle", [](EncodeArgs& a) { a.interleave = CU_TENSOR_MAP_INTERLEAVE_32B; }, "requires swizzle 32B"},
    {"unknown interleave", [](EncodeArgs& a) { a.interleave = CUtensorMapInterleave(3); }, "interleave 3"},
    {"swizzle of a later architecture", [](EncodeArgs& a) { a.swizzle = CU_TENSOR_MAP_SWIZZLE_128B_ATOM_32B; }, "swizzle 4"},
    {"unknown L2 promotion", [](EncodeArgs& a) { a.l2 = CUtensorMapL2promotion(4); }, "l2Promotion 4"},
    {"unknown OOB fill", [](EncodeArgs& a) { a.oob = CUtensorMapFloatOOBfill(2); }, "oobFill 2"},
    {"NaN fill of integers",
     [](EncodeArgs& a) { a.dtype = CU_TENSOR_MAP_DATA_TYPE_UINT16, a.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA; },
     "floating-point"},
    {"null address", [](EncodeArgs& a) { a.address = nullptr; }, "globalAddress is null"},
    {"address 8 bytes off", [](EncodeArgs& a) { a.address = g_tensor + 8; }, "not 16-byte aligned"},
    {"interleave 32B address 16 bytes off",
     [](EncodeArgs& a) {
         a.interleave = CU_TENSOR_MAP_INTERLEAVE_32B, a.swizzle = CU_TENSOR_MAP_SWIZZLE_32B, a.address = g_tensor + 16;
     },
     "not 32-byte aligned"},
    {"zero dimension", [](EncodeArgs& a) { a.dim[1] = 0; }, "globalDim[1] = 0"},
    {"dimension past 2^32", [](EncodeArgs& a) { a.dim[2] = (1ull << 32) + 1; }, "globalDim[2] = 4294967297"},
    {"stride not a multiple of 16", [](EncodeArgs& a) { a.strides[0] = 1160; }, "globalStrides[0] = 1160 is not a multiple of 16"},
    {"interleave 32B stride not a multiple of 32",
     [](EncodeArgs& a) {
         a.interleave = CU_TENSOR_MAP_INTERLEAVE_32B, a.swizzle = CU_TENSOR_MAP_SWIZZLE_32B, a.strides[0] = 1168;
         a.strides[1] = 1168 * 64;
     },
     "globalStrides[0] = 1168 is not a multiple of 32"},
    {"stride of 2^40", [](EncodeArgs& a) { a.strides[1] = 1ull << 40; }, "globalStrides[1] = 1099511627776 is not below 2^40"},
    {"rows overlap", [](EncodeArgs& a) { a.strides[0] = 1136; }, "globalStrides[0] = 1136 is smaller than the 1152 bytes"},
    {"pages overlap", [](EncodeArgs& a) { a.strides[1] = 1152 * 63; }, "globalStrides[1] = 72576 is smaller than the 73728"},
    {"zero box", [](EncodeArgs& a) { a.box[1] = 0; }, "boxDim[1] = 0"},
    {"box of 257", [](EncodeArgs& a) { a.box[1] = 257; }, "boxDim[1] = 257"},
    {"inner box of 8 bytes", [](EncodeArgs& a) { a.box[0] = 4; }, "inner box of 8 bytes is not a multiple of 16"},
    {"inner box wider than the 64-byte swizzle",
     [](EncodeArgs& a) { a.swizzle = CU_TENSOR_MAP_SWIZZLE_64B; }, "128 bytes exceeds the 64-byte swizzle span"},
    {"inner box wider than the 32-byte swizzle",
     [](EncodeArgs& a) { a.swizzle = CU_TENSOR_MAP_SWIZZLE_32B, a.box[0] = 32; }, "64 bytes exceeds the 32-byte"},
    {"inner box wider than the 128-byte swizzle",
     [](EncodeArgs& a) { a.dtype = CU_TENSOR_MAP_DATA_TYPE_FLOAT32, a.strides[0] = 2304, a.strides[1] = 147456; },
     "256 bytes exceeds the 128-byte"},
    {"zero element stride", [](EncodeArgs& a) { a.elem_strides[2] = 0; }, "elementStrides[2] = 0"},
    {"element stride of 9", [](EncodeArgs& a) { a.elem_strides[0] = 9; }, "elementStrides[0] = 9"},
};

TEST(TensorMapEncode, FollowsTheDriverRules) {
    for (const EncodeCase& c : kEncodeCases) {
        SCOPED_TRACE(c.name);
        EncodeArgs a;
        c.change(a);
        MapStorage storage;
        std::memset(storage.bytes, 0xa5, sizeof storage.bytes);
        const CUresult r = encode(a, storage);
        const std::string err = sim::last_tensor_map_error();
        if (*c.error == 0) {
            EXPECT_EQ(r, CUDA_SUCCESS) << err;
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(r, CUDA_ERROR_INVALID_VALUE);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        int touched = 0;
        for (unsigned char b : storage.bytes) touched += b != 0xa5;
        EXPECT_EQ(touched, 0) << "a refused map must be left alone";
    }
}

// What was encoded is what the TMA model reads back; a map changed afterwards is refused.
TEST(TensorMapEncode, DecodesToItsFieldsAndRefusesEditedMaps) {
    EncodeArgs a;
    a.dtype = CU_TENSOR_MAP_DATA_TYPE_FLOAT16, a.rank = 4, a.dim[3] = 3, a.strides[2] = 737280 * 2;
    a.box[1] = 5, a.elem_strides[1] = 2, a.elem_strides[0] = 4, a.swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
    a.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
    MapStorage storage;
    ASSERT_EQ(encode(a, storage), CUDA_SUCCESS) << sim::last_tensor_map_error();
    sim::TensorMapFields f;
    ASSERT_EQ(sim::decode_tensor_map(storage.bytes, &f), "");
    EXPECT_EQ(f.dtype, CU_TENSOR_MAP_DATA_TYPE_FLOAT16);
    EXPECT_EQ(f.rank, 4u);
    EXPECT_EQ(f.elem_bytes, 2u);
    EXPECT_EQ(f.address, reinterpret_cast<uint64_t>(g_tensor));
    const uint64_t stride[] = {2, 1152, 73728, 1474560};
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(f.dim[d], a.dim[d]) << d;
        EXPECT_EQ(f.stride[d], stride[d]) << d;
        EXPECT_EQ(f.box[d], a.box[d]) << d;
    }
    EXPECT_EQ(f.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
    EXPECT_EQ(f.oob_fill, CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA);
    // 64 elements along dimension 0 (its element stride ignored), ceil(5 / 2) = 3 along dimension 1.
    EXPECT_EQ(sim::tma_box_extent(f, 0), 64u);
    EXPECT_EQ(sim::tma_box_extent(f, 1), 3u);
    EXPECT_EQ(sim::tma_box_bytes(f), 64u * 3 * 2);

    storage.bytes[40] ^= 1;  // one bit of globalDim
    EXPECT_NE(sim::decode_tensor_map(storage.bytes, &f).find("changed after"), std::string::npos);
    MapStorage zero{};
    EXPECT_NE(sim::decode_tensor_map(zero.bytes, &f).find("not written by"), std::string::npos);
}

// ---- geometry -----------------------------------------------------------------------------------------

// Every byte of four repeat periods, at the window's start and further in: TMA's swizzle is CuTe's
// Swizzle<B, 4, 3> on the absolute offset.
TEST(TmaGeometry, SwizzleIsCuteSwizzle) {
    const CUtensorMapSwizzle modes[] = {CU_TENSOR_MAP_SWIZZLE_32B, CU_TENSOR_MAP_SWIZZLE_64B, CU_TENSOR_MAP_SWIZZLE_128B};
    for (int b = 1; b <= 3; ++b) {
        const CUtensorMapSwizzle s = modes[b - 1];
        const uint32_t period = sim::tma_swizzle_period(s);
        EXPECT_EQ(period, 128u << b);
        for (uint32_t dst : {0u, period, 5 * period})
            for (uint32_t o = 0; o < 4 * period; ++o)
                ASSERT_EQ(sim::tma_smem_offset(s, dst, o), dst + cute_swizzle(b, o)) << "mode " << b << " dst " << dst << " byte " << o;
    }
    EXPECT_EQ(sim::tma_smem_offset(CU_TENSOR_MAP_SWIZZLE_NONE, 4096, 77), 4096u + 77);
}

// A K-major operand tile loaded as boxes one swizzle span wide, box j at j * rows * span: every
// element lands where tile_to_shape(GMMA::Layout_K_SW<span>_Atom<T>, (rows, cols)) puts it.
TEST(TmaGeometry, BoxesLandInTheGmmaLayout) {
    struct Case {
        int span, elem_bytes, rows, cols;
        CUtensorMapSwizzle swizzle;
    };
    const Case cases[] = {
        {128, 2, 64, 576, CU_TENSOR_MAP_SWIZZLE_128B},  // the attention kernel's key tile: 9 boxes of 64 x 64
        {64, 2, 64, 64, CU_TENSOR_MAP_SWIZZLE_64B},
        {32, 2, 32, 64, CU_TENSOR_MAP_SWIZZLE_32B},
        {128, 1, 64, 256, CU_TENSOR_MAP_SWIZZLE_128B},  // fp8
        {128, 4, 16, 64, CU_TENSOR_MAP_SWIZZLE_128B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.span) + "B swizzle, " + std::to_string(c.elem_bytes) + "-byte elements");
        std::vector<uint32_t> want(size_t(c.rows) * c.cols);
        ASSERT_TRUE(cute_k_major_offsets(c.span, c.elem_bytes, c.rows, c.cols, want.data()));
        const int width = c.span / c.elem_bytes;  // box inner extent in elements
        int bad = 0;
        std::string first;
        for (int r = 0; r < c.rows; ++r)
            for (int col = 0; col < c.cols; ++col) {
                const uint32_t dst = uint32_t(col / width * c.rows * c.span);
                const uint32_t linear = uint32_t((r * width + col % width) * c.elem_bytes);
                const uint32_t got = sim::tma_smem_offset(c.swizzle, dst, linear);
                if (got != want[size_t(r) * c.cols + col] && bad++ == 0)
                    first = "(" + std::to_string(r) + ", " + std::to_string(col) + "): " + std::to_string(got) +
                            " vs CuTe " + std::to_string(want[size_t(r) * c.cols + col]);
            }
        EXPECT_EQ(bad, 0) << first;
    }
}

// Box elements of a (40, 7, 3) f16 tensor with rows of 96 bytes and planes of 704, box (16, 4, 2)
// with element strides (3, 2, 1): dimension 0 ignores its stride, coordinates may be negative.
TEST(TmaGeometry, BoxElementsAndBounds) {
    EncodeArgs a;
    a.dtype = CU_TENSOR_MAP_DATA_TYPE_FLOAT16, a.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
    a.dim[0] = 40, a.dim[1] = 7, a.dim[2] = 3, a.strides[0] = 96, a.strides[1] = 704;
    a.box[0] = 16, a.box[1] = 4, a.box[2] = 2, a.elem_strides[0] = 3, a.elem_strides[1] = 2;
    MapStorage storage;
    ASSERT_EQ(encode(a, storage), CUDA_SUCCESS) << sim::last_tensor_map_error();
    sim::TensorMapFields f;
    ASSERT_EQ(sim::decode_tensor_map(storage.bytes, &f), "");
    EXPECT_EQ(sim::tma_box_bytes(f), 16u * 2 * 2 * 2);
    struct Case {
        int32_t coords[3];
        uint32_t idx[3];
        int64_t offset;  // -1: out of bounds
    };
    const Case cases[] = {
        {{-3, 5, 2}, {2, 0, 0}, -1},                                // x = -1
        {{-3, 5, 2}, {3, 0, 0}, 5 * 96 + 2 * 704},                  // x = 0
        {{-3, 5, 2}, {0, 1, 0}, -1},                                // y = 5 + 2 = 7
        {{30, 0, 1}, {9, 1, 1}, 39 * 2 + 2 * 96 + 2 * 704},         // the last x, y = 2, z = 2
        {{30, 0, 0}, {9, 3, 1}, 39 * 2 + 6 * 96 + 704},
        {{30, 0, 0}, {10, 0, 0}, -1},                               // x = 40
        {{0, -1, 0}, {0, 0, 0}, -1},
        {{0, 0, -2}, {0, 0, 1}, -1},                                // z = -1
    };
    for (const Case& c : cases) {
        uint64_t off = 0;
        const bool in = sim::tma_global_offset(f, c.coords, c.idx, &off);
        EXPECT_EQ(in, c.offset >= 0) << c.coords[0] << "," << c.coords[1] << "," << c.coords[2] << " + " << c.idx[0];
        if (in && c.offset >= 0) EXPECT_EQ(off, uint64_t(c.offset));
    }
}

// ---- loads on the simulated device ------------------------------------------------------------------

double decode16(TmaElem e, uint16_t h) {
    if (e == TmaElem::bf16) {
        const uint32_t u = uint32_t(h) << 16;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    const int exp = (h >> 10) & 0x1f, man = h & 0x3ff;
    const double mag = exp == 0 ? std::ldexp(man, -24) : std::ldexp(1024 + man, exp - 25);
    return (h & 0x8000) ? -mag : mag;
}

// Normal values with a full mantissa over a wide range of magnitudes (2^-7 .. 2^7 for bf16,
// 2^-6 .. 2^6 for f16, which stays clear of its overflow in the products' sums).
std::vector<uint16_t> wide_elems(TmaElem e, size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint16_t> v(n);
    for (auto& x : v) {
        const uint32_t r = gen();
        x = e == TmaElem::bf16 ? uint16_t((r & 0x807f) | ((120 + (r >> 8) % 15) << 7))
                               : uint16_t((r & 0x83ff) | ((9 + (r >> 16) % 13) << 10));
    }
    return v;
}

class TmaMma : public Seeded {};

// Rows outside the global operands (a negative start, a start near the end) arrive as zeros.
TEST_P(TmaMma, TileLandsWhereTheMmaReadsIt) {
    struct Case {
        const char* name;
        TmaElem e;
        int a_rows, b_rows, a_row0, b_row0;
    };
    const Case cases[] = {
        {"bf16 in bounds", TmaElem::bf16, 64, 64, 0, 0},
        {"bf16 out of bounds", TmaElem::bf16, 50, 100, -5, 40},
        {"f16 out of bounds", TmaElem::f16, 70, 64, 9, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint16_t> a = wide_elems(c.e, size_t(c.a_rows) * 576, 11);
        const std::vector<uint16_t> b = wide_elems(c.e, size_t(c.b_rows) * 576, 12);
        std::vector<float> d(64 * 64, -12345.0f);
        ASSERT_TRUE(run_tma_mma(c.e, TmaMmaParams{a.data(), b.data(), c.a_rows, c.b_rows, c.a_row0, c.b_row0, d.data()}));
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        auto elem = [&](const std::vector<uint16_t>& x, int rows, int row, int k) {
            return row < 0 || row >= rows ? 0.0 : decode16(c.e, x[size_t(row) * 576 + k]);
        };
        int bad = 0;
        std::string first;
        for (int m = 0; m < 64; ++m)
            for (int n = 0; n < 64; ++n) {
                double want = 0, mag = 0;
                for (int k = 0; k < 576; ++k) {
                    const double x = elem(a, c.a_rows, c.a_row0 + m, k) * elem(b, c.b_rows, c.b_row0 + n, k);
                    want += x;
                    mag += std::fabs(x);
                }
                const double tol = 37 * std::ldexp(mag, -24);  // one rounding per 16-deep instruction
                const double got = d[size_t(m) * 64 + n];
                if (!(std::fabs(got - want) <= tol) && bad++ == 0)
                    first = "(" + std::to_string(m) + ", " + std::to_string(n) + "): " + std::to_string(got) + " vs " +
                            std::to_string(want);
            }
        EXPECT_EQ(bad, 0) << first;
        if (GetParam() < 0) {
            const sim::LaunchCounters k = sim::last_launch_counters();
            const auto in_rows = [](int rows, int row0) { return std::max(0, std::min(rows, row0 + 64) - std::max(0, row0)); };
            EXPECT_EQ(k.global_read_bytes, uint64_t(in_rows(c.a_rows, c.a_row0) + in_rows(c.b_rows, c.b_row0)) * 1152);
            EXPECT_EQ(k.mma_m64n64k16, 36u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, TmaMma, ::testing::Values(-1, 1, 2, 3), seed_name);

// Byte offset of element (r, c) of a 64-row tile of 16-bit elements in 64-column panels with
// 128-byte swizzle, written out: panel c/64 at 8192-byte steps, row r at 128 bytes, 16-byte piece
// (c%64)/8 stored at piece ((c%64)/8) ^ (r%8).
size_t panel_offset(int r, int c) { return size_t(8192) * (c / 64) + 128 * r + 16 * (((c % 64) / 8) ^ (r % 8)) + 2 * (c % 8); }

class TmaMulticast : public Seeded {};

// Also with the issuers arriving at the final cluster barrier before their boxes land: each block
// waits on its own barrier for every box, so no box can still be in flight when it leaves.
TEST_P(TmaMulticast, EveryBlockOfTheClusterReceivesTheTile) {
    const std::vector<uint16_t> src = wide_elems(TmaElem::bf16, 64 * 576, 13);
    for (auto [cluster, end] : {std::pair{2, MulticastEnd::wait_then_sync}, {4, MulticastEnd::wait_then_sync},
                                {2, MulticastEnd::arrive_then_wait}, {4, MulticastEnd::arrive_then_wait}}) {
        SCOPED_TRACE("cluster of " + std::to_string(cluster) + ", end " + std::to_string(int(end)));
        std::vector<uint16_t> raw(size_t(cluster) * 64 * 576, 0x5555);
        run_tma_multicast(TmaMulticastParams{src.data(), raw.data(), cluster, end});
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        for (int blk = 0; blk < cluster; ++blk) {
            int bad = 0;
            for (int r = 0; r < 64; ++r)
                for (int c = 0; c < 576; ++c) bad += raw[size_t(blk) * 64 * 576 + panel_offset(r, c) / 2] != src[size_t(r) * 576 + c];
            EXPECT_EQ(bad, 0) << "block " << blk;
        }
        if (GetParam() < 0) {
            const sim::LaunchCounters k = sim::last_launch_counters();
            EXPECT_EQ(k.global_read_bytes, 73728u);  // the tile is read from global memory once
            EXPECT_EQ(k.shared_write_bytes, uint64_t(cluster) * 73728);
        }
    }
}

// The exit checks name the multicast that reached the exiting block, after the load that made it
// has landed and gone: a block leaving without a cluster barrier after its peers' issues, and one
// leaving after a cluster barrier without waiting for the tile (a cluster barrier does not wait for
// the copies; under some schedules the box lands only after the block's threads are gone, which is
// reported as a write to an exited block).
TEST_P(TmaMulticast, ABlockLeavingWhileAPeerMulticastsIntoItIsReported) {
    const std::vector<uint16_t> src = wide_elems(TmaElem::bf16, 64 * 576, 13);
    const std::string instr = "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster "
                              "(issued by thread ";
    struct Case {
        MulticastEnd end;
        std::vector<std::string> expected;  // any one of them, each with the instruction
    };
    for (const Case& c : {Case{MulticastEnd::skip_final_sync,
                               {"exit: the block exits while cluster rank 1 (block (1,0,0), still running) may access its "
                                "shared memory: its thread ",
                                "exit: the block exits while cluster rank 0 (block (0,0,0), still running) may access its "
                                "shared memory: its thread "}},
                          Case{MulticastEnd::skip_barrier_wait,
                               {"may still be writing its shared memory: no thread of this block waited for phase 0 of "
                                "its barrier at shared offset 0x12000, which the box completes",
                                "), which has exited"}}}) {
        SCOPED_TRACE("end " + std::to_string(int(c.end)));
        std::vector<uint16_t> raw(size_t(2) * 64 * 576);
        sim::clear_last_fault();
        run_tma_multicast(TmaMulticastParams{src.data(), raw.data(), 2, c.end});
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        const std::string report = sim::last_fault();
        bool named = false;
        for (const std::string& e : c.expected) named |= report.find(e) != std::string::npos;
        EXPECT_TRUE(named) << report;
        EXPECT_NE(report.find(instr), std::string::npos) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, TmaMulticast, ::testing::Values(-1, 1, 2, 3), seed_name);

// ---- boxes of every rank ---------------------------------------------------------------------------

// A tensor of `elem` bytes per element in a 16-byte aligned buffer, element i holding a distinct
// non-NaN pattern.
struct HostTensor {
    std::vector<uint64_t> storage;
    unsigned char* data() { return reinterpret_cast<unsigned char*>(storage.data()); }
};

struct BoxCase {
    const char* name;
    EncodeArgs args;  // address filled in by the test
    int coords[5];
    uint32_t dst;
};

// The box as the hardware lays it down, computed here from the rules: element (i0..i4) of the
// box comes from coordinate c_d + i_d * s_d (s_0 = 1), is zero (or all-ones NaN) outside the
// tensor, and byte b of the dense box lands at dst + CuTe's swizzle of b.
std::vector<unsigned char> expected_box(const BoxCase& bc, const unsigned char* tensor, uint32_t elem, uint32_t window) {
    const EncodeArgs& a = bc.args;
    uint32_t ext[5] = {1, 1, 1, 1, 1};
    for (uint32_t d = 0; d < a.rank; ++d) ext[d] = d == 0 ? a.box[0] : (a.box[d] + a.elem_strides[d] - 1) / a.elem_strides[d];
    const int b = a.swizzle == CU_TENSOR_MAP_SWIZZLE_32B ? 1 : a.swizzle == CU_TENSOR_MAP_SWIZZLE_64B ? 2
                : a.swizzle == CU_TENSOR_MAP_SWIZZLE_128B ? 3 : 0;
    std::vector<unsigned char> out(window, 0);
    uint64_t linear = 0;
    for (uint32_t i4 = 0; i4 < ext[4]; ++i4)
        for (uint32_t i3 = 0; i3 < ext[3]; ++i3)
            for (uint32_t i2 = 0; i2 < ext[2]; ++i2)
                for (uint32_t i1 = 0; i1 < ext[1]; ++i1)
                    for (uint32_t i0 = 0; i0 < ext[0]; ++i0, linear += elem) {
                        const uint32_t i[5] = {i0, i1, i2, i3, i4};
                        bool in = true;
                        uint64_t off = 0;
                        for (uint32_t d = 0; d < a.rank; ++d) {
                            const int64_t c = bc.coords[d] + int64_t(i[d]) * (d == 0 ? 1 : a.elem_strides[d]);
                            in &= c >= 0 && uint64_t(c) < a.dim[d];
                            off += uint64_t(c) * (d == 0 ? elem : a.strides[d - 1]);
                        }
                        unsigned char* to = out.data() + bc.dst + cute_swizzle(b, uint32_t(linear));
                        if (in) std::memcpy(to, tensor + off, elem);
                        else if (a.oob == CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA) {
                            std::memset(to, 0xff, elem);
                            to[elem - 1] = 0x7f;  // a quiet NaN of the element type
                        }
                    }
    return out;
}

// The box cases: every rank, each swizzle, the element types, out-of-bounds fills and element strides.
std::vector<BoxCase> box_cases() {
    std::vector<BoxCase> v;
    {
        BoxCase c{"rank 3 bf16 key pages, 128-byte swizzle", {}, {128, 0, 1, 0, 0}, 1024};
        c.args.dim[2] = 3;
        v.push_back(c);
    }
    {
        BoxCase c{"rank 2 f16 past both edges, NaN fill, 64-byte swizzle", {}, {-8, 60, 0, 0, 0}, 512};
        c.args.dtype = CU_TENSOR_MAP_DATA_TYPE_FLOAT16, c.args.rank = 2, c.args.dim[0] = 100, c.args.dim[1] = 70;
        c.args.strides[0] = 208, c.args.box[0] = 32, c.args.box[1] = 16, c.args.swizzle = CU_TENSOR_MAP_SWIZZLE_64B;
        c.args.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
        v.push_back(c);
    }
    {
        BoxCase c{"rank 1 fp8 past the end, zero fill", {}, {4000, 0, 0, 0, 0}, 2048};
        c.args.dtype = CU_TENSOR_MAP_DATA_TYPE_UINT8, c.args.rank = 1, c.args.dim[0] = 4050, c.args.box[0] = 128;
        v.push_back(c);
    }
    {
        BoxCase c{"rank 4 f32 element strides, 32-byte swizzle", {}, {2, 1, 0, 1, 0}, 256};
        c.args.dtype = CU_TENSOR_MAP_DATA_TYPE_FLOAT32, c.args.rank = 4, c.args.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
        c.args.dim[0] = 20, c.args.dim[1] = 9, c.args.dim[2] = 4, c.args.dim[3] = 3;
        c.args.strides[0] = 80, c.args.strides[1] = 720, c.args.strides[2] = 2880;
        c.args.box[0] = 8, c.args.box[1] = 7, c.args.box[2] = 4, c.args.box[3] = 2;
        c.args.elem_strides[0] = 5, c.args.elem_strides[1] = 3, c.args.elem_strides[2] = 2;
        v.push_back(c);
    }
    {
        BoxCase c{"rank 5 bf16 without swizzle", {}, {16, 1, 0, 1, 1}, 0};
        c.args.rank = 5, c.args.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
        c.args.dim[0] = 40, c.args.dim[1] = 3, c.args.dim[2] = 2, c.args.dim[3] = 3, c.args.dim[4] = 2;
        c.args.strides[0] = 96, c.args.strides[1] = 288, c.args.strides[2] = 576, c.args.strides[3] = 1728;
        c.args.box[0] = 24, c.args.box[1] = 2, c.args.box[2] = 2, c.args.box[3] = 3, c.args.box[4] = 1;
        v.push_back(c);
    }
    return v;
}

constexpr uint32_t kBoxWindow = 16384;

struct BoxRun {
    std::vector<unsigned char> raw;
    std::vector<unsigned char> want;
    std::vector<uint8_t> written;  // bytes of the window the box covers
};

BoxRun run_box(const BoxCase& c, TmaFault fault = TmaFault::none, const CUtensorMap* map_ptr = nullptr) {
    // The whole tensor the map describes: its outermost dimension times that dimension's stride.
    const EncodeArgs& ca = c.args;
    const uint64_t elem_size = ca.dtype == CU_TENSOR_MAP_DATA_TYPE_UINT8 ? 1 : ca.dtype == CU_TENSOR_MAP_DATA_TYPE_FLOAT32 ? 4 : 2;
    const uint64_t extent = ca.rank == 1 ? ca.dim[0] * elem_size : ca.dim[ca.rank - 1] * ca.strides[ca.rank - 2];
    HostTensor t;
    t.storage.resize(size_t(extent + 7) / 8);
    for (size_t i = 0; i < t.storage.size(); ++i) t.storage[i] = 0x0102030405060708ull * (i + 1) & 0x3f3f3f3f3f3f3f3full;
    EncodeArgs a = c.args;
    a.address = t.data();
    MapStorage storage;
    EXPECT_EQ(encode(a, storage), CUDA_SUCCESS) << sim::last_tensor_map_error();
    const CUtensorMap& map = *reinterpret_cast<const CUtensorMap*>(storage.bytes);
    sim::TensorMapFields f;
    EXPECT_EQ(sim::decode_tensor_map(&map, &f), "");
    BoxRun run;
    run.raw.assign(kBoxWindow, 0x11);
    TmaBoxParams p{map_ptr, int(a.rank), {0, 0, 0, 0, 0}, sim::tma_box_bytes(f), c.dst, kBoxWindow, run.raw.data(),
                   kBoxWindow - 256, fault};
    for (int d = 0; d < 5; ++d) p.coords[d] = c.coords[d];
    // Bounds-checked: the box may read only the tensor (its out-of-bounds part is filled, not read).
    const bool short_tensor = fault == TmaFault::source_past_buffers || fault == TmaFault::load_past_buffers;
    sim::LaunchBuffers buffers{{"tensor", t.data(), short_tensor ? 64 : size_t(extent), nullptr, 16, false},
                               {"window", run.raw.data(), kBoxWindow, nullptr, 16, true}};
    if (fault == TmaFault::dst_misaligned) p.dst = 64;
    if (fault == TmaFault::dst_off_swizzle) p.dst = 128;
    if (fault == TmaFault::dst_past_window) p.dst = kBoxWindow - 1024;
    run_tma_box(map, p);
    const uint32_t elem = f.elem_bytes;
    run.want = expected_box(c, t.data(), elem, kBoxWindow);
    run.written.assign(kBoxWindow, 0);
    const int b = a.swizzle == CU_TENSOR_MAP_SWIZZLE_32B ? 1 : a.swizzle == CU_TENSOR_MAP_SWIZZLE_64B ? 2
                : a.swizzle == CU_TENSOR_MAP_SWIZZLE_128B ? 3 : 0;
    for (uint32_t i = 0; i < p.box_bytes; ++i) run.written[c.dst + cute_swizzle(b, i)] = 1;
    return run;
}

class TmaBox : public Seeded {};

TEST_P(TmaBox, LandsSwizzledWithOutOfBoundsFill) {
    for (const BoxCase& c : box_cases()) {
        SCOPED_TRACE(c.name);
        const BoxRun run = run_box(c);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        int bad = 0;
        std::string first;
        for (uint32_t i = 0; i < kBoxWindow - 256; ++i)
            if (run.written[i] && run.raw[i] != run.want[i] && bad++ == 0)
                first = "byte " + std::to_string(i) + ": " + std::to_string(run.raw[i]) + " vs " + std::to_string(run.want[i]);
        EXPECT_EQ(bad, 0) << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, TmaBox, ::testing::Values(-1, 1, 2), seed_name);

// ---- injected faults ------------------------------------------------------------------------------------

struct TmaFaultCase {
    const char* name;
    TmaFault fault;
    const char* instruction;  // part of the report
    const char* expect;       // part of the report
};

const TmaFaultCase kTmaFaults[] = {
    {"destination off 128 bytes", TmaFault::dst_misaligned, "cp.async.bulk.tensor.3d", "shared offset 0x40 is not 128-byte aligned"},
    {"destination off the swizzle period", TmaFault::dst_off_swizzle, "cp.async.bulk.tensor.3d", "1024-byte period"},
    {"box past the window", TmaFault::dst_past_window, "cp.async.bulk.tensor.3d", "runs past"},
    {"barrier in global memory", TmaFault::bar_in_global, "cp.async.bulk.tensor.3d", "is not inside the block's shared window"},
    {"barrier misaligned", TmaFault::bar_misaligned, "cp.async.bulk.tensor.3d", "not 8-byte aligned"},
    {"map of zeros", TmaFault::map_not_encoded, "cp.async.bulk.tensor.3d", "not written by cuTensorMapEncodeTiled"},
    {"map edited", TmaFault::map_edited, "prefetch.tensormap", "changed after"},
    {"map misaligned", TmaFault::map_misaligned, "prefetch.tensormap", "not 64-byte aligned"},
    {"map in shared memory", TmaFault::map_in_shared, "prefetch.tensormap", "must be in the kernel's parameters"},
    {"rank mismatch", TmaFault::rank_mismatch, "cp.async.bulk.tensor.4d", "a 4d instruction with a tensor map of rank 3"},
    {"barrier never initialised", TmaFault::bar_not_initialised, "cp.async.bulk.tensor.3d", "issued by thread"},
    {"expect_tx short of the box", TmaFault::expect_too_few, "(issued by thread", "more transaction bytes completed"},
    {"multicast past the cluster", TmaFault::mask_outside_cluster, "multicast::cluster", "names rank 1, but the cluster has 1"},
    {"multicast to nobody", TmaFault::mask_zero, "multicast::cluster", "cta_mask is 0"},
    {"box prefetch outside the buffers", TmaFault::source_past_buffers, "cp.async.bulk.prefetch.tensor.3d",
     "lie outside the launch's buffers: "},
    {"box load outside the buffers", TmaFault::load_past_buffers, "cp.async.bulk.tensor.3d", "lie outside the launch's buffers: "},
    // A plain read of the box right after the issue, before the barrier's wait: a race with the
    // landing (without the check it would read the 0xff poison).
    {"read before the wait", TmaFault::read_before_wait, "ld.shared", "which a TMA writes through the async proxy"},
};

class TmaFaults : public Seeded {};

TEST_P(TmaFaults, AreReportedNamingBlockThreadAndInstruction) {
    alignas(128) static unsigned char zeros[256] = {};
    alignas(128) static unsigned char copy[256];
    for (const TmaFaultCase& f : kTmaFaults) {
        SCOPED_TRACE(f.name);
        sim::clear_last_fault();
        BoxCase c = box_cases()[0];
        if (f.fault == TmaFault::mask_outside_cluster || f.fault == TmaFault::mask_zero) {
            c.args.rank = 2, c.args.dim[1] = 64, c.coords[1] = 0;
        }
        const CUtensorMap* map_ptr = nullptr;
        if (f.fault == TmaFault::map_not_encoded) map_ptr = reinterpret_cast<const CUtensorMap*>(zeros);
        if (f.fault == TmaFault::map_edited || f.fault == TmaFault::map_misaligned) {
            EncodeArgs a = c.args;
            MapStorage storage;
            ASSERT_EQ(encode(a, storage), CUDA_SUCCESS);
            const size_t at = f.fault == TmaFault::map_misaligned ? 16 : 0;
            std::memcpy(copy + at, storage.bytes, 128);
            if (f.fault == TmaFault::map_edited) copy[17] ^= 0x40;  // the tensor's address
            map_ptr = reinterpret_cast<const CUtensorMap*>(copy + at);
        }
        run_box(c, f.fault, map_ptr);
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        const std::string report = sim::last_fault();
        EXPECT_NE(report.find("block (0,0,0) thread "), std::string::npos) << report;
        EXPECT_NE(report.find(f.instruction), std::string::npos) << report;
        EXPECT_NE(report.find(f.expect), std::string::npos) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, TmaFaults, ::testing::Values(-1, 1), seed_name);

// ---- a stage released while lanes still read it ----------------------------------------------------

struct ScopedSchedule {
    explicit ScopedSchedule(const char* setting) { sim::set_schedule(setting); }
    ~ScopedSchedule() { sim::set_schedule(std::getenv("VELKO_SIM_SCHEDULE")); }
};

constexpr int kReleaseRounds = 4;

// Runs the release kernel; returns the rounds' rows as the lanes copied them, and src.
std::vector<uint16_t> run_release(TmaReleaseFault fault, std::vector<uint16_t>& src) {
    src.resize(kReleaseRounds * 256);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t(i * 40503u + 7u);
    std::vector<uint32_t> out(kReleaseRounds * 128, 0);
    sim::LaunchBuffers buffers{{"src", src.data(), src.size() * 2, nullptr, 16, false},
                               {"out", out.data(), out.size() * 4, nullptr, 16, true}};
    EXPECT_TRUE(run_tma_release({src.data(), out.data(), kReleaseRounds, fault}));
    std::vector<uint16_t> got(src.size());
    std::memcpy(got.data(), out.data(), got.size() * 2);
    return got;
}

// With a __syncwarp between the lanes' reads and the elected lane's release, every round reads its
// own row, whichever side runs ahead.
TEST(TmaRelease, SyncwarpBeforeTheReleaseOrdersTheRefill) {
    for (const char* schedule : {"", "ahead:1", "behind:1"})
        for (int seed : {-1, 1, 2}) {
            SCOPED_TRACE(std::string(schedule) + " seed " + std::to_string(seed));
            ScopedSchedule sched(schedule);
            if (seed >= 0) sim::set_seed(uint64_t(seed));
            else sim::clear_seed();
            sim::clear_last_fault();
            std::vector<uint16_t> src;
            const std::vector<uint16_t> got = run_release(TmaReleaseFault::none, src);
            sim::clear_seed();
            ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
            EXPECT_EQ(got, src);
        }
}

// Without it the refill races with the other lanes' reads, in either order: the producer running
// ahead refills the stage before they read (their reads are not ordered after the new box's
// completion), the producer kept behind issues the refill after they read (their reads are not
// ordered before the issue).
TEST(TmaRelease, ReleaseBeforeTheLanesReadIsReportedInEitherOrder) {
    struct Case {
        const char* schedule;
        int seed;
        const char* instruction;  // part of the report ("" : either)
        const char* expect;
    };
    const char* kRefillFirst = "which a TMA writes through the async proxy, before this thread is ordered after";
    const char* kReadsFirst = "read through the generic proxy (ld.shared) without that read being ordered before this issue";
    const Case cases[] = {
        {"ahead:1", -1, "ld.shared: ", kRefillFirst},
        {"", -1, "", ""},
        {"behind:1", -1, "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes (issued by thread 3",
         kReadsFirst},
        {"", 1, "", ""},
        {"", 2, "", ""},
        {"behind:0", 3, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.schedule) + " seed " + std::to_string(c.seed));
        ScopedSchedule sched(c.schedule);
        if (c.seed >= 0) sim::set_seed(uint64_t(c.seed));
        else sim::clear_seed();
        sim::clear_last_fault();
        std::vector<uint16_t> src;
        run_release(TmaReleaseFault::release_before_reads, src);
        sim::clear_seed();
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        const std::string report = sim::last_fault();
        EXPECT_NE(report.find("block (0,0,0) thread "), std::string::npos) << report;
        EXPECT_NE(report.find(c.instruction), std::string::npos) << report;
        if (*c.expect) EXPECT_NE(report.find(c.expect), std::string::npos) << report;
        else EXPECT_TRUE(report.find(kRefillFirst) != std::string::npos || report.find(kReadsFirst) != std::string::npos)
            << report;
    }
}

}  // namespace
