#pragma once
// Entry of the split-KV MLA decode attention: checks the fixed geometry and enqueues the attention
// and combine kernels of one element type on the given stream. Instantiated for
// cutlass::bfloat16_t and cutlass::half_t with Headdim 576.

#include <cuda_runtime_api.h>

#include "velko_mla/velko_mla_params.h"

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Velko_fwd_mla_params& params, cudaStream_t stream);

// The warp-specialised kernel (TMA producer, mbarrier ring, clusters of the query tiles of an SM
// part): the same results from the same records. It reads q and kcache through tensor maps, so
// both need 16-byte aligned addresses and strides (see velko_mla_api.cu); num_pages bounds the
// page ids it accepts.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_ws(Velko_fwd_mla_params& params, int num_pages, cudaStream_t stream);
