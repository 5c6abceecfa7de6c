#pragma once
// The operators of the library, as the binding registers them (torch-ext/torch_binding.cpp):
// defined in velko_mla_api.cu.

#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

// The same schedule with the cost of one piece given, in key blocks (get_mla_metadata uses 5).
std::vector<at::Tensor> get_mla_metadata_with_overhead(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                                       const int64_t num_heads_k,
                                                       const int64_t fixed_overhead_num_blocks);

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits);

void mha_fwd_kvcache_mla_out(const at::Tensor& q, const at::Tensor& kcache,
                             const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                             const at::Tensor& seqlens_k, const at::Tensor& block_table,
                             const double softmax_scale, bool is_causal,
                             const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                             at::Tensor& out, at::Tensor& lse);

// The same step over an FP8 cache (kcache uint8 [pages, 64, h_k, 656]: fp8_656, or float8_e4m3fn
// [pages, 64, h_k, 576]: fp8_576 with kv_scale float32 [1] on q's device) into out and lse, in
// q's dtype (bf16 or fp16). fp8_math=True (FP8 MMAs) is refused as not built yet.
void mha_fwd_kvcache_mla_fp8(const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v,
                             const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
                             bool is_causal, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                             const std::optional<at::Tensor>& kv_scale, bool fp8_math, at::Tensor& out,
                             at::Tensor& lse);

// Sparse decode (velko_sparse_api.cu): every query position attends to its own k cached tokens of
// an fp8_656 cache (uint8 [pages, 64, 656] or [pages, 64, 1, 656]), named by indices int32
// [b, s_q, k] (page * 64 + row, or -1 for none), into out [b, s_q, h, 512] (q's dtype) and lse
// float32 [b, h, s_q].
void sparse_fwd_kvcache_mla(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& indices,
                            const double softmax_scale, at::Tensor& out, at::Tensor& lse);

// The name of the attention kernel a decode call with these q and kcache runs (VELKO_MLA_KERNEL
// honoured). Reads only shapes, strides and addresses.
std::string attention_kernel(const at::Tensor& q, const at::Tensor& kcache);

// The names of the attention kernels, the values VELKO_MLA_KERNEL takes.
std::vector<std::string> attention_kernels();
