// The TMA model: the tensor-map encoder's validation (a table of argument sets, each breaking one
// of the driver's rules), the swizzled shared-memory positions against CuTe's swizzle functors
// and GMMA layouts, and box addressing with element strides and out-of-bounds coordinates.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace
