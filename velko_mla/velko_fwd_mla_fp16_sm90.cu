// The split-KV attention and combine kernels of cutlass::half_t and their launchers.

#include "velko_mla/velko_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Velko_fwd_mla_params& params, cudaStream_t stream);
template void run_velko_combine_mla<cutlass::half_t>(Velko_fwd_mla_params& params, cudaStream_t stream);
