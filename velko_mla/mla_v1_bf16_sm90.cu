// The v1 attention kernels of cutlass::bfloat16_t and their launchers, and the combine kernels of
// cutlass::bfloat16_t that both attention kernels launch.

#include "velko_mla/mla_v1_kernel.h"

template void run_mla_v1<cutlass::bfloat16_t, false>(Velko_fwd_mla_params& params, cudaStream_t stream);
template void run_mla_v1<cutlass::bfloat16_t, true>(Velko_fwd_mla_params& params, cudaStream_t stream);
template void run_velko_combine_mla<cutlass::bfloat16_t>(Velko_fwd_mla_params& params, cudaStream_t stream);
