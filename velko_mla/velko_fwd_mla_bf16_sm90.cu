// The split-KV attention and combine kernels of cutlass::bfloat16_t and their launchers.

#include "velko_mla/velko_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Velko_fwd_mla_params& params, cudaStream_t stream);
template void run_velko_combine_mla<cutlass::bfloat16_t>(Velko_fwd_mla_params& params, cudaStream_t stream);
