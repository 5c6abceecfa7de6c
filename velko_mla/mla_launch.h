#pragma once
// The launch of an attention kernel, shared by the kernels: the geometry the kernels are built
// for, checked; the causal or non-causal instantiation with its dynamic shared memory; then the
// combine launch. Every failed check or runtime call ends the process; nothing waits for the
// device.

#include <cstddef>
#include <cstring>
#include <type_traits>

#include <cuda_runtime_api.h>
#include <cutlass/bfloat16.h>

#include "velko_mla/arch.h"
#include "velko_mla/mla_check.h"
#include "velko_mla/mla_combine.h"
#include "velko_mla/velko_mla_params.h"

// The record of one launch of a TMA kernel: the common record plus the two tensor maps (in
// parameter space, where TMA may read them).
struct Velko_fwd_mla_ws_params {
    Velko_fwd_mla_params p;
    CUtensorMap tma_q;  // folded q [batch][seqlen_q][heads_k][576], box 64 x 1 x 64 x 1
    CUtensorMap tma_k;  // kcache [pages][64][heads_k][576], box 64 x 1 x 64 x 1
};

namespace velko {

// The tensor maps of q and kcache for params: boxes of 64 rows x 64 columns (one 128-byte swizzle
// span of the element type, one panel of a tile), 128-byte swizzle, the layout the MMAs read.
template <typename Element>
Velko_fwd_mla_ws_params make_ws_params(const Velko_fwd_mla_params& params) {
    Velko_fwd_mla_ws_params wp;
    std::memset(&wp, 0, sizeof(wp));
    wp.p = params;
    const CUtensorMapDataType dtype =
        std::is_same_v<Element, cutlass::bfloat16_t> ? CU_TENSOR_MAP_DATA_TYPE_BFLOAT16 : CU_TENSOR_MAP_DATA_TYPE_FLOAT16;
    constexpr cuuint64_t kElem = sizeof(Element);
    const cuuint32_t box[4] = {64, 1, 64, 1};
    const cuuint32_t unit[4] = {1, 1, 1, 1};
    {
        const cuuint64_t dims[4] = {cuuint64_t(params.d_qk), cuuint64_t(params.num_heads), cuuint64_t(params.seqlen_q),
                                    cuuint64_t(params.batch_size)};
        const cuuint64_t strides[3] = {cuuint64_t(params.q_head_stride) * kElem, cuuint64_t(params.q_row_stride) * kElem,
                                       cuuint64_t(params.q_batch_stride) * kElem};
        MLA_HOST_CHECK(arch::encode_tensor_map_tiled(
                           &wp.tma_q, dtype, 4, params.q_ptr, dims, strides, box, unit, CU_TENSOR_MAP_INTERLEAVE_NONE,
                           CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                           CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS);
    }
    {
        const cuuint64_t dims[4] = {cuuint64_t(params.d_qk), cuuint64_t(params.num_heads),
                                    cuuint64_t(params.page_block_size), cuuint64_t(params.num_pages)};
        const cuuint64_t strides[3] = {cuuint64_t(params.k_head_stride) * kElem, cuuint64_t(params.k_row_stride) * kElem,
                                       cuuint64_t(params.k_batch_stride) * kElem};
        MLA_HOST_CHECK(arch::encode_tensor_map_tiled(
                           &wp.tma_k, dtype, 4, params.k_ptr, dims, strides, box, unit, CU_TENSOR_MAP_INTERLEAVE_NONE,
                           CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                           CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS);
    }
    return wp;
}

// The geometry every attention kernel is built for: 512 value columns read from the key rows,
// pages of one key tile.
template <typename Kernel_traits>
void check_built_geometry(const Velko_fwd_mla_params& params) {
    MLA_HOST_CHECK(params.d_v == 512);
    MLA_HOST_CHECK(params.k_ptr == params.v_ptr);
    MLA_HOST_CHECK(params.page_block_size == Kernel_traits::kBlockN);
}

// Query tiles of one (head, SM part): the grid's x dimension.
template <typename Kernel_traits>
int num_m_blocks(const Velko_fwd_mla_params& params) {
    return (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
}

// One attention launch of kKernel (an instantiation for one element type and causal flag) with
// the record args, as a cluster launch where kCluster; then the combine kernel of Element, unless
// the attention kernel merges the pieces itself.
template <auto kKernel, typename Element, bool kCluster, class Args>
void launch_attention(Velko_fwd_mla_params& params, dim3 grid, dim3 block, dim3 cluster, size_t smem_size,
                      cudaStream_t stream, const Args& args) {
    MLA_CUDA_OK(arch::set_max_dynamic_smem<kKernel>(smem_size));
    if constexpr (kCluster) {
        arch::launch_cluster<kKernel>(grid, block, cluster, smem_size, stream, args);
    } else {
        arch::launch<kKernel>(grid, block, smem_size, stream, args);
    }
    MLA_CUDA_OK(cudaGetLastError());
    // With merge counters the attention kernel merges the split sequences itself (mla_merge.h).
    if (params.merge_counters_ptr == nullptr) run_velko_combine_mla<Element>(params, stream);
}

}  // namespace velko
