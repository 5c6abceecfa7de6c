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

// One attention launch: Kernel::entry<Is_causal> with the record args, as a cluster launch where
// Kernel::kCluster says so; then the combine kernel of its element type.
template <class Kernel, bool Is_causal, class Args>
void launch_attention(Velko_fwd_mla_params& params, dim3 grid, dim3 block, dim3 cluster, size_t smem_size,
                      cudaStream_t stream, const Args& args) {
    constexpr auto kernel = Kernel::template entry<Is_causal>;
    MLA_CUDA_OK(arch::set_max_dynamic_smem<kernel>(smem_size));
    if constexpr (Kernel::kCluster) {
        arch::launch_cluster<kernel>(grid, block, cluster, smem_size, stream, args);
    } else {
        arch::launch<kernel>(grid, block, smem_size, stream, args);
    }
    MLA_CUDA_OK(cudaGetLastError());
    run_velko_combine_mla<typename Kernel::Element>(params, stream);
}

}  // namespace velko
