#pragma once
// The arithmetic of one key tile, shared by the attention kernels: S = Q·Kᵀ with its mask, the
// online softmax over it, the rescaling of the output accumulated so far and O += P·V. Each step
// waits for its own MMAs, so a kernel composes them in the order its warpgroups run them.

#include <cmath>

#include <cute/tensor.hpp>

#include "velko_mla/arch.h"
#include "velko_mla/velko_mla_params.h"

namespace velko::detail {

// (row, column) view of an accumulator fragment ((2, 2, N/8), MMA_M, MMA_N): the two rows r0 and
// r0 + 8 of a thread, and its N/4 columns in fragment order.
template <class Layout>
__forceinline__ __device__ auto acc_rowcol(Layout const& acc) {
    using namespace cute;
    static_assert(decltype(rank<0>(acc))::value == 3, "a warpgroup MMA accumulator fragment");
    return make_layout(get<0, 1>(acc), make_layout(get<0, 0>(acc), get<0, 2>(acc)));
}

__forceinline__ __device__ float quad_max(float x) {
    x = fmaxf(x, __shfl_xor_sync(0xffffffff, x, 2));
    return fmaxf(x, __shfl_xor_sync(0xffffffff, x, 1));
}

__forceinline__ __device__ float quad_sum(float x) {
    x = x + __shfl_xor_sync(0xffffffff, x, 2);
    return x + __shfl_xor_sync(0xffffffff, x, 1);
}

// ln(x) for a positive sum, from the hardware base-2 logarithm; subnormal sums are scaled into
// the normal range first, where its error bound holds.
__forceinline__ __device__ float fast_ln(float x) {
    constexpr float kMinNormal = 1.17549435e-38f;
    const bool subnormal = x < kMinNormal;
    const float lg = arch::fast_log2(subnormal ? x * 16777216.0f : x) - (subnormal ? 24.0f : 0.0f);
    return lg * 0.6931472f;
}

// One past the last key each of a thread's two score rows (r0, r0 + 8) sees: the sequence's end
// and, in the causal kernel, for folded row g, seqlen_k - q with q = (seqlen_q - 1 - g) /
// num_heads_per_head_k its later query positions (a limit never past the end). Formed once per
// piece: the division stays out of the key loop.
struct RowKeyEnds {
    int end[2];
};

template <bool Is_causal, class TensorC>
__forceinline__ __device__ RowKeyEnds row_key_ends(TensorC const& tScS_rc, const Velko_fwd_mla_params& params,
                                                   int seqlen_k, int first_row) {
    RowKeyEnds ends;
    CUTE_UNROLL
    for (int mi = 0; mi < 2; ++mi) {
        if constexpr (Is_causal) {
            const int row = first_row + cute::get<0>(tScS_rc(mi, 0));
            ends.end[mi] = seqlen_k - (params.seqlen_q - 1 - row) / params.num_heads_per_head_k;
        } else {
            ends.end[mi] = seqlen_k;
        }
    }
    return ends;
}

// Masks (to -inf) the scores of the key tile starting at key_base past each row's key end.
template <bool Is_causal, class TensorS, class TensorC>
__forceinline__ __device__ void mask_scores(TensorS& tSrS_rc, TensorC const& tScS_rc, const RowKeyEnds& ends,
                                            int key_base) {
    using namespace cute;
    if constexpr (!Is_causal) {
        const int col_limit = ends.end[0] - key_base;  // both rows end with the sequence
        CUTE_UNROLL
        for (int ni = 0; ni < size<1>(tSrS_rc); ++ni) {
            if (get<1>(tScS_rc(0, ni)) >= col_limit) {
                CUTE_UNROLL
                for (int mi = 0; mi < 2; ++mi) { tSrS_rc(mi, ni) = -INFINITY; }
            }
        }
    } else {
        CUTE_UNROLL
        for (int mi = 0; mi < 2; ++mi) {
            const int col_limit = ends.end[mi] - key_base;
            CUTE_UNROLL
            for (int ni = 0; ni < size<1>(tSrS_rc); ++ni) {
                if (get<1>(tScS_rc(0, ni)) >= col_limit) { tSrS_rc(mi, ni) = -INFINITY; }
            }
        }
    }
}

// Tiles the causal kernel masks, counted from the first visited one: from the sequence's last
// tile down to the tile of the first key hidden from the query tile's earliest row (the row with
// the most later positions). Never fewer than two, which is exact up to 66 query positions.
__forceinline__ __device__ int causal_masking_steps(const Velko_fwd_mla_params& params, int m_block, int seqlen_k,
                                                    int block_m, int block_n) {
    const int q_later = (params.seqlen_q - 1 - m_block * block_m) / params.num_heads_per_head_k;
    const int first_hidden_key = seqlen_k - q_later;
    const int n_block_first_masked = first_hidden_key > 0 ? first_hidden_key / block_n : 0;
    const int steps = (seqlen_k + block_n - 1) / block_n - n_block_first_masked;
    return steps > 2 ? steps : 2;
}

// The base-2 exponentials of the online softmax: exp2f (IEEE, subnormal results kept) for v1,
// the hardware's ex2.approx.ftz for v2.
struct Exp2Ieee {
    __forceinline__ __device__ float operator()(float x) const { return exp2f(x); }
};
struct Exp2Ftz {
    __forceinline__ __device__ float operator()(float x) const { return arch::fast_exp2(x); }
};

// S = Q·Kᵀ of one key tile (36 m64n64k16 MMAs, both operands in shared memory), waited for, then
// masked where masking_step > 0 (the tiles that hold the sequence's end or a causal window's).
template <bool Is_causal, class TiledMmaS, class TensorQ, class TensorK, class TensorS, class TensorC>
__forceinline__ __device__ void tile_scores(TiledMmaS& tiled_mma_s, TensorQ const& tSrQ, TensorK const& tSrK, int stage,
                                            TensorS& tSrS, TensorC const& tScS_rc, const RowKeyEnds& ends,
                                            int key_base, int masking_step) {
    using namespace cute;
    tiled_mma_s.accumulate_ = GMMA::ScaleOut::Zero;
    warpgroup_fence_operand(tSrS);
    arch::warpgroup_arrive();
    CUTE_UNROLL
    for (int k = 0; k < size<2>(tSrQ); ++k) {
        cute::gemm(tiled_mma_s, tSrQ(_, _, k), tSrK(_, _, k, stage), tSrS);
        tiled_mma_s.accumulate_ = GMMA::ScaleOut::One;
    }
    arch::warpgroup_commit_batch();
    arch::warpgroup_wait<0>();
    warpgroup_fence_operand(tSrS);
    if (masking_step > 0) {
        Tensor tSrS_rc = make_tensor(tSrS.data(), acc_rowcol(tSrS.layout()));  // (2, 16)
        mask_scores<Is_causal>(tSrS_rc, tScS_rc, ends, key_base);
    }
}

// The factor of a row's output and sum accumulated so far when its running max moves from
// row_max to m (not on a piece's first tile, whose factor is 0). A warpgroup that did not compute
// the tile forms it from the handed-over m with this same expression, so both halves of the
// output and both partial sums are scaled alike, bit for bit.
template <bool Is_causal, class Exp2>
__forceinline__ __device__ float rescale_factor(float row_max, float m, int masking_step, float scale_log2) {
    // A row that still sees no key keeps a zero factor instead of 2^(-inf + inf).
    const float m_ref = (Is_causal && masking_step > 0 && m == -INFINITY) ? 0.0f : m;
    return Exp2{}((row_max - m_ref) * scale_log2);
}

// One step of the online softmax over a masked score tile (2 rows x 16 columns per thread, the 4
// threads of a row combined by shuffles): the running row max and sum absorb the tile, the scores
// become unnormalised probabilities 2^(scale_log2 * (s - max)), and scale_o is each row's factor
// for the output accumulated so far (0 on the first tile, which has none).
template <bool Is_causal, class Exp2, class TensorS>
__forceinline__ __device__ void online_softmax(TensorS& tSrS_rc, float (&row_max)[2], float (&row_sum)[2],
                                               float (&scale_o)[2], bool is_first, int masking_step,
                                               float scale_log2) {
    using namespace cute;
    const Exp2 exp2;
    CUTE_UNROLL
    for (int mi = 0; mi < 2; ++mi) {
        float m = is_first ? tSrS_rc(mi, 0) : fmaxf(row_max[mi], tSrS_rc(mi, 0));
        CUTE_UNROLL
        for (int ni = 1; ni < size<1>(tSrS_rc); ++ni) { m = fmaxf(m, tSrS_rc(mi, ni)); }
        m = quad_max(m);
        const float max_scaled = m == -INFINITY ? 0.0f : m * scale_log2;
        if (is_first) {
            scale_o[mi] = 0.0f;
        } else {
            scale_o[mi] = rescale_factor<Is_causal, Exp2>(row_max[mi], m, masking_step, scale_log2);
        }
        float tile_sum = 0.0f;
        CUTE_UNROLL
        for (int ni = 0; ni < size<1>(tSrS_rc); ++ni) {
            const float p = exp2(fmaf(tSrS_rc(mi, ni), scale_log2, -max_scaled));
            tSrS_rc(mi, ni) = p;
            tile_sum += p;
        }
        row_sum[mi] = is_first ? tile_sum : fmaf(scale_o[mi], row_sum[mi], tile_sum);
        row_max[mi] = m;
    }
}

// A warpgroup's output rows rescaled by their softmax factors (rows r0 and r0 + 8 of the thread).
template <class TensorO>
__forceinline__ __device__ void scale_rows(TensorO& tOrO_rc, float scale0, float scale1) {
    CUTE_UNROLL
    for (int ni = 0; ni < cute::size<1>(tOrO_rc); ++ni) {
        tOrO_rc(0, ni) *= scale0;
        tOrO_rc(1, ni) *= scale1;
    }
}

// O += P·V for one key tile and one warpgroup's 256 value columns (4 m64n256k16 MMAs, P from
// registers, V read N-major from the key stage), waited for.
template <class TiledMmaO, class TensorP, class TensorV, class TensorO>
__forceinline__ __device__ void accumulate_pv(TiledMmaO const& tiled_mma_o, TensorP const& tOrP, TensorV const& tOrVt,
                                              int stage, TensorO& tOrO) {
    using namespace cute;
    warpgroup_fence_operand(tOrO);
    arch::warpgroup_arrive();
    CUTE_UNROLL
    for (int k = 0; k < size<2>(tOrP); ++k) { cute::gemm(tiled_mma_o, tOrP(_, _, k), tOrVt(_, _, k, stage), tOrO); }
    arch::warpgroup_commit_batch();
    arch::warpgroup_wait<0>();
    warpgroup_fence_operand(tOrO);
}

// A consumer warpgroup's score MMA: Q and the key stages in shared memory, S in registers (the
// warpgroup's thread tidx), and each S element's (row, column) in the tile for the mask.
template <class TiledMmaS, class TensorQ, class TensorK, class TensorS, class TensorC>
struct ScoreMma {
    TiledMmaS mma;
    TensorQ tSrQ;     // (MMA, 1, 36) descriptors of Q
    TensorK tSrK;     // (MMA, 1, 36, stages) descriptors of K
    TensorS tSrS;     // ((2, 2, 8), 1, 1) scores, then probabilities
    TensorC tScS_rc;  // (2, 16) of (row, col)

    __forceinline__ __device__ auto rowcol() { return cute::make_tensor(tSrS.data(), acc_rowcol(tSrS.layout())); }
    // Where the thread's rows stop seeing keys, for a piece of a sequence of seqlen_k keys.
    template <bool Is_causal>
    __forceinline__ __device__ RowKeyEnds key_ends(const Velko_fwd_mla_params& params, int seqlen_k,
                                                   int first_row) const {
        return row_key_ends<Is_causal>(tScS_rc, params, seqlen_k, first_row);
    }
    // S = Q·K(stage)ᵀ, waited for and masked where masking_step > 0.
    template <bool Is_causal>
    __forceinline__ __device__ void compute(int stage, const RowKeyEnds& ends, int key_base, int masking_step) {
        tile_scores<Is_causal>(mma, tSrQ, tSrK, stage, tSrS, tScS_rc, ends, key_base, masking_step);
    }
    // A tile's scores issued panel by panel: the 4 k-steps of the 64-column panel kPanel of Q and
    // K(stage), S zeroed first where kZero (the tile's first panel). Issued inside a batch the
    // caller opens (open_batch) and commits; waited for by the caller.
    __forceinline__ __device__ void open_batch() {
        cute::warpgroup_fence_operand(tSrS);
        arch::warpgroup_arrive();
    }
    template <int kPanel, bool kZero>
    __forceinline__ __device__ void panel(int stage) {
        using namespace cute;
        mma.accumulate_ = kZero ? GMMA::ScaleOut::Zero : GMMA::ScaleOut::One;
        CUTE_UNROLL
        for (int k = 4 * kPanel; k < 4 * kPanel + 4; ++k) {
            cute::gemm(mma, tSrQ(_, _, k), tSrK(_, _, k, stage), tSrS);
            mma.accumulate_ = GMMA::ScaleOut::One;
        }
    }
    // After the caller's wait for the tile's last batch: S masked where masking_step > 0.
    template <bool Is_causal>
    __forceinline__ __device__ void finish(const RowKeyEnds& ends, int key_base, int masking_step) {
        cute::warpgroup_fence_operand(tSrS);
        if (masking_step > 0) {
            auto tSrS_rc = rowcol();
            mask_scores<Is_causal>(tSrS_rc, tScS_rc, ends, key_base);
        }
    }
};

template <typename Kernel_traits, class Element>
__forceinline__ __device__ auto make_score_mma(Element* sQ_ptr, Element* sK_ptr, int tidx) {
    using namespace cute;
    constexpr int kBlockM = Kernel_traits::kBlockM, kBlockN = Kernel_traits::kBlockN;
    typename Kernel_traits::TiledMmaS tiled_mma_s;
    auto thr_mma_s = tiled_mma_s.get_thread_slice(tidx);
    Tensor sQ = make_tensor(make_smem_ptr(sQ_ptr), typename Kernel_traits::SmemLayoutQ{});        // (64, 576)
    Tensor sK = make_tensor(make_smem_ptr(sK_ptr), typename Kernel_traits::SmemLayoutKStages{});  // (64, 576, 2)
    Tensor tSrQ = thr_mma_s.partition_fragment_A(sQ);                                            // (MMA, 1, 36)
    Tensor tSrK = thr_mma_s.partition_fragment_B(sK);                                            // (MMA, 1, 36, 2)
    Tensor tSrS = partition_fragment_C(tiled_mma_s, Shape<Int<kBlockM>, Int<kBlockN>>{});       // ((2, 2, 8), 1, 1)
    Tensor tScS = thr_mma_s.partition_C(make_identity_tensor(Shape<Int<kBlockM>, Int<kBlockN>>{}));
    Tensor tScS_rc = make_tensor(tScS.data(), acc_rowcol(tScS.layout()));                         // (2, 16) of (row, col)
    return ScoreMma<decltype(tiled_mma_s), decltype(tSrQ), decltype(tSrK), decltype(tSrS), decltype(tScS_rc)>{
        tiled_mma_s, tSrQ, tSrK, tSrS, tScS_rc};
}

// A consumer warpgroup's output MMA: its half of O in registers, the P fragment (element type)
// it multiplies with its 256 value columns of the key stages.
template <class TiledMmaO, class TensorV, class TensorO, class TensorP>
struct OutputMma {
    TiledMmaO mma;
    TensorV tOrVt;  // (MMA, 1, 4, stages) descriptors of V
    TensorO tOrO;   // ((2, 2, 32), 1, 1) the output half
    TensorP tOrP;   // ((2, 2, 2), 1, 4) probabilities

    __forceinline__ __device__ auto rowcol() { return cute::make_tensor(tOrO.data(), acc_rowcol(tOrO.layout())); }
    // P in 8-byte groups (4 values of one column group), as the hand-off moves them.
    __forceinline__ __device__ auto p_pairs() { return cute::recast<uint2>(tOrP); }
    // P from float scores, rounded to the element type.
    template <class TensorS>
    __forceinline__ __device__ void set_p(TensorS const& tSrS) {
        CUTE_UNROLL
        for (int i = 0; i < cute::size(tSrS); ++i) { tOrP(i) = arch::to_element<typename TensorP::value_type>(tSrS(i)); }
    }
    __forceinline__ __device__ void rescale(float scale0, float scale1) {
        auto rc = rowcol();
        scale_rows(rc, scale0, scale1);
    }
    // O += P·V(stage), waited for.
    __forceinline__ __device__ void accumulate(int stage) { accumulate_pv(mma, tOrP, tOrVt, stage, tOrO); }
    // O += P·V(stage) issued as one commit group, not waited for: the caller waits (its
    // warpgroup_wait covers this group) and then calls settle() before touching O or P.
    __forceinline__ __device__ void issue(int stage) {
        using namespace cute;
        warpgroup_fence_operand(tOrO);
        arch::warpgroup_arrive();
        CUTE_UNROLL
        for (int k = 0; k < size<2>(tOrP); ++k) { cute::gemm(mma, tOrP(_, _, k), tOrVt(_, _, k, stage), tOrO); }
        arch::warpgroup_commit_batch();
    }
    __forceinline__ __device__ void settle() { cute::warpgroup_fence_operand(tOrO); }
};

// Warpgroup kWarpgroup's output MMA over the key stages at sK_ptr (value columns 256 kWarpgroup ...).
template <typename Kernel_traits, int kWarpgroup, class Element>
__forceinline__ __device__ auto make_output_mma(Element* sK_ptr, int tidx) {
    using namespace cute;
    constexpr int kBlockM = Kernel_traits::kBlockM, kBlockN = Kernel_traits::kBlockN;
    constexpr int kHalf = Kernel_traits::kHeadDimVPerWarpgroup;
    typename Kernel_traits::TiledMmaO tiled_mma_o;
    auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx);
    Tensor sVt = make_tensor(make_smem_ptr(sK_ptr + kWarpgroup * kBlockN * kHalf),
                             typename Kernel_traits::SmemLayoutVtStages{});              // (256, 64, 2)
    Tensor tOrVt = thr_mma_o.partition_fragment_B(sVt);                                 // (MMA, 1, 4, 2)
    Tensor tOrO = partition_fragment_C(tiled_mma_o, Shape<Int<kBlockM>, Int<kHalf>>{});  // ((2, 2, 32), 1, 1)
    arch::undefined_registers(tOrO);  // every piece clears it before its first tile
    Tensor tOrP = make_tensor<typename Kernel_traits::Element>(
        partition_shape_A(tiled_mma_o, Shape<Int<kBlockM>, Int<kBlockN>>{}));           // ((2, 2, 2), 1, 4)
    return OutputMma<decltype(tiled_mma_o), decltype(tOrVt), decltype(tOrO), decltype(tOrP)>{tiled_mma_o, tOrVt,
                                                                                             tOrO, tOrP};
}

}  // namespace velko::detail
