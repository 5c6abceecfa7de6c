// The v2 (warp-specialised) attention kernels of both element types and their launcher; the
// combine kernels they launch are those of the v1 units.

#include "velko_mla/mla_v2_kernel.h"

extern template void run_velko_combine_mla<cutlass::bfloat16_t>(Velko_fwd_mla_params& params, cudaStream_t stream);
extern template void run_velko_combine_mla<cutlass::half_t>(Velko_fwd_mla_params& params, cudaStream_t stream);

template void run_mha_fwd_splitkv_mla_ws<cutlass::bfloat16_t, 576>(Velko_fwd_mla_params& params, int num_pages,
                                                                   cudaStream_t stream);
template void run_mha_fwd_splitkv_mla_ws<cutlass::half_t, 576>(Velko_fwd_mla_params& params, int num_pages,
                                                               cudaStream_t stream);
