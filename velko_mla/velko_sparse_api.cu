// The sparse decode operator: argument checks, the parameter records, and the call into the
// launcher. Nothing here waits for the device.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>
#include <torch/types.h>

#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "velko_mla/platform.h"
#include "velko_mla/velko_mla_api.h"
#include "velko_mla/velko_mla_params.h"
#include "velko_mla/velko_sparse_mla.h"

namespace {

constexpr int kPage = 64;
constexpr int kHeadDim = 576;
constexpr int kHeadDimV = 512;
constexpr int kRowBytes = 656;
constexpr int kMaxHeads = 512;  // 8 head tiles of 64: the cluster of one position
constexpr double kMaxSoftmaxScale = 1.0;

// q [b, s_q, h, 576] read through a tensor map over (576, h, s_q, b): 16-byte aligned address and
// strides, each stride covering the dimensions inside it, no empty dimension.
bool query_map_addressable(const at::Tensor& q) {
    const int64_t elem = q.element_size();
    if (reinterpret_cast<uintptr_t>(q.data_ptr()) % 16 != 0) return false;
    int64_t below = q.size(3) * elem;
    for (int d = 2; d >= 0; --d) {
        const int64_t stride = q.stride(d) * elem;
        if (stride % 16 != 0 || stride >= (int64_t(1) << 40) || stride < below) return false;
        below = stride * q.size(d);
    }
    return true;
}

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
                ": the kernel reads the inputs while it writes the outputs");
}

void check_device_of_q(const at::Tensor& t, const char* name, const at::Tensor& q) {
    TORCH_CHECK(velko::platform::is_device_tensor(t), name, " must be on CUDA");
    TORCH_CHECK(t.device() == q.device(), name, " must be on the device of q (", q.device(), "), got ", t.device());
}

}  // namespace

void sparse_fwd_kvcache_mla(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& indices,
                            const double softmax_scale, at::Tensor& out, at::Tensor& lse) {
    const auto props = velko::platform::current_device_properties();
    TORCH_CHECK(props.major == 9 && props.minor == 0, "the sparse kernel needs a device of compute capability 9.0");

    // q [b, s_q, h, 576]
    TORCH_CHECK(q.dtype() == torch::kBFloat16 || q.dtype() == torch::kFloat16,
                "q must have dtype bfloat16 or float16, got ", q.scalar_type());
    TORCH_CHECK(velko::platform::is_device_tensor(q), "q must be on CUDA");
    TORCH_CHECK(q.dim() == 4 && q.size(3) == kHeadDim, "q must have shape (batch_size, seqlen_q, num_heads, ",
                kHeadDim, "), got ", q.sizes());
    TORCH_CHECK(q.stride(3) == 1, "q must have a contiguous last dimension; its last stride is ", q.stride(3));
    const int64_t batch = q.size(0), seqlen_q = q.size(1), heads = q.size(2);
    TORCH_CHECK(heads <= kMaxHeads, "q must have at most ", kMaxHeads,
                " heads (the head tiles of one position form one cluster of at most 8), got ", heads);
    TORCH_CHECK(batch <= 65535 && seqlen_q <= 65535, "q must have at most 65535 sequences and positions, got ",
                q.sizes());

    // kcache: fp8_656, [pages, 64, 656] or [pages, 64, 1, 656]
    check_device_of_q(kcache, "kcache", q);
    TORCH_CHECK(kcache.dtype() == at::kByte && kcache.size(-1) == kRowBytes,
                "kcache must be an fp8_656 cache (uint8 rows of 656 bytes: 512 e4m3 values, 4 float32 block scales, "
                "64 bf16 rope values), got ", kcache.scalar_type(), " with shape ", kcache.sizes(),
                "; the sparse kernel reads no other layout");
    TORCH_CHECK((kcache.dim() == 3 || (kcache.dim() == 4 && kcache.size(2) == 1)) && kcache.size(1) == kPage,
                "kcache must have shape (num_pages, 64, 656) or (num_pages, 64, 1, 656), got ", kcache.sizes());
    const at::Tensor cache = kcache.dim() == 4 ? kcache.select(2, 0) : kcache;  // [pages, 64, 656]
    const int64_t num_pages = cache.size(0);
    TORCH_CHECK(num_pages >= 1, "kcache must have at least one page");
    TORCH_CHECK(num_pages * kPage <= INT32_MAX, "kcache must have at most ", INT32_MAX / kPage,
                " pages (token slots are int32), got ", num_pages);
    TORCH_CHECK(cache.stride(2) == 1, "kcache must have a contiguous last dimension");
    TORCH_CHECK(reinterpret_cast<uintptr_t>(cache.data_ptr()) % 16 == 0 && cache.stride(1) % 16 == 0 &&
                    cache.stride(0) % 16 == 0,
                "kcache must be 16-byte aligned with strides of 16-byte multiples, got strides ", kcache.strides());
    TORCH_CHECK(cache.stride(1) >= kRowBytes && cache.stride(0) >= cache.stride(1) * kPage &&
                    cache.stride(0) < (int64_t(1) << 40),
                "kcache must have strides in which no dimension overlaps the ones inside it (the kernel reads it "
                "through a tensor map), got strides ", kcache.strides());

    // indices [b, s_q, k]
    check_device_of_q(indices, "indices", q);
    TORCH_CHECK(indices.dtype() == torch::kInt32, "indices must have dtype int32, got ", indices.scalar_type());
    TORCH_CHECK(indices.dim() == 3 && indices.size(0) == batch && indices.size(1) == seqlen_q,
                "indices must have shape (batch_size, seqlen_q, k) = (", batch, ", ", seqlen_q, ", k), got ",
                indices.sizes());
    const int64_t topk = indices.size(2);
    TORCH_CHECK(topk >= kPage && topk % kPage == 0 && topk <= INT32_MAX - kPage,
                "indices must have a last dimension k that is a positive multiple of 64 (pad with -1), got ", topk);
    TORCH_CHECK(indices.stride(2) == 1, "indices must have a contiguous last dimension");
    TORCH_CHECK(reinterpret_cast<uintptr_t>(indices.data_ptr()) % 4 == 0, "indices must be 4-byte aligned");

    TORCH_CHECK(std::isfinite(softmax_scale) && softmax_scale > 0.0,
                "softmax_scale must be a finite positive number, got ", softmax_scale);
    TORCH_CHECK(softmax_scale <= kMaxSoftmaxScale, "softmax_scale must be at most ", kMaxSoftmaxScale, ", got ",
                softmax_scale,
                " (a model's scale is 1/sqrt(head size) times a rope-scaling factor near 1; a larger one is usually "
                "a head size or its square root passed for the inverse)");

    // out [b, s_q, h, 512] in q's dtype; lse float32 [b, h, s_q]
    TORCH_CHECK(out.dtype() == q.dtype(), "out must have the dtype of q (", q.scalar_type(), "), got ",
                out.scalar_type());
    check_device_of_q(out, "out", q);
    TORCH_CHECK(out.sizes() == at::IntArrayRef({batch, seqlen_q, heads, kHeadDimV}),
                "out must have shape (batch_size, seqlen_q, num_heads, 512) = (", batch, ", ", seqlen_q, ", ", heads,
                ", 512), got ", out.sizes());
    TORCH_CHECK(at::has_internal_overlap(out) != at::MemOverlap::Yes,
                "out must not have elements that share memory; its strides are ", out.strides());
    TORCH_CHECK(lse.dtype() == at::kFloat, "lse must have dtype float32, got ", lse.scalar_type());
    check_device_of_q(lse, "lse", q);
    TORCH_CHECK(lse.sizes() == at::IntArrayRef({batch, heads, seqlen_q}),
                "lse must have shape (batch_size, num_heads, seqlen_q) = (", batch, ", ", heads, ", ", seqlen_q,
                "), got ", lse.sizes());
    TORCH_CHECK(at::has_internal_overlap(lse) != at::MemOverlap::Yes,
                "lse must not have elements that share memory; its strides are ", lse.strides());
    for (const auto& [output, output_name] : {std::pair{&out, "out"}, std::pair{&lse, "lse"}}) {
        check_disjoint(*output, output_name, q, "q");
        check_disjoint(*output, output_name, kcache, "kcache");
        check_disjoint(*output, output_name, indices, "indices");
    }
    check_disjoint(out, "out", lse, "lse");

    if (batch == 0 || seqlen_q == 0 || heads == 0) return;  // nothing to compute; an empty grid is refused

    velko::platform::DeviceGuard device_guard{q.device()};
    // The kernel writes out with 4-byte stores of column pairs and lse dense [b][s_q][h]: buffers of
    // other layouts get the result through one copy.
    const bool out_direct = reinterpret_cast<uintptr_t>(out.data_ptr()) % 4 == 0 && out.stride(3) == 1 &&
                            out.stride(0) % 2 == 0 && out.stride(1) % 2 == 0 && out.stride(2) % 2 == 0;
    const bool lse_direct = lse.transpose(1, 2).is_contiguous();
    at::Tensor o = out_direct ? out : at::empty(out.sizes(), out.options());
    at::Tensor l = lse_direct ? lse.transpose(1, 2) : at::empty({batch, seqlen_q, heads}, lse.options());  // [b, s_q, h]
    const at::Tensor qm = query_map_addressable(q) ? q : q.contiguous();

    Velko_fwd_mla_params params;
    std::memset(&params, 0, sizeof(params));
    params.batch_size = int(batch);
    params.seqlen_q = int(heads);      // a block's rows
    params.num_heads = int(seqlen_q);  // the epilogue's "head" index is the position
    params.d_qk = kHeadDim;
    params.d_v = kHeadDimV;
    params.num_heads_per_head_k = 1;
    params.softmax_scale = static_cast<float>(softmax_scale);
    params.softmax_scale_log2 = static_cast<float>(softmax_scale * 1.4426950408889634);
    params.q_ptr = qm.data_ptr();
    params.q_batch_stride = qm.stride(0);
    params.q_row_stride = qm.stride(1);
    params.q_head_stride = qm.stride(2);
    params.k_ptr = cache.data_ptr();
    params.v_ptr = cache.data_ptr();
    params.k_batch_stride = cache.stride(0);
    params.k_row_stride = cache.stride(1);
    params.k_head_stride = cache.stride(1);
    params.page_block_size = kPage;
    params.num_pages = int(num_pages);
    params.kv_layout = kKvFp8_656;
    params.o_ptr = o.data_ptr();
    params.o_batch_stride = o.stride(0);
    params.o_head_stride = o.stride(1);
    params.o_row_stride = o.stride(2);
    params.softmax_lse_ptr = l.data_ptr();

    Velko_sparse_args args;
    args.indices = indices.data_ptr<int32_t>();
    args.indices_batch_stride = indices.stride(0);
    args.indices_row_stride = indices.stride(1);
    args.topk = int(topk);
    args.num_slots = int(num_pages * kPage);

    {
        const velko::platform::LaunchBuffers buffers{
            {"q", qm, params.q_ptr, 16, false},
            {"kcache", cache, params.k_ptr, 16, false},
            {"indices", indices, args.indices, 4, false},
            {"out", o, params.o_ptr, 4, true},
            {"lse", l, params.softmax_lse_ptr, 4, true}};
        cudaStream_t stream = velko::platform::current_stream();
        if (q.dtype() == torch::kBFloat16) {
            run_mla_sparse<cutlass::bfloat16_t>(params, args, stream);
        } else {
            run_mla_sparse<cutlass::half_t>(params, args, stream);
        }
    }
    if (!out_direct) out.copy_(o);
    if (!lse_direct) lse.copy_(l.transpose(1, 2));
}
