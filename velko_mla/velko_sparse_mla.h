#pragma once
// Entry of the sparse MLA decode attention (mla_sparse_kernel.h): every query position attends to
// its own k cached tokens of an fp8_656 cache, named by token slot. One launcher per element type
// (cutlass::bfloat16_t, cutlass::half_t); it enqueues the attention kernel alone (no splits, no
// combine) on the given stream.

#include <cstdint>

#include <cuda_runtime_api.h>

#include "velko_mla/velko_mla_params.h"

// The index set of a sparse call.
struct Velko_sparse_args {
    const int32_t* __restrict__ indices;  // [batch][positions][topk]: page * 64 + row, or -1
    int64_t indices_batch_stride;         // elements
    int64_t indices_row_stride;           // elements, between positions
    int32_t topk;                         // a multiple of 64
    int32_t num_slots;                    // pages x 64: an entry is -1 or in [0, num_slots)
};

// params in the kernel's terms: batch_size; seqlen_q = query heads (a block's rows); num_heads =
// query positions; q strides (batch, position as q_row_stride, head as q_head_stride); the cache
// (k_ptr, k_batch_stride = page stride and k_row_stride = row stride, in bytes; num_pages); out
// (o_batch_stride, o_head_stride = position stride, o_row_stride = head stride); softmax_lse_ptr
// dense [batch][positions][heads]; softmax_scale and its base-2 form; kv_layout = kKvFp8_656.
template <typename T>
void run_mla_sparse(const Velko_fwd_mla_params& params, const Velko_sparse_args& args, cudaStream_t stream);
