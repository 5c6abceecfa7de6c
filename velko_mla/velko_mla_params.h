#pragma once
// The by-value parameter records of the kernels. One declaration, shared by host and device code.

#include <cstdint>

// Int32 words per SM part in the tile schedule; words 0-4 are used (begin_idx, begin_seqlen,
// end_idx, end_seqlen, begin_n_split_idx), words 5-7 are written as zeros.
static constexpr int TileSchedulerMetaDataSize = 8;

// One decode-attention call: the only argument of the split-KV attention and combine kernels.
// Sizes are in the folded layout (query heads of one key/value head become rows); strides are
// element counts. Accumulators are dense float32:
//   softmax_lse_accum [batch_size + num_sm_parts][num_heads][seqlen_q]
//   o_accum           [batch_size + num_sm_parts][num_heads][seqlen_q][d_v]
struct Velko_fwd_mla_params {
    int32_t batch_size;
    int32_t seqlen_q;
    int32_t d_qk;
    int32_t d_v;
    int32_t num_heads;
    int32_t num_heads_per_head_k;
    bool is_causal;
    float softmax_scale;
    float softmax_scale_log2;
    int32_t* __restrict__ seqlens_k_ptr;

    void* __restrict__ q_ptr;
    void* __restrict__ k_ptr;
    void* __restrict__ v_ptr;
    void* __restrict__ o_ptr;
    void* __restrict__ softmax_lse_ptr;

    int64_t q_batch_stride;
    int64_t k_batch_stride;
    int64_t o_batch_stride;
    int64_t q_row_stride;
    int64_t k_row_stride;
    int64_t o_row_stride;
    int64_t q_head_stride;
    int64_t k_head_stride;
    int64_t o_head_stride;

    int32_t* __restrict__ block_table_ptr;
    int64_t block_table_batch_stride;
    int32_t page_block_size;

    int32_t* __restrict__ tile_scheduler_metadata_ptr;
    int32_t num_sm_parts;
    int32_t* __restrict__ num_splits_ptr;

    void* __restrict__ softmax_lse_accum_ptr;
    void* __restrict__ o_accum_ptr;

    // Bounds of the device data the host cannot see without waiting: the kernels' device checks
    // refuse a page id outside [0, num_pages) and a key length past the block table's row.
    int32_t num_pages;               // kcache dimension 0
    int32_t max_num_blocks_per_seq;  // block_table dimension 1

    // The cache's format (k_ptr's bytes; strides count its elements: bytes for the FP8 layouts).
    // fp8_656 rows: 512 e4m3 latent values, 4 float32 block scales, 64 bf16 rope values; fp8_576
    // rows: 576 e4m3 values with one float32 scale for the cache, read from kv_scale_ptr.
    int32_t kv_layout;                   // a KvLayout
    const float* __restrict__ kv_scale_ptr;  // fp8_576: [1] on the device; null otherwise

    // The merge of split sequences: nullptr, the combine kernel's launch after the attention
    // kernel; else one zeroed counter per output tile [batch_size][num_heads][query tiles], and
    // the last piece of a tile to finish merges its partial results in the attention kernel
    // (mla_merge.h).
    int32_t* __restrict__ merge_counters_ptr;
};

enum KvLayout : int32_t { kKv16Bit = 0, kKvFp8_656 = 1, kKvFp8_576 = 2 };

// One scheduling call: the only argument of get_mla_metadata_kernel.
struct Mla_metadata_params {
    int32_t* __restrict__ seqlens_k_ptr;
    int32_t* __restrict__ tile_scheduler_metadata_ptr;
    int32_t* __restrict__ num_splits_ptr;
    int32_t batch_size;
    int32_t block_size_n;
    int32_t fixed_overhead_num_blocks;
    int32_t num_sm_parts;
};

static_assert(sizeof(Mla_metadata_params) == 40, "the metadata record is 40 bytes of parameter space");
