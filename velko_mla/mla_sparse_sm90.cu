// The sparse attention kernel (fp8_656 cache, bf16 math) of both element types and its launchers.

#include "velko_mla/mla_sparse_kernel.h"

template void run_mla_sparse<cutlass::bfloat16_t>(const Velko_fwd_mla_params& params, const Velko_sparse_args& args,
                                                   cudaStream_t stream);
template void run_mla_sparse<cutlass::half_t>(const Velko_fwd_mla_params& params, const Velko_sparse_args& args,
                                              cudaStream_t stream);
