#pragma once
// One fp8_656 cache row as 16-bit key elements, 8 columns at a time: what a kernel that lands raw
// rows in shared memory runs to form the 16-bit tile its warpgroup MMAs read.
//
// fp8_656 row: bytes 0-511 are 512 e4m3 latent values, 512-527 four float32 scales (scale b for
// values 128b .. 128b + 127), 528-655 the 64 rope values in bf16. A latent value is e4m3 x its
// block's scale, formed in float32 and rounded once to the element type; the rope values are
// copied (bf16) or rounded to f16.

#include <cstdint>
#include <type_traits>

#include <cute/config.hpp>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "velko_mla/arch.h"

namespace velko::fp8_rows {

constexpr int kRow656Bytes = 656;
constexpr int kRow656ScaleCol = 512;  // byte offset of the 4 float32 block scales
constexpr int kRow656RopeCol = 528;   // byte offset of the 64 bf16 rope values
constexpr int kLatentCols = 512;

// Two floats as two elements, low | high << 16.
template <class Element>
__forceinline__ __device__ uint32_t pack_pair(float lo, float hi) {
    const Element a = arch::to_element<Element>(lo), b = arch::to_element<Element>(hi);
    return uint32_t(a.raw()) | uint32_t(b.raw()) << 16;
}

// 8 latent values (8 e4m3 bytes in column order) times their block's scale, as 8 elements.
template <class Element>
__forceinline__ __device__ uint4 latent8(uint2 bytes, float scale) {
    uint32_t out[4];
    CUTE_UNROLL
    for (int j = 0; j < 4; ++j) {
        const uint32_t word = j < 2 ? bytes.x : bytes.y;
        const uint32_t h2 = arch::cvt_f16x2_e4m3x2(uint16_t(word >> (16 * (j % 2))));  // exact
        const float lo = float(cutlass::half_t::bitcast(uint16_t(h2)));
        const float hi = float(cutlass::half_t::bitcast(uint16_t(h2 >> 16)));
        out[j] = pack_pair<Element>(lo * scale, hi * scale);
    }
    return make_uint4(out[0], out[1], out[2], out[3]);
}

// 8 bf16 rope values as 8 elements (a copy for bf16, rounded for f16).
template <class Element>
__forceinline__ __device__ uint4 rope8(uint4 rope) {
    if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
        return rope;
    } else {
        const uint32_t w[4] = {rope.x, rope.y, rope.z, rope.w};
        uint32_t out[4];
        CUTE_UNROLL
        for (int j = 0; j < 4; ++j) {
            out[j] = pack_pair<Element>(float(cutlass::bfloat16_t::bitcast(uint16_t(w[j]))),
                                        float(cutlass::bfloat16_t::bitcast(uint16_t(w[j] >> 16))));
        }
        return make_uint4(out[0], out[1], out[2], out[3]);
    }
}

// Columns col .. col + 7 (col a multiple of 8, below 576) of the fp8_656 row at `row` (shared
// memory, 16-byte aligned) as 8 elements of the key.
template <class Element>
__forceinline__ __device__ uint4 row656_piece(const uint8_t* row, int col) {
    if (col < kLatentCols) {
        return latent8<Element>(*reinterpret_cast<const uint2*>(row + col),
                                *reinterpret_cast<const float*>(row + kRow656ScaleCol + (col / 128) * 4));
    }
    return rope8<Element>(*reinterpret_cast<const uint4*>(row + kRow656RopeCol + (col - kLatentCols) * 2));
}

}  // namespace velko::fp8_rows
