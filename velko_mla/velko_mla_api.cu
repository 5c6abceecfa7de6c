// The two operators: argument checks, query folding, allocation, the parameter records, and the
// calls into the launchers. Nothing here waits for the device.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/TensorUtils.h>
#include <c10/util/Exception.h>
#include <torch/types.h>

#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "velko_mla/platform.h"
#include "velko_mla/velko_fwd_mla.h"
#include "velko_mla/velko_fwd_mla_metadata.h"
#include "velko_mla/velko_mla_api.h"
#include "velko_mla/velko_mla_params.h"

namespace {

constexpr int kBlockN = 64;           // key block / page length the kernels are built for
constexpr int kFixedOverheadBlocks = 5;  // scheduling cost of one sequence (piece), in key blocks
constexpr int kMaxFixedOverheadBlocks = 64;  // a piece dearer than 4096 keys: a mistake (and the validating mode's search ends here)
constexpr int kHeadDimV = 512;
constexpr int kMaxSmParts = 160;      // largest split capacity of the combine kernel

// A model's softmax scale is 1/sqrt(query-key head size) times a rope-scaling factor near 1, far
// below 1. A larger one is almost surely a head size or its square root passed for the inverse,
// and the kernels' base-2 exponents, scale * log2(e) * score in float32, lose precision as that
// product grows (a whole unit past 2^24) and overflow past 2^31.
constexpr double kMaxSoftmaxScale = 1.0;
constexpr const char* kSoftmaxScaleBoundWhy =
    " (a model's scale is 1/sqrt(head size) times a rope-scaling factor near 1; a larger one is usually a head "
    "size or its square root passed for the inverse)";

// TMA reads a tensor [outer][rows][heads][576] through a map over (576, heads, rows, outer): its
// address and strides must be multiples of 16 bytes, each stride must cover the dimensions below
// it (the encoder refuses overlapping dimensions), and no dimension may be empty (nor may a map's:
// a cache of 0 pages has none to encode).
bool tma_addressable(const at::Tensor& t, uintptr_t address) {
    const int64_t elem = static_cast<int64_t>(t.element_size());
    if (address % 16 != 0) return false;
    for (int d = 0; d < 4; ++d) {
        if (t.size(d) < 1) return false;
    }
    int64_t below = t.size(3) * elem;  // bytes of the dimensions inside the next one
    for (int d = 2; d >= 0; --d) {
        const int64_t stride = t.stride(d) * elem;
        if (stride % 16 != 0 || stride >= (int64_t(1) << 40) || stride < below) return false;
        below = stride * t.size(d);
    }
    return true;
}

// [b, s_q, h_q, 576] -> [b, s_q * h_q / h_k, h_k, 576]: the query heads of each key/value head
// folded into rows, row r = s * (h_q / h_k) + g (a copy only where q's strides allow no view).
at::Tensor fold_query_heads(const at::Tensor& q, int64_t num_heads_k) {
    const int64_t batch = q.size(0), seqlen_q = q.size(1), heads_q = q.size(2), head_size = q.size(3);
    return q.view({batch, seqlen_q, num_heads_k, heads_q / num_heads_k, head_size})
        .transpose(2, 3)
        .reshape({batch, seqlen_q * (heads_q / num_heads_k), num_heads_k, head_size});
}

// The attention kernels: a name (its VELKO_MLA_KERNEL value), the rule of where it applies (from
// the folded q, whose data lies at q_address, and the cache: shapes, strides and addresses only),
// a launcher per element type and causal flag, and whether it is built with the merge of split
// sequences inside (VELKO_MLA_COMBINE=fused; a call that asks for it of a kernel without it is
// refused). In the order they were added: a call runs the last one that applies, up to the one
// VELKO_MLA_KERNEL names (all of them when it is unset).
struct AttentionKernel {
    const char* name;  // its VELKO_MLA_KERNEL value
    bool (*applies)(const at::Tensor& q_folded, uintptr_t q_address, const at::Tensor& kcache);
    AttentionLauncher launch[2][2];  // [bfloat16, float16][non-causal, causal]
    bool fused_merge;                // has instantiations that merge split sequences themselves
};

// A cache of one of the FP8 layouts (uint8 rows of 656 bytes, float8_e4m3fn rows of 576): only the
// FP8 kernel reads one, and it reads no other.
bool is_fp8_cache(const at::Tensor& kcache) {
    return kcache.dtype() == at::kByte || kcache.dtype() == at::kFloat8_e4m3fn;
}

// Tensor maps over q and a 16-bit kcache (both builds run TMA, mbarriers and clusters).
bool tma_kernels_apply(const at::Tensor& q_folded, uintptr_t q_address, const at::Tensor& kcache) {
    return !is_fp8_cache(kcache) && tma_addressable(q_folded, q_address) &&
           tma_addressable(kcache, reinterpret_cast<uintptr_t>(kcache.data_ptr()));
}

const AttentionKernel kAttentionKernels[] = {
    {"v1", [](const at::Tensor&, uintptr_t, const at::Tensor& kcache) { return !is_fp8_cache(kcache); },
     {{&run_mla_v1<cutlass::bfloat16_t, false>, &run_mla_v1<cutlass::bfloat16_t, true>},
      {&run_mla_v1<cutlass::half_t, false>, &run_mla_v1<cutlass::half_t, true>}},
     true},
    {"v2", &tma_kernels_apply,
     {{&run_mla_v2<cutlass::bfloat16_t, false>, &run_mla_v2<cutlass::bfloat16_t, true>},
      {&run_mla_v2<cutlass::half_t, false>, &run_mla_v2<cutlass::half_t, true>}},
     true},
    // FP8 caches, both layouts (the launcher picks the layout's instantiation); decode gives it
    // tensor-map addressable q and kcache.
    {"fp8", [](const at::Tensor&, uintptr_t, const at::Tensor& kcache) { return is_fp8_cache(kcache); },
     {{&run_mla_fp8<cutlass::bfloat16_t, false>, &run_mla_fp8<cutlass::bfloat16_t, true>},
      {&run_mla_fp8<cutlass::half_t, false>, &run_mla_fp8<cutlass::half_t, true>}},
     false},
    // The same inputs as v2; faster by the model wherever both apply.
    {"v3", &tma_kernels_apply,
     {{&run_mla_v3<cutlass::bfloat16_t, false>, &run_mla_v3<cutlass::bfloat16_t, true>},
      {&run_mla_v3<cutlass::half_t, false>, &run_mla_v3<cutlass::half_t, true>}},
     false},
};
constexpr int kNumAttentionKernels = int(sizeof(kAttentionKernels) / sizeof(kAttentionKernels[0]));

// The kernel a call with these tensors runs; a VELKO_MLA_KERNEL value that names no kernel is
// refused with the names that are valid.
const AttentionKernel& choose_attention_kernel(const at::Tensor& q_folded, uintptr_t q_address,
                                               const at::Tensor& kcache) {
    const char* env = std::getenv("VELKO_MLA_KERNEL");
    const std::string choice = env != nullptr ? env : "";
    int last = kNumAttentionKernels - 1;
    if (!choice.empty()) {
        while (last >= 0 && choice != kAttentionKernels[last].name) --last;
        if (last < 0) {
            std::string names;
            for (const AttentionKernel& k : kAttentionKernels) names += std::string(names.empty() ? "" : ", ") + k.name;
            TORCH_CHECK_VALUE(false, "VELKO_MLA_KERNEL must be one of ", names, " (or unset), got '", choice, "'");
        }
    }
    const auto applies = [&](int i) { return kAttentionKernels[i].applies(q_folded, q_address, kcache); };
    for (int i = last; i >= 0; --i) {
        if (applies(i)) return kAttentionKernels[i];
    }
    // None up to the named one reads this cache (a 16-bit kernel named for an FP8 cache): the
    // first after it that does. v1 reads every 16-bit cache and the FP8 kernel every FP8 cache.
    for (int i = last + 1; i < kNumAttentionKernels; ++i) {
        if (applies(i)) return kAttentionKernels[i];
    }
    TORCH_CHECK(false, "no attention kernel reads this cache");
}

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
    return get_mla_metadata_with_overhead(seqlens_k, num_heads_per_head_k, num_heads_k, kFixedOverheadBlocks);
}

std::vector<at::Tensor> get_mla_metadata_with_overhead(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                                       const int64_t num_heads_k,
                                                       const int64_t fixed_overhead_num_blocks) {
    // The schedule's cost of one piece, in key blocks (the scheduler sums it per sequence in int).
    TORCH_CHECK_VALUE(fixed_overhead_num_blocks >= 0 && fixed_overhead_num_blocks <= kMaxFixedOverheadBlocks,
                      "fixed_overhead_num_blocks must lie in [0, ", kMaxFixedOverheadBlocks, "], got ",
                      fixed_overhead_num_blocks);
    TORCH_CHECK(velko::platform::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
    TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32 (torch.int32), got ",
                seqlens_k.scalar_type());
    TORCH_CHECK(seqlens_k.dim() == 1, "seqlens_k must have shape (batch_size), got ", seqlens_k.sizes());
    TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");

    const int batch_size = static_cast<int>(seqlens_k.size(0));
    int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
    const auto options = seqlens_k.options();

    // The schedule kernel's working arrays hold at most MaxBatchSize - 1 sequences; refuse more
    // here rather than letting the launcher end the process.
    TORCH_CHECK(batch_size < MaxBatchSize, "get_mla_metadata supports at most ", MaxBatchSize - 1,
                " sequences, got ", batch_size);

    const int sm_count = velko::platform::current_device_properties().multiprocessor_count;

    // One SM part per group of (key/value heads x 64-row query blocks) multiprocessors, and no more
    // parts than the decode's combine kernel merges (a device of more than 160 multiprocessors
    // leaves some idle). The arithmetic stays in 64 bits: any count too large for the device is
    // refused as such, none wraps into a valid one.
    TORCH_CHECK(num_heads_k >= 1, "num_heads_k must be at least 1, got ", num_heads_k);
    TORCH_CHECK(num_heads_per_head_k >= 1, "num_heads_per_head_k must be at least 1, got ", num_heads_per_head_k);
    const int64_t blocks_m = (num_heads_per_head_k - 1) / 64 + 1;
    const int num_sm_parts =
        static_cast<int>(std::min<int64_t>(int64_t(sm_count) / num_heads_k / blocks_m, kMaxSmParts));
    TORCH_CHECK(num_sm_parts >= 1, "the head geometry (", num_heads_k, " key/value heads x ", blocks_m,
                " query blocks of 64 rows) needs more than the device's ", sm_count, " multiprocessors");

    at::Tensor tile_scheduler_metadata = at::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
    at::Tensor num_splits = at::empty({batch_size + 1}, options);
    int* tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
    int* num_splits_ptr = num_splits.data_ptr<int>();

    velko::platform::DeviceGuard device_guard{seqlens_k.device()};
    cudaStream_t stream = velko::platform::current_stream();

    Mla_metadata_params params = {};
    params.seqlens_k_ptr = seqlens_k_ptr;
    params.tile_scheduler_metadata_ptr = tile_scheduler_metadata_ptr;
    params.num_splits_ptr = num_splits_ptr;
    params.batch_size = batch_size;
    params.block_size_n = kBlockN;
    params.fixed_overhead_num_blocks = static_cast<int>(fixed_overhead_num_blocks);
    params.num_sm_parts = num_sm_parts;
    const velko::platform::LaunchBuffers buffers{
        {"seqlens_k", seqlens_k, params.seqlens_k_ptr, 4, false},
        {"tile_scheduler_metadata", tile_scheduler_metadata, params.tile_scheduler_metadata_ptr, 16, true},
        {"num_splits", num_splits, params.num_splits_ptr, 4, true}};
    get_mla_metadata_func(params, stream);

    return {tile_scheduler_metadata, num_splits};
}

namespace {

// Every 16-byte copy and store of the kernels starts a row: the data pointer and every stride
// that is ever stepped (dimensions of size 1 never are) must keep rows 16-byte aligned.
void check_16_byte_rows(const at::Tensor& t, const char* name) {
    const auto misalignment = reinterpret_cast<uintptr_t>(t.data_ptr()) % 16;
    TORCH_CHECK(misalignment == 0, name, " must be 16-byte aligned; its data pointer is ", misalignment,
                " bytes off");
    const int64_t elems = 16 / int64_t(t.element_size());  // elements per 16 bytes
    for (int64_t d = 0; d + 1 < t.dim(); ++d) {
        TORCH_CHECK(t.size(d) <= 1 || t.stride(d) % elems == 0, name, " must have strides that are multiples of ",
                    elems, " elements (16 bytes) in every dimension but the last; stride ", d, " is ", t.stride(d));
    }
}

// An output buffer shares no byte with another tensor of the call: the kernels read the inputs
// while they write the outputs, in no order between blocks. Where PyTorch cannot decide the
// overlap of two strided layouts, the byte ranges they span must be disjoint.
void check_disjoint(const at::Tensor& output, const char* output_name, const at::Tensor& other,
                    const char* other_name) {
    const at::MemOverlapStatus status = at::get_overlap_status(output, other);
    bool overlap = status == at::MemOverlapStatus::Full || status == at::MemOverlapStatus::Partial;
    if (status == at::MemOverlapStatus::TooHard) {
        const auto span = [](const at::Tensor& t) {  // [first byte, one past the last)
            int64_t low = 0, high = 0;
            for (int64_t d = 0; d < t.dim(); ++d) {
                const int64_t reach = (t.size(d) - 1) * t.stride(d);
                (reach < 0 ? low : high) += reach;
            }
            const auto base = reinterpret_cast<uintptr_t>(t.data_ptr());
            return std::pair{base + low * t.element_size(), base + (high + 1) * t.element_size()};
        };
        const auto [a_begin, a_end] = span(output);
        const auto [b_begin, b_end] = span(other);
        overlap = a_begin < b_end && b_begin < a_end;
    }
    TORCH_CHECK(!overlap, output_name, " must not share memory with ", other_name,
                ": the kernels read the inputs while they write the outputs");
}

void check_on_device_of_q(const at::Tensor& t, const char* name, const at::Tensor& q) {
    TORCH_CHECK(t.device() == q.device(), name, " must be on the device of q (", q.device(), "), got ", t.device());
}

// `t` viewed with `sizes`, or nothing where its strides allow no such view.
std::optional<at::Tensor> view_if_possible(const at::Tensor& t, at::IntArrayRef sizes) {
    if (!at::detail::computeStride(t.sizes(), t.strides(), sizes).has_value()) return std::nullopt;
    return t.view(sizes);
}

// A caller's output buffer [b, s_q, h_q, d_v]: checked, and viewed as the kernels write it,
// [b, s_q * groups, h_k, d_v], where its strides allow (always for a dense buffer and one key/value
// head); nothing where they do not, and the result is copied into it after the launches.
std::optional<at::Tensor> fold_out_buffer(const at::Tensor& out, const at::Tensor& q, int batch_size,
                                          int seqlen_q_in, int num_heads_q, int num_heads_k, int64_t head_size_v) {
    TORCH_CHECK(out.dtype() == q.dtype(), "out must have the dtype of q (", q.scalar_type(), "), got ", out.scalar_type());
    TORCH_CHECK(velko::platform::is_device_tensor(out), "out must be on CUDA");
    check_on_device_of_q(out, "out", q);
    TORCH_CHECK(out.sizes() == at::IntArrayRef({batch_size, seqlen_q_in, num_heads_q, head_size_v}),
                "out must have shape (batch_size, seqlen_q, num_heads, head_size_v) = (", batch_size, ", ",
                seqlen_q_in, ", ", num_heads_q, ", ", head_size_v, "), got ", out.sizes());
    TORCH_CHECK(at::has_internal_overlap(out) != at::MemOverlap::Yes,
                "out must not have elements that share memory; its strides are ", out.strides());
    const bool rows_16_byte = reinterpret_cast<uintptr_t>(out.data_ptr()) % 16 == 0 && out.stride(-1) == 1 &&
                              out.stride(0) % 8 == 0 && out.stride(1) % 8 == 0 && out.stride(2) % 8 == 0;
    if (!rows_16_byte) return std::nullopt;
    const int groups = num_heads_q / num_heads_k;
    return view_if_possible(out.view({batch_size, seqlen_q_in, num_heads_k, groups, head_size_v}).transpose(2, 3),
                            {batch_size, seqlen_q_in * groups, num_heads_k, head_size_v});
}

// A caller's log-sum-exp buffer [b, h_q, s_q]: checked, and viewed as the kernels write it, dense
// [b, h_k, s_q * groups], where its strides allow (those of the operator's own result for one
// key/value head); nothing where they do not, and the result is copied into it.
std::optional<at::Tensor> fold_lse_buffer(const at::Tensor& lse, const at::Tensor& q, int batch_size,
                                          int seqlen_q_in, int num_heads_q, int num_heads_k) {
    TORCH_CHECK(lse.dtype() == at::kFloat, "lse must have dtype float32, got ", lse.scalar_type());
    TORCH_CHECK(velko::platform::is_device_tensor(lse), "lse must be on CUDA");
    check_on_device_of_q(lse, "lse", q);
    TORCH_CHECK(lse.sizes() == at::IntArrayRef({batch_size, num_heads_q, seqlen_q_in}),
                "lse must have shape (batch_size, num_heads, seqlen_q) = (", batch_size, ", ", num_heads_q, ", ",
                seqlen_q_in, "), got ", lse.sizes());
    TORCH_CHECK(at::has_internal_overlap(lse) != at::MemOverlap::Yes,
                "lse must not have elements that share memory; its strides are ", lse.strides());
    const int groups = num_heads_q / num_heads_k;
    const at::Tensor folded = lse.view({batch_size, num_heads_k, groups, seqlen_q_in}).transpose(2, 3);
    if (!folded.is_contiguous()) return std::nullopt;
    return folded.view({batch_size, num_heads_k, seqlen_q_in * groups});
}

// Where split sequences are merged: "separate", the combine kernel's launch after the attention
// kernel (the default), or "fused", the attention kernel's last piece of each tile
// (VELKO_MLA_COMBINE; any other value is refused with the valid names). Fused, the call allocates
// one zeroed counter per output tile and points the kernels at it; separate, a placeholder that
// the kernels never see. Only the kernels whose table entry says so have a fused form: fused with
// any other is refused (a kernel without one would skip the combine launch and leave the split
// sequences unmerged), naming the kernels that have it.
at::Tensor merge_counters(Velko_fwd_mla_params& params, const at::TensorOptions& opts, const AttentionKernel& kernel,
                          const at::Tensor& q_folded, const at::Tensor& kcache) {
    const char* env = std::getenv("VELKO_MLA_COMBINE");
    const std::string choice = env != nullptr ? env : "";
    TORCH_CHECK_VALUE(choice.empty() || choice == "separate" || choice == "fused",
                      "VELKO_MLA_COMBINE must be one of separate, fused (or unset), got '", choice, "'");
    if (choice != "fused") return at::empty({1}, opts.dtype(at::kInt));
    if (!kernel.fused_merge) {
        // The names ("v1 and v2") and the last of them that reads these tensors, if any.
        std::string fused;
        const char* last = nullptr;
        const char* fits = nullptr;
        for (const AttentionKernel& k : kAttentionKernels) {
            if (!k.fused_merge) continue;
            if (last != nullptr) fused += std::string(fused.empty() ? "" : ", ") + last;
            last = k.name;
            if (k.applies(q_folded, reinterpret_cast<uintptr_t>(q_folded.data_ptr()), kcache)) fits = k.name;
        }
        fused += std::string(fused.empty() ? "" : " and ") + last;
        const std::string hint = fits != nullptr
                                     ? std::string("set VELKO_MLA_KERNEL=") + fits + ", or unset VELKO_MLA_COMBINE"
                                     : std::string("none of them reads this cache: unset VELKO_MLA_COMBINE");
        TORCH_CHECK_VALUE(false, "VELKO_MLA_COMBINE=fused is built for ", fused, "; this call runs ", kernel.name, " (",
                          hint, ")");
    }
    const int64_t m_blocks = (int64_t(params.seqlen_q) + 63) / 64;
    at::Tensor counters = at::zeros({int64_t(params.batch_size) * params.num_heads * m_blocks}, opts.dtype(at::kInt));
    params.merge_counters_ptr = counters.data_ptr<int>();
    return counters;
}

}  // namespace

// What the operator says about the cache: a 16-bit cache (the 16-bit operators), or an FP8 cache
// (the FP8 operator) with its scale and math mode.
struct CacheArgs {
    bool fp8;                                    // kcache must be one of the FP8 layouts
    const std::optional<at::Tensor>* kv_scale;   // the FP8 operator's kv_scale (null for the others)
    bool fp8_math;
};
constexpr CacheArgs k16BitCache{false, nullptr, false};

// The FP8 layout of kcache, told from its dtype and row length alone.
KvLayout fp8_layout(const at::Tensor& kcache) {
    TORCH_CHECK(kcache.dim() == 4,
                "kcache must have shape (num_blocks, page_block_size, num_heads_k, 656) for fp8_656 or (..., 576) "
                "for fp8_576, got ", kcache.sizes());
    const int64_t row = kcache.size(3);
    if (kcache.dtype() == at::kByte && row == 656) return kKvFp8_656;
    if (kcache.dtype() == at::kFloat8_e4m3fn && row == 576) return kKvFp8_576;
    TORCH_CHECK(false, "kcache must be an FP8 cache: uint8 rows of 656 bytes (fp8_656: 512 e4m3 values, 4 float32 "
                "block scales, 64 bf16 rope values) or float8_e4m3fn rows of 576 (fp8_576); got ", kcache.scalar_type(),
                " with last dimension ", row);
}

// The scale of an fp8_576 cache: a float32 tensor of one element on q's device (a tensor, not a
// number, so that a captured graph reads the current value); none for the other layouts.
void check_kv_scale(const std::optional<at::Tensor>& kv_scale, KvLayout layout, const at::Tensor& q) {
    if (layout != kKvFp8_576) {
        TORCH_CHECK(!kv_scale.has_value(),
                    "kv_scale must be None for an fp8_656 cache: its rows carry their own block scales");
        return;
    }
    TORCH_CHECK(kv_scale.has_value(),
                "kv_scale is required for an fp8_576 cache: the float32 scale of the whole cache, as a tensor of "
                "shape (1) on the device of q");
    const at::Tensor& scale = *kv_scale;
    TORCH_CHECK(scale.dtype() == at::kFloat, "kv_scale must have dtype float32, got ", scale.scalar_type());
    TORCH_CHECK(scale.sizes() == at::IntArrayRef({1}), "kv_scale must have shape (1), got ", scale.sizes());
    TORCH_CHECK(velko::platform::is_device_tensor(scale), "kv_scale must be on CUDA");
    check_on_device_of_q(scale, "kv_scale", q);
    TORCH_CHECK(reinterpret_cast<uintptr_t>(scale.data_ptr()) % 4 == 0, "kv_scale must be 4-byte aligned");
}

// The decode step behind the operators: `out_` and `lse_` are the caller's buffers when given.
static std::vector<at::Tensor> decode(at::Tensor& q,                  // [b, s_q, h_q, 576]
                                      const at::Tensor& kcache,       // [pages, 64, h_k, 576]
                                      const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                      const at::Tensor& seqlens_k,    // [b]
                                      const at::Tensor& block_table,  // [b, max_pages]
                                      const double softmax_scale, bool is_causal_,
                                      const at::Tensor& tile_scheduler_metadata,  // [parts, 8]
                                      const at::Tensor& num_splits,               // [b + 1]
                                      const std::optional<at::Tensor>& out_,      // [b, s_q, h_q, 512]
                                      const std::optional<at::Tensor>& lse_,      // [b, h_q, s_q]
                                      const CacheArgs& cache) {
    const auto props = velko::platform::current_device_properties();
    const bool is_sm90 = props.major == 9 && props.minor == 0;
    TORCH_CHECK(is_sm90);

    at::Tensor vcache = vcache_.has_value() ? vcache_.value() : kcache;

    // Name the argument that is not of a built element type before comparing the two.
    const auto q_dtype = q.dtype();
    TORCH_CHECK(q_dtype == torch::kBFloat16 || q_dtype == torch::kFloat16,
                "Unsupported tensor dtype for query: q must have dtype bfloat16 or float16, got ", q.scalar_type());
    const KvLayout layout = cache.fp8 ? fp8_layout(kcache) : kKv16Bit;
    if (!cache.fp8) {
        TORCH_CHECK(kcache.dtype() == torch::kBFloat16 || kcache.dtype() == torch::kFloat16,
                    "kcache must have dtype bfloat16 or float16 (that of q), got ", kcache.scalar_type());
        TORCH_CHECK(kcache.dtype() == q_dtype, "query and key must have the same dtype");
    }

    TORCH_CHECK(velko::platform::is_device_tensor(q), "q must be on CUDA");
    TORCH_CHECK(velko::platform::is_device_tensor(kcache), "kcache must be on CUDA");
    TORCH_CHECK(velko::platform::is_device_tensor(vcache), "vcache must be on CUDA");
    check_on_device_of_q(kcache, "kcache", q);
    check_on_device_of_q(vcache, "vcache", q);
    if (cache.fp8) {
        check_kv_scale(*cache.kv_scale, layout, q);
        TORCH_CHECK_NOT_IMPLEMENTED(!cache.fp8_math,
                                    "fp8_math=True is not built yet: FP8 caches decode with bf16 math (exact "
                                    "dequantisation, 16-bit MMAs); pass fp8_math=False");
    }

    TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension: q's last stride is ",
                q.stride(-1));
    TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension: kcache's last stride is ",
                kcache.stride(-1));
    TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension: vcache's last stride is ",
                vcache.stride(-1));

    TORCH_CHECK(velko::platform::is_device_tensor(block_table), "block_table must be on CUDA");
    check_on_device_of_q(block_table, "block_table", q);
    TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
    TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

    // The sizes below are read unchecked; tensors of another rank have no such sizes.
    TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
    TORCH_CHECK(block_table.dim() == 2, "block_table must have shape (batch_size, max_num_blocks_per_seq)");
    TORCH_CHECK(kcache.dim() == 4, "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
    const int batch_size = static_cast<int>(q.size(0));
    const int seqlen_q_in = static_cast<int>(q.size(1));
    const int num_heads_q = static_cast<int>(q.size(2));
    const int head_size = static_cast<int>(q.size(3));
    TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
    TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");
    check_16_byte_rows(q, "q");
    check_16_byte_rows(kcache, "kcache");
    check_16_byte_rows(vcache, "vcache");

    const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
    const int num_blocks = static_cast<int>(kcache.size(0));
    const int page_block_size = static_cast<int>(kcache.size(1));
    const int num_heads_k = static_cast<int>(kcache.size(2));
    TORCH_CHECK(num_heads_k > 0, "kcache must have at least one key/value head");
    TORCH_CHECK(num_heads_q % num_heads_k == 0,
                "Number of heads in key/value must divide number of heads in query");

    const bool is_causal = seqlen_q_in == 1 ? false : is_causal_;
    TORCH_CHECK(std::isfinite(softmax_scale) && softmax_scale > 0.0,
                "softmax_scale must be a finite positive number, got ", softmax_scale);
    TORCH_CHECK(softmax_scale <= kMaxSoftmaxScale, "softmax_scale must be at most ", kMaxSoftmaxScale, ", got ",
                softmax_scale, kSoftmaxScaleBoundWhy);

    const int num_heads_per_head_k = num_heads_q / num_heads_k;
    const int seqlen_q = seqlen_q_in * num_heads_per_head_k;
    const int num_heads = num_heads_k;
    if (!cache.fp8) {  // an FP8 cache's rows are its layout's (fp8_layout), and it is its own value cache
        TORCH_CHECK(kcache.sizes() == at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size}),
                    "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
        TORCH_CHECK(vcache.sizes() == at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size_v}),
                    "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
    } else {
        // The FP8 kernel reads the cache through a tensor map (a cache of 0 pages is never read).
        TORCH_CHECK(num_blocks == 0 || tma_addressable(kcache, reinterpret_cast<uintptr_t>(kcache.data_ptr())),
                    "kcache must have strides in which no dimension overlaps the ones inside it (the FP8 kernel "
                    "reads it through a tensor map), got strides ", kcache.strides());
    }
    TORCH_CHECK(block_table.sizes() == at::IntArrayRef({batch_size, max_num_blocks_per_seq}),
                "block_table must have shape (batch_size, max_num_blocks_per_seq)");

    TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
    TORCH_CHECK(velko::platform::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
    check_on_device_of_q(seqlens_k, "seqlens_k", q);
    TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
    TORCH_CHECK(seqlens_k.sizes() == at::IntArrayRef({batch_size}), "seqlens_k must have shape (batch_size)");

    TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32,
                "tile_scheduler_metadata must have dtype int32");
    TORCH_CHECK(tile_scheduler_metadata.dim() == 2,
                "tile_scheduler_metadata must have shape (num_sm_parts, ", TileSchedulerMetaDataSize, "), got ",
                tile_scheduler_metadata.sizes());
    TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
    TORCH_CHECK(velko::platform::is_device_tensor(tile_scheduler_metadata),
                "tile_scheduler_metadata must be on CUDA");
    check_on_device_of_q(tile_scheduler_metadata, "tile_scheduler_metadata", q);
    TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
    TORCH_CHECK(reinterpret_cast<uintptr_t>(tile_scheduler_metadata.data_ptr()) % 16 == 0,
                "tile_scheduler_metadata must be 16-byte aligned: the kernel reads each record's first four "
                "words with one 16-byte load");
    const int num_sm_parts = static_cast<int>(tile_scheduler_metadata.size(0));

    TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
    TORCH_CHECK(velko::platform::is_device_tensor(num_splits), "num_splits must be on CUDA");
    check_on_device_of_q(num_splits, "num_splits", q);
    TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
    TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) == int64_t(batch_size) + 1,
                "num_splits must have shape (batch_size + 1) = (", batch_size + 1, "), got ", num_splits.sizes(),
                ": the schedule was built for another batch");

    TORCH_CHECK(head_size == 576);

    // The launcher accepts only the geometry that is built and would end the process on anything
    // else: refuse it here, where the caller gets an exception.
    TORCH_CHECK(head_size_v == kHeadDimV, "head_size_v must be ", kHeadDimV, ", got ", head_size_v);
    TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
                "vcache must start at the address of kcache: values are read from the key rows");
    TORCH_CHECK(page_block_size == kBlockN, "page_block_size must be ", kBlockN, ", got ", page_block_size);
    TORCH_CHECK(num_sm_parts >= 1 && num_sm_parts <= kMaxSmParts,
                "tile_scheduler_metadata must have between 1 and ", kMaxSmParts, " SM parts, got ", num_sm_parts);

    // The caller's buffers, checked before anything is allocated; written in place where their
    // layout is the kernels' own.
    std::optional<at::Tensor> out_folded, lse_folded;
    if (out_.has_value()) {
        out_folded = fold_out_buffer(*out_, q, batch_size, seqlen_q_in, num_heads_q, num_heads_k, head_size_v);
    }
    if (lse_.has_value()) {
        lse_folded = fold_lse_buffer(*lse_, q, batch_size, seqlen_q_in, num_heads_q, num_heads_k);
    }
    for (const auto& [output, output_name] : {std::pair{out_, "out"}, std::pair{lse_, "lse"}}) {
        if (!output.has_value()) continue;
        const std::pair<const at::Tensor*, const char*> inputs[] = {
            {&q, "q"}, {&kcache, "kcache"}, {&vcache, "vcache"}, {&seqlens_k, "seqlens_k"},
            {&block_table, "block_table"}, {&tile_scheduler_metadata, "tile_scheduler_metadata"},
            {&num_splits, "num_splits"}};
        for (const auto& [input, input_name] : inputs) check_disjoint(*output, output_name, *input, input_name);
        if (cache.kv_scale != nullptr && cache.kv_scale->has_value()) {
            check_disjoint(*output, output_name, **cache.kv_scale, "kv_scale");
        }
    }
    if (out_.has_value() && lse_.has_value()) check_disjoint(*out_, "out", *lse_, "lse");

    velko::platform::DeviceGuard device_guard{q.device()};

    // Fold the query heads of each key/value head into rows: row r = s * ngroups + g (a copy only
    // where q's strides allow no view, so it comes after every check).
    q = fold_query_heads(q, num_heads_k);  // [b, s_q * ngroups, h_k, 576]
    // The FP8 kernel reads q through a tensor map: a layout none can address is copied first.
    if (cache.fp8 && seqlen_q > 0 && batch_size > 0 && !tma_addressable(q, reinterpret_cast<uintptr_t>(q.data_ptr()))) {
        q = q.contiguous();
    }
    TORCH_CHECK(q.sizes() == at::IntArrayRef({batch_size, seqlen_q, num_heads, head_size}),
                "q must have shape (batch_size, seqlen_q, num_heads, head_size)");

    const auto opts = q.options();
    at::Tensor out = out_folded.has_value() ? *out_folded
                                            : at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
    at::Tensor softmax_lse = lse_folded.has_value() ? *lse_folded
                                                    : at::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

    Velko_fwd_mla_params params;
    std::memset(&params, 0, sizeof(params));
    params.batch_size = batch_size;
    params.seqlen_q = seqlen_q;
    params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
    params.d_qk = head_size;
    params.d_v = static_cast<int32_t>(head_size_v);
    params.num_heads = num_heads;
    params.num_heads_per_head_k = num_heads_per_head_k;
    params.is_causal = is_causal;
    params.softmax_scale = static_cast<float>(softmax_scale);
    params.softmax_scale_log2 = static_cast<float>(softmax_scale * 1.4426950408889634);
    params.q_ptr = q.data_ptr();
    params.k_ptr = kcache.data_ptr();
    params.v_ptr = vcache.data_ptr();
    params.o_ptr = out.data_ptr();
    params.softmax_lse_ptr = softmax_lse.data_ptr();
    params.q_batch_stride = q.stride(0);
    params.k_batch_stride = kcache.stride(0);
    params.o_batch_stride = out.stride(0);
    params.q_row_stride = q.stride(-3);
    params.k_row_stride = kcache.stride(-3);
    params.o_row_stride = out.stride(-3);
    params.q_head_stride = q.stride(-2);
    params.k_head_stride = kcache.stride(-2);
    params.o_head_stride = out.stride(-2);
    params.block_table_ptr = block_table.data_ptr<int>();
    params.block_table_batch_stride = block_table.stride(0);
    params.page_block_size = page_block_size;
    params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
    params.num_sm_parts = num_sm_parts;
    params.num_splits_ptr = num_splits.data_ptr<int>();
    params.num_pages = num_blocks;
    params.max_num_blocks_per_seq = max_num_blocks_per_seq;
    params.kv_layout = layout;
    const at::Tensor* kv_scale = cache.kv_scale != nullptr && cache.kv_scale->has_value() ? &**cache.kv_scale : nullptr;
    params.kv_scale_ptr = kv_scale != nullptr ? kv_scale->data_ptr<float>() : nullptr;

    // Split slots: one per sequence plus one per SM part bounds the total number of splits.
    const int num_split_slots = batch_size + params.num_sm_parts;
    const auto accum_opts = opts.dtype(at::kFloat);
    at::Tensor softmax_lse_accum = at::empty({num_split_slots, num_heads, seqlen_q}, accum_opts);
    at::Tensor o_accum = at::empty({num_split_slots, num_heads, seqlen_q, head_size_v}, accum_opts);
    params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
    params.o_accum_ptr = o_accum.data_ptr();

    cudaStream_t stream = velko::platform::current_stream();

    // No query rows or no sequences: nothing to compute, and a launch with an empty grid would be
    // refused.
    if (seqlen_q > 0 && batch_size > 0) {
        const AttentionKernel& kernel = choose_attention_kernel(q, reinterpret_cast<uintptr_t>(q.data_ptr()), kcache);
        const AttentionLauncher launch = kernel.launch[q_dtype == torch::kBFloat16 ? 0 : 1][is_causal ? 1 : 0];
        // [batch, heads, query tiles], or a placeholder when the combine kernel merges
        const at::Tensor counters = merge_counters(params, opts, kernel, q, kcache);
        // The launch with the tensors it may touch (the scale of an fp8_576 cache among them).
        const auto run = [&](const auto&... extra) {
            const velko::platform::LaunchBuffers buffers{
                {"merge_counters", counters, counters.data_ptr(), 4, true},
                {"q", q, params.q_ptr, 16, false},
                {"kcache", kcache, params.k_ptr, 16, false},
                {"vcache", vcache, params.v_ptr, 16, false},
                {"seqlens_k", seqlens_k, params.seqlens_k_ptr, 4, false},
                {"block_table", block_table, params.block_table_ptr, 4, false},
                {"tile_scheduler_metadata", tile_scheduler_metadata, params.tile_scheduler_metadata_ptr, 16, false},
                {"num_splits", num_splits, params.num_splits_ptr, 4, false},
                {"out", out, params.o_ptr, 16, true},
                {"softmax_lse", softmax_lse, params.softmax_lse_ptr, 4, true},
                {"softmax_lse_accum", softmax_lse_accum, params.softmax_lse_accum_ptr, 4, true},
                {"o_accum", o_accum, params.o_accum_ptr, 16, true},
                extra...};
            launch(params, stream);
        };
        if (kv_scale != nullptr) {
            run(velko::platform::LaunchBuffer{"kv_scale", *kv_scale, params.kv_scale_ptr, 4, false});
        } else {
            run();
        }
    }

    out = out.view({batch_size, seqlen_q_in, num_heads_per_head_k, num_heads_k, head_size_v})
              .transpose(2, 3)
              .reshape({batch_size, seqlen_q_in, num_heads_q, head_size_v});  // [b, s_q, h_q, 512]
    softmax_lse = softmax_lse.view({batch_size, num_heads_k, seqlen_q_in, num_heads_per_head_k})
                      .transpose(2, 3)
                      .reshape({batch_size, num_heads_q, seqlen_q_in});  // [b, h_q, s_q]
    if (out_.has_value() && !out_folded.has_value()) out_->copy_(out);
    if (lse_.has_value() && !lse_folded.has_value()) lse_->copy_(softmax_lse);

    return {out, softmax_lse};
}

std::string attention_kernel(const at::Tensor& q, const at::Tensor& kcache) {
    TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
    TORCH_CHECK(kcache.dim() == 4, "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
    TORCH_CHECK(kcache.size(2) > 0 && q.size(2) % kcache.size(2) == 0,
                "Number of heads in key/value must divide number of heads in query");
    // The fold applied to a meta twin of q: the strides decode would see, without reading or
    // copying q. Where the fold cannot be a view, decode reads a fresh contiguous copy (whose
    // allocation is aligned far beyond 16 bytes) instead of q's own address.
    const at::Tensor twin = at::empty_strided(q.sizes(), q.strides(), q.options().device(at::kMeta));
    const at::Tensor folded = fold_query_heads(twin, kcache.size(2));
    const uintptr_t address = folded.is_alias_of(twin) ? reinterpret_cast<uintptr_t>(q.data_ptr()) : 0;
    return choose_attention_kernel(folded, address, kcache).name;
}

std::vector<std::string> attention_kernels() {
    std::vector<std::string> names;
    for (const AttentionKernel& k : kAttentionKernels) names.emplace_back(k.name);
    return names;
}

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
    return decode(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                  tile_scheduler_metadata, num_splits, std::nullopt, std::nullopt, k16BitCache);
}

void mha_fwd_kvcache_mla_out(const at::Tensor& q, const at::Tensor& kcache,
                             const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                             const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
                             bool is_causal, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                             at::Tensor& out, at::Tensor& lse) {
    at::Tensor q_folded = q;  // the caller's q is never rebound
    decode(q_folded, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
           tile_scheduler_metadata, num_splits, out, lse, k16BitCache);
}

void mha_fwd_kvcache_mla_fp8(const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v,
                             const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
                             bool is_causal, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                             const std::optional<at::Tensor>& kv_scale, bool fp8_math, at::Tensor& out,
                             at::Tensor& lse) {
    at::Tensor q_folded = q;  // the caller's q is never rebound
    decode(q_folded, kcache, std::nullopt, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
           tile_scheduler_metadata, num_splits, out, lse, CacheArgs{true, &kv_scale, fp8_math});
}
