#pragma once
// The launch of an attention kernel, shared by the kernels: the geometry the kernels are built
// for, checked; the causal or non-causal instantiation with its dynamic shared memory; then the
// combine launch. Every failed check or runtime call ends the process; nothing waits for the
// device.

#include <cstddef>

#include <cuda_runtime_api.h>

#include "velko_mla/arch.h"
#include "velko_mla/mla_check.h"
#include "velko_mla/mla_combine.h"
#include "velko_mla/velko_mla_params.h"

namespace velko {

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
