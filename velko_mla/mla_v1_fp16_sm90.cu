// The v1 attention kernels of cutlass::half_t and their launchers, and the combine kernels of
// cutlass::half_t that both attention kernels launch.

#include "velko_mla/mla_v1_kernel.h"

template void run_mla_v1<cutlass::half_t, false>(Velko_fwd_mla_params& params, cudaStream_t stream);
template void run_mla_v1<cutlass::half_t, true>(Velko_fwd_mla_params& params, cudaStream_t stream);
template void run_velko_combine_mla<cutlass::half_t>(Velko_fwd_mla_params& params, cudaStream_t stream);
