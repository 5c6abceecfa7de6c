#pragma once
// The combine kernel of every attention kernel: one block of 128 threads per output row merges
// the pieces of a split sequence by their LSE weights (warp 0 reads the pieces' LSE and forms the
// weights in shared memory; every thread then sums four output columns over the pieces). Rows of
// sequences with one split are left as the attention kernel wrote them. Its launcher picks the
// split capacity that holds num_sm_parts splits.

#include <cmath>
#include <cstdint>

#include <cute/tensor.hpp>

#include "velko_mla/arch.h"
#include "velko_mla/mla_check.h"
#include "velko_mla/mla_device_checks.h"
#include "velko_mla/velko_mla_params.h"

namespace velko {

// Combine: one block per output row merges the pieces of a split sequence by their LSE weights;
// rows of sequences with one split are left as the attention kernel wrote them.
constexpr int kCombineThreads = 128;

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(kCombineThreads)
velko_fwd_splitkv_mla_combine_kernel(Velko_fwd_mla_params params) {
    constexpr int kNThreads = kCombineThreads;
    static_assert(kHeadDimV == 4 * kNThreads, "each thread owns four consecutive output columns");
    static_assert(kMaxSplits % 32 == 0, "warp 0 holds kMaxSplits / 32 split values per lane");
    constexpr int kNLsePerThread = kMaxSplits / 32;
    VELKO_SHARED(ElementAccum[kMaxSplits], sLseScale);

    const int tidx = threadIdx.x;
    const int rows_per_batch = params.num_heads * params.seqlen_q;
    const int batch_idx = blockIdx.x / rows_per_batch;
    const int row = blockIdx.x % rows_per_batch;
    // The splits of this sequence have the global numbers split_offset ... + actual_num_splits - 1.
    const int split_offset = arch::ld_global(params.num_splits_ptr + batch_idx);
    const int actual_num_splits = arch::ld_global(params.num_splits_ptr + batch_idx + 1) - split_offset;
    MLA_DEVICE_REQUIRE(actual_num_splits <= kMaxSplits);
    if (actual_num_splits == 1) return;
    MLA_DEVICE_REQUIRE(split_offset >= 0 && split_offset + actual_num_splits <= params.batch_size + params.num_sm_parts);

    const index_t first_split_row = index_t(split_offset) * rows_per_batch + row;
    const ElementAccum* lse_accum = static_cast<const ElementAccum*>(params.softmax_lse_accum_ptr) + first_split_row;

    const int warp_idx = __shfl_sync(0xffffffff, tidx / 32, 0);
    if (warp_idx == 0) {
        ElementAccum lse_split[kNLsePerThread];
        CUTE_UNROLL
        for (int k = 0; k < kNLsePerThread; ++k) {
            const int split = tidx + 32 * k;
            lse_split[k] = split < actual_num_splits ? arch::ld_global(lse_accum + index_t(split) * rows_per_batch)
                                                     : -INFINITY;
        }
        ElementAccum max_lse = -INFINITY;
        CUTE_UNROLL
        for (int k = 0; k < kNLsePerThread; ++k) { max_lse = fmaxf(max_lse, lse_split[k]); }
        CUTE_UNROLL
        for (int offset = 16; offset >= 1; offset /= 2) {
            max_lse = fmaxf(max_lse, __shfl_xor_sync(0xffffffff, max_lse, offset));
        }
        max_lse = max_lse == -INFINITY ? 0.0f : max_lse;  // every split empty: weights all 0
        ElementAccum sum_lse = 0.0f;
        CUTE_UNROLL
        for (int k = 0; k < kNLsePerThread; ++k) { sum_lse = sum_lse + expf(lse_split[k] - max_lse); }
        CUTE_UNROLL
        for (int offset = 16; offset >= 1; offset /= 2) {
            sum_lse = sum_lse + __shfl_xor_sync(0xffffffff, sum_lse, offset);
        }
        const ElementAccum global_lse =
            (sum_lse == 0.0f || sum_lse != sum_lse) ? INFINITY : logf(sum_lse) + max_lse;
        if (tidx == 0) { arch::st_global(static_cast<ElementAccum*>(params.softmax_lse_ptr) + blockIdx.x, global_lse); }
        CUTE_UNROLL
        for (int k = 0; k < kNLsePerThread; ++k) {
            const int split = tidx + 32 * k;
            if (split < actual_num_splits) { sLseScale[split] = expf(lse_split[k] - global_lse); }
        }
    }
    __syncthreads();

    const ElementAccum* o_accum = static_cast<const ElementAccum*>(params.o_accum_ptr) +
                                  first_split_row * kHeadDimV + 4 * tidx;
    const index_t split_step = index_t(rows_per_batch) * kHeadDimV;
    float4 acc = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    for (int split = 0; split < actual_num_splits; ++split) {
        const ElementAccum w = sLseScale[split];
        const float4 o = arch::ld_global(reinterpret_cast<const float4*>(o_accum + split * split_step));
        acc.x = fmaf(o.x, w, acc.x);
        acc.y = fmaf(o.y, w, acc.y);
        acc.z = fmaf(o.z, w, acc.z);
        acc.w = fmaf(o.w, w, acc.w);
    }

    const int head = row / params.seqlen_q;
    const int q = row % params.seqlen_q;
    const index_t out_offset = batch_idx * params.o_batch_stride + head * params.o_head_stride +
                               q * params.o_row_stride + 4 * tidx;
    const Element e0 = arch::to_element<Element>(acc.x), e1 = arch::to_element<Element>(acc.y);
    const Element e2 = arch::to_element<Element>(acc.z), e3 = arch::to_element<Element>(acc.w);
    uint2 packed;
    packed.x = uint32_t(e0.raw()) | (uint32_t(e1.raw()) << 16);
    packed.y = uint32_t(e2.raw()) | (uint32_t(e3.raw()) << 16);
    arch::st_global(reinterpret_cast<uint2*>(static_cast<Element*>(params.o_ptr) + out_offset), packed);
}

}  // namespace velko

// The combine launch of either attention kernel: the capacity that holds num_sm_parts splits.
template <typename Element>
void run_velko_combine_mla(Velko_fwd_mla_params& params, cudaStream_t stream) {
    using ElementAccum = float;
    using index_t = int64_t;
    constexpr int kHeadDimV = 512;
    const dim3 grid_combine(params.batch_size * params.num_heads * params.seqlen_q, 1, 1);
    const dim3 block_combine(velko::kCombineThreads, 1, 1);
    if (params.num_sm_parts <= 32) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 32>>(
            grid_combine, block_combine, 0, stream, params);
    } else if (params.num_sm_parts <= 64) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 64>>(
            grid_combine, block_combine, 0, stream, params);
    } else if (params.num_sm_parts <= 96) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 96>>(
            grid_combine, block_combine, 0, stream, params);
    } else if (params.num_sm_parts <= 128) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 128>>(
            grid_combine, block_combine, 0, stream, params);
    } else if (params.num_sm_parts <= 160) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 160>>(
            grid_combine, block_combine, 0, stream, params);
    } else {
        MLA_HOST_CHECK(false);
    }
    MLA_CUDA_OK(cudaGetLastError());
}
