// The v3 (ping-pong) attention kernels of both element types and their launchers; the combine
// kernels they launch are those of the v1 units.

#include "velko_mla/mla_v3_kernel.h"

extern template void run_velko_combine_mla<cutlass::bfloat16_t>(Velko_fwd_mla_params& params, cudaStream_t stream);
extern template void run_velko_combine_mla<cutlass::half_t>(Velko_fwd_mla_params& params, cudaStream_t stream);

template void run_mla_v3<cutlass::bfloat16_t, false>(Velko_fwd_mla_params& params, cudaStream_t stream);
template void run_mla_v3<cutlass::bfloat16_t, true>(Velko_fwd_mla_params& params, cudaStream_t stream);
template void run_mla_v3<cutlass::half_t, false>(Velko_fwd_mla_params& params, cudaStream_t stream);
template void run_mla_v3<cutlass::half_t, true>(Velko_fwd_mla_params& params, cudaStream_t stream);
