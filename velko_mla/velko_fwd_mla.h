#pragma once
// Entries of the split-KV MLA decode attention: one launcher per attention kernel, element type
// (cutlass::bfloat16_t, cutlass::half_t) and causal flag. Each checks the geometry it is built for
// and enqueues its attention kernel and the combine kernel on the given stream.

#include <cuda_runtime_api.h>

#include "velko_mla/velko_mla_params.h"

using AttentionLauncher = void (*)(Velko_fwd_mla_params& params, cudaStream_t stream);

// v1 (mla_v1_kernel.h): cp.async loads behind block barriers; runs wherever the geometry fits.
template <typename T, bool Is_causal>
void run_mla_v1(Velko_fwd_mla_params& params, cudaStream_t stream);

// v2 (mla_v2_kernel.h): warp-specialised, a TMA producer, an mbarrier stage ring, clusters of the
// query tiles of an SM part; the same results from the same records. It reads q and kcache through
// tensor maps, so both need tensor-map addressable layouts (velko_mla_api.cu says which);
// params.num_pages bounds the page ids it accepts.
template <typename T, bool Is_causal>
void run_mla_v2(Velko_fwd_mla_params& params, cudaStream_t stream);

// The FP8-cache kernel (mla_fp8_kernel.h): the v2 roles over e4m3 tiles that TMA lands at half the
// bytes, dequantised into a 16-bit tile for 16-bit MMAs; params.kv_layout picks the layout
// (fp8_656 or fp8_576, whose scale it reads from params.kv_scale_ptr).
template <typename T, bool Is_causal>
void run_mla_fp8(Velko_fwd_mla_params& params, cudaStream_t stream);

// v3 (mla_v3_kernel.h): v2's roles and loads with the two consumer warpgroups computing the scores
// of alternate key tiles, so that the tensor cores run the next tile's first score MMAs during
// each softmax; key tiles in a ring of 8 KB panels. The same inputs as v2.
template <typename T, bool Is_causal>
void run_mla_v3(Velko_fwd_mla_params& params, cudaStream_t stream);
