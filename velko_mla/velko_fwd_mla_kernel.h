#pragma once
// Split-KV MLA decode attention on SM 9.0a: the kernel traits and shared storage, the attention
// kernel (one query tile of one key/value head over the key ranges of one SM part), the combine
// kernel that merges the pieces of split sequences, and the launchers of both.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <cute/tensor.hpp>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "velko_mla/arch.h"
#include "velko_mla/mla_device_checks.h"  // and the launch layer's checks of mla_check.h
#include "velko_mla/velko_fwd_mla.h"
#include "velko_mla/velko_mla_params.h"

// ---------------------------------------------------------------------------------------------
// Compile-time geometry of the attention kernel.
template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_, int kHeadDimV_>
struct Velko_fwd_kernel_traits_mla {
    using Element = Element_;
    using ElementAccum = float;
    using index_t = int64_t;

    static constexpr int kHeadDim = kHeadDim_;    // query/key row: 512 value columns + 64 more
    static constexpr int kBlockM = kBlockM_;      // query rows per block
    static constexpr int kBlockN = kBlockN_;      // keys per tile = tokens per cache page
    static constexpr int kNWarps = kNWarps_;
    static constexpr int kNThreads = kNWarps * 32;
    static constexpr int kNThreadsPerWarpgroup = 128;
    static constexpr int kHeadDimV = kHeadDimV_;  // output columns; each warpgroup owns half
    static constexpr int kHeadDimVPerWarpgroup = kHeadDimV / 2;

    static_assert(kNThreads == 2 * kNThreadsPerWarpgroup, "the block is exactly two warpgroups");
    static_assert(kBlockM == 64 && kBlockN == 64, "one warpgroup MMA row block per tile, 64 keys per page");
    static_assert(kHeadDim % 64 == 0 && kHeadDimV % 64 == 0 && kHeadDimV <= kHeadDim,
                  "tiles are whole 64-column panels and V is a prefix of K");
    static_assert(kHeadDimVPerWarpgroup == 256, "each warpgroup's output is one 64x256 MMA accumulator");

    // Scores S = Q·Kᵀ (both operands K-major in shared memory) and outputs O += P·V (P in
    // registers, V = the key tile read with the value column contiguous).
    using TiledMmaS = decltype(cute::make_tiled_mma(
        velko::arch::MMA_64x64x16_SS<Element, cute::GMMA::Major::K, cute::GMMA::Major::K>{}));
    using TiledMmaO = decltype(cute::make_tiled_mma(
        velko::arch::MMA_64x256x16_RS<Element, cute::GMMA::Major::K, cute::GMMA::Major::MN>{}));

    // 64-column panels of 128-byte rows, 16-byte pieces swizzled by the row: what the MMA reads.
    using SmemLayoutAtom = decltype(cute::GMMA::Layout_K_SW128_Atom<Element>{});  // (8, 64)
    using SmemLayoutQ = decltype(cute::tile_to_shape(
        SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDim>>{}));  // (64, 576)
    using SmemLayoutKStages = decltype(cute::tile_to_shape(
        SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockN>, cute::Int<kHeadDim>, cute::_2>{}));  // (64, 576, 2)
    // One warpgroup's 256 value columns of both key buffers, transposed: (value column, key, buffer).
    using SmemLayoutVtStages = decltype(cute::composition(
        SmemLayoutKStages{},
        cute::make_layout(cute::Shape<cute::Int<kHeadDimVPerWarpgroup>, cute::Int<kBlockN>, cute::_2>{},
                          cute::Stride<cute::Int<kBlockN>, cute::_1, cute::Int<kBlockN * kHeadDim>>{})));  // (256, 64, 2)
    // Output staging in the element type: the same panels, 8 of them.
    using SmemLayoutO = decltype(cute::tile_to_shape(
        SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{}));  // (64, 512)
    // Output staging in float: panels of 64 rows x 64 floats, 32-byte groups swizzled by the row.
    using SmemLayoutOaccum = decltype(cute::tile_to_shape(
        cute::composition(cute::Swizzle<3, 3, 3>{},
                          cute::Layout<cute::Shape<cute::_8, cute::_64>, cute::Stride<cute::_64, cute::_1>>{}),
        cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{}));  // (64, 512)
    // Probabilities handed from warpgroup 0 to warpgroup 1: 8 bytes (4 values of one column
    // group) per thread position, one 1024-byte slot per column group.
    using SmemLayoutP = cute::Layout<cute::Shape<cute::Int<kNThreadsPerWarpgroup>, cute::_8>,
                                     cute::Stride<cute::_1, cute::Int<kNThreadsPerWarpgroup>>>;  // (thread, group) of uint2

    // Thread t of a warpgroup moves rows t/8 + 16i and the 16-byte pieces at columns 8(t%8) + 64j.
    using GmemCopyThreads = cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>;
    using GmemTiledCopyQK = decltype(cute::make_tiled_copy(cute::Copy_Atom<velko::arch::CpAsync16, Element>{},
                                                           GmemCopyThreads{},
                                                           cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
    using GmemTiledCopyO = decltype(cute::make_tiled_copy(
        cute::Copy_Atom<velko::arch::GmemStore16, Element>{}, GmemCopyThreads{},
        cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
    // Thread t moves rows t/16 + 8i and the 16-byte pieces at float columns 4(t%16) + 64j.
    using GmemTiledCopyOaccum = decltype(cute::make_tiled_copy(
        cute::Copy_Atom<velko::arch::GmemStore16, ElementAccum>{},
        cute::Layout<cute::Shape<cute::_8, cute::_16>, cute::Stride<cute::_16, cute::_1>>{},
        cute::Layout<cute::Shape<cute::_1, cute::_4>>{}));
    using SmemCopyAtomO = cute::Copy_Atom<velko::arch::StMatrix_x4, Element>;
};

namespace velko {

// ---------------------------------------------------------------------------------------------
// The block's dynamic shared memory. The epilogue reuses the bytes of the query tile and of the
// first key buffer once the last product of a piece has completed.
template <typename Kernel_traits>
struct SharedStorageMLA {
    using Element = typename Kernel_traits::Element;
    static constexpr int kTileElems = Kernel_traits::kBlockN * Kernel_traits::kHeadDim;
    static constexpr int kPositions = Kernel_traits::kNThreadsPerWarpgroup;
    static constexpr int kOElems = Kernel_traits::kBlockM * Kernel_traits::kHeadDimV;

    struct Mainloop {
        alignas(1024) Element sQ[Kernel_traits::kBlockM * Kernel_traits::kHeadDim];  // (64, 576)
        alignas(1024) Element sK[2][kTileElems];                                     // (64, 576) x 2
        alignas(1024) Element sP[8 * kPositions * 4];  // 8 column groups x 128 positions x 4
        alignas(16) float sScaleO[kPositions * 2];     // rows r0, r0 + 8 per position
    };
    struct Epilogue {
        alignas(1024) float sRowMax[kPositions * 2];
        float sRowSum[kPositions * 2];  // per-position partial sums, not yet summed over a row
        union {
            Element sO[kOElems];        // (64, 512) whole sequences
            float sOaccum[kOElems];     // (64, 512) pieces of split sequences
        };
    };
    union {
        Mainloop loop;
        Epilogue epi;
    };
};

namespace detail {
using Traits_bf16 = Velko_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>;
using Storage_bf16 = SharedStorageMLA<Traits_bf16>;
static_assert(sizeof(Storage_bf16) == 230400, "shared storage is 3 tiles of 73728 bytes + sP + sScaleO");
static_assert(offsetof(Storage_bf16, loop.sQ) == 0, "sQ at 0");
static_assert(offsetof(Storage_bf16, loop.sK[0]) == 0x12000, "sK[0] at 0x12000");
static_assert(offsetof(Storage_bf16, loop.sK[1]) == 0x24000, "sK[1] at 0x24000");
static_assert(offsetof(Storage_bf16, loop.sP) == 0x36000, "sP at 0x36000");
static_assert(offsetof(Storage_bf16, loop.sScaleO) == 0x38000, "sScaleO at 0x38000");
static_assert(offsetof(Storage_bf16, epi.sRowMax) == 0, "sRowMax overlays the query tile at 0");
static_assert(offsetof(Storage_bf16, epi.sRowSum) == 1024, "sRowSum at 1024");
static_assert(offsetof(Storage_bf16, epi.sO) == 2048 && offsetof(Storage_bf16, epi.sOaccum) == 2048,
              "output staging at 2048, 1024-byte aligned for the swizzled panels");
static_assert(2048 + sizeof(float) * 64 * 512 <= 0x24000, "float staging stays below the second key buffer");
static_assert(sizeof(SharedStorageMLA<Velko_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>>) == 230400,
              "both element types share one layout");
static_assert(cute::cosize_v<Traits_bf16::SmemLayoutQ> == 64 * 576 &&
                  cute::cosize_v<Traits_bf16::SmemLayoutKStages> == 2 * 64 * 576 &&
                  cute::cosize_v<Traits_bf16::SmemLayoutO> == 64 * 512 &&
                  cute::cosize_v<Traits_bf16::SmemLayoutOaccum> == 64 * 512,
              "the CuTe layouts cover exactly the storage members");
}  // namespace detail

// Named barriers between the warpgroups (0 is the block-wide barrier). Warpgroup 0 arrives,
// warpgroup 1 waits: all 256 threads count.
enum class NamedBarrier : uint32_t {
    ProbsReady = 1,     // sP and sScaleO of the current key tile written
    RowStatsReady = 2,  // sRowMax and sRowSum of the piece written
};

// One (sequence, piece) of a block's walk through its SM part's schedule record.
struct PieceInfo {
    int batch_idx;
    int seqlen_k;
    int n_block_min;  // first key tile of the piece
    int n_block_max;  // one past its last key tile
    int n_split_idx;  // the piece's number within its sequence
    bool no_split;    // the piece is the whole sequence
};

// ---------------------------------------------------------------------------------------------
// Attention, the arithmetic side: scores, mask, online softmax and the epilogue that turns each
// piece into normalised rows and their LSE. The combine kernel below consumes exactly those.
namespace detail {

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

// Masks (to -inf) the scores of the key tile starting at key_base: keys past the sequence and, in
// the causal kernel, keys past each row's window: folded row g sees keys 0 ... seqlen_k - 1 - q, q =
// (seqlen_q - 1 - g) / num_heads_per_head_k its later query positions (a limit never past the end).
template <bool Is_causal, class TensorS, class TensorC>
__forceinline__ __device__ void mask_scores(TensorS& tSrS_rc, TensorC const& tScS_rc, const Velko_fwd_mla_params& params,
                                            int seqlen_k, int key_base, int first_row) {
    using namespace cute;
    if constexpr (!Is_causal) {
        const int col_limit = seqlen_k - key_base;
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
            const int row = first_row + get<0>(tScS_rc(mi, 0));
            const int q_later = (params.seqlen_q - 1 - row) / params.num_heads_per_head_k;
            const int col_limit = seqlen_k - key_base - 1 - q_later;
            CUTE_UNROLL
            for (int ni = 0; ni < size<1>(tSrS_rc); ++ni) {
                if (get<1>(tScS_rc(0, ni)) > col_limit) { tSrS_rc(mi, ni) = -INFINITY; }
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
                                            TensorS& tSrS, TensorC const& tScS_rc, const Velko_fwd_mla_params& params,
                                            int seqlen_k, int key_base, int first_row, int masking_step) {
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
        mask_scores<Is_causal>(tSrS_rc, tScS_rc, params, seqlen_k, key_base, first_row);
    }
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
            // A row that still sees no key keeps a zero factor instead of 2^(-inf + inf).
            const float m_ref = (Is_causal && masking_step > 0 && m == -INFINITY) ? 0.0f : m;
            scale_o[mi] = exp2((row_max[mi] - m_ref) * scale_log2);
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

// The end of a piece: every output row divided by the row's whole sum (the 4 threads of a row add
// their parts only now) and the row's natural-log LSE; row_max is in raw score units, hence
// softmax_scale, not its base-2 form. A row that saw no key (sum 0, or NaN) keeps its zero output
// and gets +inf for a whole sequence, -inf (weight 0 in the combine) for one split of it.
template <class TensorO>
__forceinline__ __device__ void normalize_rows(TensorO& rO_rc, const float (&row_max)[2], const float (&row_sum)[2],
                                               float softmax_scale, bool no_split, float (&lse)[2]) {
    CUTE_UNROLL
    for (int mi = 0; mi < 2; ++mi) {
        const float sum = quad_sum(row_sum[mi]);
        const bool valid = sum != 0.0f && sum == sum;
        const float inv_sum = valid ? __frcp_rn(sum) : 1.0f;
        CUTE_UNROLL
        for (int ni = 0; ni < cute::size<1>(rO_rc); ++ni) { rO_rc(mi, ni) *= inv_sum; }
        lse[mi] = valid ? fmaf(row_max[mi], softmax_scale, fast_ln(sum)) : (no_split ? INFINITY : -INFINITY);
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

// The value, hidden from the optimiser: what is derived from it is computed where it is used
// rather than hoisted out of the sequence loop, where it would hold registers the tile loop needs.
__forceinline__ __device__ int opaque(int x) {
    asm volatile("" : "+r"(x));
    return x;
}

// Copies the existing rows (row < rows_left) of a staged tile to global memory in 16-byte pieces,
// with the thread-to-piece pattern of TiledCopy.
template <class TiledCopy, class SmemTile, class GmemTile>
__forceinline__ __device__ void store_rows(SmemTile const& sTile, GmemTile const& gTile, int rows_left, int tidx) {
    using namespace cute;
    auto thr_copy = TiledCopy{}.get_thread_slice(tidx);
    Tensor tS = thr_copy.partition_S(sTile);                                // (CPY, CPY_M, CPY_N)
    Tensor tG = thr_copy.partition_D(gTile);
    Tensor tC = thr_copy.partition_D(make_identity_tensor(make_shape(size<0>(sTile), size<1>(sTile))));
    CUTE_UNROLL
    for (int m = 0; m < size<1>(tS); ++m) {
        if (get<0>(tC(0, m, 0)) < rows_left) {
            CUTE_UNROLL
            for (int k = 0; k < size<2>(tS); ++k) {
                const uint128_t piece = *reinterpret_cast<const uint128_t*>(&tS(0, m, k));
                arch::st_global(reinterpret_cast<uint128_t*>(&tG(0, m, k)), piece);
            }
        }
    }
}

// Zeros for a thread's pieces of a tiled copy's destination, one 16-byte store each: t is
// (CPY, CPY_N), its first mode the piece's contiguous elements.
template <class Tile>
__forceinline__ __device__ void clear_pieces(Tile&& t) {
    using namespace cute;
    static_assert(decltype(size<0>(t))::value * sizeof(typename std::remove_reference_t<Tile>::value_type) == 16,
                  "a piece is 16 bytes");
    const uint128_t zero{};  // stored whole (a zero built in place may be stored as two halves)
    CUTE_UNROLL
    for (int k = 0; k < size<1>(t); ++k) { *reinterpret_cast<uint128_t*>(&t(0, k)) = zero; }
}

// The LSE of a thread's two rows, written by the thread that holds column 0 of each.
template <class RowCoords>
__forceinline__ __device__ void store_lse(float* gLSE, const float (&lse)[2], RowCoords const& tOcO_rc,
                                          int rows_left, int lane) {
    if (lane % 4 != 0) return;
    CUTE_UNROLL
    for (int mi = 0; mi < 2; ++mi) {
        const int row = cute::get<0>(tOcO_rc(mi, 0));
        if (row < rows_left) { arch::st_global(gLSE + row, lse[mi]); }
    }
}

// Both warpgroups' end of a piece: normalise the output half, form the LSE and write the results
// (whole sequence: element type to out and softmax_lse; split: float to the accumulators).
template <typename Kernel_traits, int kWarpgroup, typename SharedStorage, class TensorO>
__forceinline__ __device__ void epilogue(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                         const PieceInfo& piece, TensorO& tOrO, const float (&row_max)[2],
                                         const float (&row_sum)[2], int m_block, int bidh, int tidx) {
    using namespace cute;
    using Element = typename Kernel_traits::Element;
    using index_t = typename Kernel_traits::index_t;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
    constexpr int kHalf = Kernel_traits::kHeadDimVPerWarpgroup;

    typename Kernel_traits::TiledMmaO tiled_mma_o;
    auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx);
    Tensor rO_rc = make_tensor(tOrO.data(), acc_rowcol(tOrO.layout()));  // (2, 64)
    Tensor cO = make_identity_tensor(Shape<Int<kBlockM>, Int<kHalf>>{});
    Tensor tOcO = thr_mma_o.partition_C(cO);                              // ((2, 2, 32), 1, 1)
    Tensor tOcO_rc = make_tensor(tOcO.data(), acc_rowcol(tOcO.layout()));  // (2, 64)

    float lse[2];
    normalize_rows(rO_rc, row_max, row_sum, params.softmax_scale, piece.no_split, lse);

    const int rows_left = params.seqlen_q - m_block * kBlockM;  // rows of this tile that exist
    const int lane = tidx % 32;

    if (!piece.no_split) {
        // Global split number: the sequence's first split plus this piece's number within it.
        const int split_idx =
            kWarpgroup == 0 ? checks::split_slot(params, piece.batch_idx, piece.n_split_idx) : 0;
        __syncthreads();  // every product of the piece is done: the staging may overwrite sQ and sK[0]
        Tensor sOaccum = make_tensor(make_smem_ptr(storage.epi.sOaccum),
                                     typename Kernel_traits::SmemLayoutOaccum{});               // (64, 512)
        Tensor sOaccum_half = local_tile(sOaccum, Shape<Int<kBlockM>, Int<kHalf>>{},
                                         make_coord(_0{}, Int<kWarpgroup>{}));                // (64, 256)
        Tensor tOsOaccum = thr_mma_o.partition_C(sOaccum_half);                               // ((2, 2, 32), 1, 1)
        // Two adjacent columns per store: a thread's accumulator values come in column pairs, and
        // the staging's swizzle moves whole 8-float groups, so each pair stays adjacent there.
        static_assert(decltype(size<0, 0>(tOrO))::value == 2, "accumulator values in column pairs");
        CUTE_UNROLL
        for (int i = 0; i < size(tOrO); i += 2) {
            const float2 pair = make_float2(tOrO(i), tOrO(i + 1));
            *reinterpret_cast<float2*>(&tOsOaccum(i)) = pair;
        }
        __syncthreads();
        if constexpr (kWarpgroup == 0) {  // both halves are staged: warpgroup 0 writes the tile
            const index_t split_row = (index_t(split_idx) * params.num_heads + bidh) * params.seqlen_q;
            float* gLSEaccum = static_cast<float*>(params.softmax_lse_accum_ptr) + split_row + m_block * kBlockM;
            store_lse(gLSEaccum, lse, tOcO_rc, rows_left, lane);
            float* oaccum_ptr = static_cast<float*>(params.o_accum_ptr) +
                                (split_row + index_t(m_block) * kBlockM) * params.d_v;
            Tensor gOaccum = make_tensor(make_gmem_ptr(oaccum_ptr), Shape<Int<kBlockM>, Int<kHeadDimV>>{},
                                         Stride<Int<kHeadDimV>, _1>{});                        // (64, 512)
            store_rows<typename Kernel_traits::GmemTiledCopyOaccum>(sOaccum, gOaccum, rows_left, tidx);
        }
    } else {
        __syncthreads();  // every product of the piece is done: the staging may overwrite sQ
        Tensor rO = make_tensor_like<Element>(tOrO);  // ((2, 2, 32), 1, 1)
        CUTE_UNROLL
        for (int i = 0; i < size(tOrO); ++i) { rO(i) = arch::to_element<Element>(tOrO(i)); }
        Tensor sO = make_tensor(make_smem_ptr(storage.epi.sO), typename Kernel_traits::SmemLayoutO{});  // (64, 512)
        Tensor sO_half = local_tile(sO, Shape<Int<kBlockM>, Int<kHalf>>{}, make_coord(_0{}, Int<kWarpgroup>{}));  // (64, 256)
        auto smem_tiled_copy_o = make_tiled_copy_C(typename Kernel_traits::SmemCopyAtomO{}, tiled_mma_o);
        auto smem_thr_copy_o = smem_tiled_copy_o.get_thread_slice(tidx);
        Tensor taccOrO = smem_thr_copy_o.retile_S(rO);         // ((8, 1), 4, 4): 16 stmatrix.x4
        Tensor taccOsO = smem_thr_copy_o.partition_D(sO_half);
        cute::copy(smem_tiled_copy_o, taccOrO, taccOsO);
        __syncthreads();
        if constexpr (kWarpgroup == 0) {  // both halves are staged: warpgroup 0 writes the tile
            const index_t row_lse = (index_t(piece.batch_idx) * params.num_heads + bidh) * params.seqlen_q;
            float* gLSE = static_cast<float*>(params.softmax_lse_ptr) + row_lse + m_block * kBlockM;
            store_lse(gLSE, lse, tOcO_rc, rows_left, lane);
            Element* o_ptr = static_cast<Element*>(params.o_ptr) + piece.batch_idx * params.o_batch_stride +
                             index_t(m_block) * kBlockM * params.o_row_stride + bidh * params.o_head_stride;
            Tensor gO = make_tensor(make_gmem_ptr(o_ptr), Shape<Int<kBlockM>, Int<kHeadDimV>>{},
                                    make_stride(params.o_row_stride, _1{}));                    // (64, 512)
            store_rows<typename Kernel_traits::GmemTiledCopyO>(sO, gO, rows_left, tidx);
        }
    }
}

// Warpgroup 0: scores, mask, online softmax, its output half (value columns 0-255).
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__forceinline__ __device__ void compute_attn_warpgroup0(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                                        const PieceInfo& piece, int m_block, int bidh, int tidx) {
    using namespace cute;
    using Element = typename Kernel_traits::Element;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    constexpr int kNThreads = Kernel_traits::kNThreads;
    constexpr int kHalf = Kernel_traits::kHeadDimVPerWarpgroup;

    typename Kernel_traits::TiledMmaS tiled_mma_s;
    auto thr_mma_s = tiled_mma_s.get_thread_slice(tidx);
    Tensor sQ = make_tensor(make_smem_ptr(storage.loop.sQ), typename Kernel_traits::SmemLayoutQ{});           // (64, 576)
    Tensor sK = make_tensor(make_smem_ptr(storage.loop.sK[0]), typename Kernel_traits::SmemLayoutKStages{});  // (64, 576, 2)
    Tensor tSrQ = thr_mma_s.partition_fragment_A(sQ);                                   // (MMA, 1, 36)
    Tensor tSrK = thr_mma_s.partition_fragment_B(sK);                                   // (MMA, 1, 36, 2)
    Tensor tSrS = partition_fragment_C(tiled_mma_s, Shape<Int<kBlockM>, Int<kBlockN>>{});  // ((2, 2, 8), 1, 1)
    Tensor tSrS_rc = make_tensor(tSrS.data(), acc_rowcol(tSrS.layout()));                // (2, 16)
    Tensor tScS = thr_mma_s.partition_C(make_identity_tensor(Shape<Int<kBlockM>, Int<kBlockN>>{}));
    Tensor tScS_rc = make_tensor(tScS.data(), acc_rowcol(tScS.layout()));                // (2, 16) of (row, col)

    typename Kernel_traits::TiledMmaO tiled_mma_o;
    auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx);
    Tensor sVt = make_tensor(make_smem_ptr(storage.loop.sK[0]), typename Kernel_traits::SmemLayoutVtStages{});  // (256, 64, 2)
    Tensor tOrVt = thr_mma_o.partition_fragment_B(sVt);                                 // (MMA, 1, 4, 2)
    Tensor tOrO = partition_fragment_C(tiled_mma_o, Shape<Int<kBlockM>, Int<kHalf>>{});  // ((2, 2, 32), 1, 1)
    Tensor tOrO_rc = make_tensor(tOrO.data(), acc_rowcol(tOrO.layout()));                // (2, 64)
    Tensor tOrP = make_tensor<Element>(partition_shape_A(tiled_mma_o, Shape<Int<kBlockM>, Int<kBlockN>>{}));  // ((2, 2, 2), 1, 4)
    Tensor tOrP_pairs = recast<uint2>(tOrP);                                             // 8 column groups
    Tensor sP = make_tensor(make_smem_ptr(reinterpret_cast<uint2*>(storage.loop.sP)),
                            typename Kernel_traits::SmemLayoutP{});                       // (128, 8)
    float2* sScaleO = reinterpret_cast<float2*>(storage.loop.sScaleO);

    clear(tOrO);
    float row_max[2] = {0.0f, 0.0f}, row_sum[2] = {0.0f, 0.0f};
    const float scale_log2 = params.softmax_scale_log2;
    const int n_masking_steps = Is_causal ? causal_masking_steps(params, m_block, piece.seqlen_k, kBlockM, kBlockN) : 1;
    int masking_step = n_masking_steps;

    for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block, --masking_step) {
        const int stage = n_block % 2;
        __syncthreads();  // key tile n_block has landed in buffer `stage`

        tile_scores<Is_causal>(tiled_mma_s, tSrQ, tSrK, stage, tSrS, tScS_rc, params, piece.seqlen_k,
                               n_block * kBlockN, m_block * kBlockM, masking_step);
        float scale_o[2];
        online_softmax<Is_causal, Exp2Ieee>(tSrS_rc, row_max, row_sum, scale_o, masking_step == n_masking_steps,
                                            masking_step, scale_log2);

        CUTE_UNROLL
        for (int i = 0; i < size(tSrS); ++i) { tOrP(i) = arch::to_element<Element>(tSrS(i)); }
        CUTE_UNROLL
        for (int g = 0; g < size(tOrP_pairs); ++g) { sP(tidx, g) = tOrP_pairs(g); }
        sScaleO[tidx] = make_float2(scale_o[0], scale_o[1]);
        arch::named_barrier_arrive(static_cast<uint32_t>(NamedBarrier::ProbsReady), kNThreads);

        scale_rows(tOrO_rc, scale_o[0], scale_o[1]);
        accumulate_pv(tiled_mma_o, tOrP, tOrVt, stage, tOrO);
    }

    reinterpret_cast<float2*>(storage.epi.sRowMax)[tidx] = make_float2(row_max[0], row_max[1]);
    reinterpret_cast<float2*>(storage.epi.sRowSum)[tidx] = make_float2(row_sum[0], row_sum[1]);
    arch::named_barrier_arrive(static_cast<uint32_t>(NamedBarrier::RowStatsReady), kNThreads);

    epilogue<Kernel_traits, 0>(params, storage, piece, tOrO, row_max, row_sum, m_block, bidh, tidx);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Combine: one block per output row merges the pieces of a split sequence by their LSE weights;
// rows of sequences with one split are left as the attention kernel wrote them.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(256)
velko_fwd_splitkv_mla_combine_kernel(Velko_fwd_mla_params params) {
    constexpr int kNThreads = 128;
    static_assert(kHeadDimV == 4 * kNThreads, "each thread owns four consecutive output columns");
    static_assert(kMaxSplits % 32 == 0, "warp 0 holds kMaxSplits / 32 split values per lane");
    constexpr int kNLsePerThread = kMaxSplits / 32;
    VELKO_SHARED(ElementAccum[kMaxSplits], sLseScale);

    const int tidx = threadIdx.x;
    const int rows_per_batch = params.num_heads * params.seqlen_q;
    const int batch_idx = blockIdx.x / rows_per_batch;
    const int row = blockIdx.x % rows_per_batch;
    // The splits of this sequence have the global numbers split_offset ... + actual_num_splits - 1.
    const int split_offset = arch::ld_global(params.num_splits_ptr + batch_idx);
    const int actual_num_splits = arch::ld_global(params.num_splits_ptr + batch_idx + 1) - split_offset;
    MLA_DEVICE_CHECK(actual_num_splits <= kMaxSplits);  static_assert(__LINE__ == 570, "the check's printed line is part of its report");
    if (actual_num_splits == 1) return;
    MLA_DEVICE_CHECK(split_offset >= 0 && split_offset + actual_num_splits <= params.batch_size + params.num_sm_parts);

    const index_t first_split_row = index_t(split_offset) * rows_per_batch + row;
    const ElementAccum* lse_accum = static_cast<const ElementAccum*>(params.softmax_lse_accum_ptr) + first_split_row;

    const int warp_idx = __shfl_sync(0xffffffff, tidx / 32, 0);
    if (warp_idx == 0) {
        ElementAccum lse_split[kNLsePerThread];
        CUTE_UNROLL
        for (int k = 0; k < kNLsePerThread; ++k) {
            const int split = tidx + 32 * k;
            lse_split[k] = split < actual_num_splits ? arch::ld_global(lse_accum + index_t(split) * rows_per_batch)
                                                     : -INFINITY;
        }
        ElementAccum max_lse = -INFINITY;
        CUTE_UNROLL
        for (int k = 0; k < kNLsePerThread; ++k) { max_lse = fmaxf(max_lse, lse_split[k]); }
        CUTE_UNROLL
        for (int offset = 16; offset >= 1; offset /= 2) {
            max_lse = fmaxf(max_lse, __shfl_xor_sync(0xffffffff, max_lse, offset));
        }
        max_lse = max_lse == -INFINITY ? 0.0f : max_lse;  // every split empty: weights all 0
        ElementAccum sum_lse = 0.0f;
        CUTE_UNROLL
        for (int k = 0; k < kNLsePerThread; ++k) { sum_lse = sum_lse + expf(lse_split[k] - max_lse); }
        CUTE_UNROLL
        for (int offset = 16; offset >= 1; offset /= 2) {
            sum_lse = sum_lse + __shfl_xor_sync(0xffffffff, sum_lse, offset);
        }
        const ElementAccum global_lse =
            (sum_lse == 0.0f || sum_lse != sum_lse) ? INFINITY : logf(sum_lse) + max_lse;
        if (tidx == 0) { arch::st_global(static_cast<ElementAccum*>(params.softmax_lse_ptr) + blockIdx.x, global_lse); }
        CUTE_UNROLL
        for (int k = 0; k < kNLsePerThread; ++k) {
            const int split = tidx + 32 * k;
            if (split < actual_num_splits) { sLseScale[split] = expf(lse_split[k] - global_lse); }
        }
    }
    __syncthreads();

    const ElementAccum* o_accum = static_cast<const ElementAccum*>(params.o_accum_ptr) +
                                  first_split_row * kHeadDimV + 4 * tidx;
    const index_t split_step = index_t(rows_per_batch) * kHeadDimV;
    float4 acc = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    for (int split = 0; split < actual_num_splits; ++split) {
        const ElementAccum w = sLseScale[split];
        const float4 o = arch::ld_global(reinterpret_cast<const float4*>(o_accum + split * split_step));
        acc.x = fmaf(o.x, w, acc.x);
        acc.y = fmaf(o.y, w, acc.y);
        acc.z = fmaf(o.z, w, acc.z);
        acc.w = fmaf(o.w, w, acc.w);
    }

    const int head = row / params.seqlen_q;
    const int q = row % params.seqlen_q;
    const index_t out_offset = batch_idx * params.o_batch_stride + head * params.o_head_stride +
                               q * params.o_row_stride + 4 * tidx;
    const Element e0 = arch::to_element<Element>(acc.x), e1 = arch::to_element<Element>(acc.y);
    const Element e2 = arch::to_element<Element>(acc.z), e3 = arch::to_element<Element>(acc.w);
    uint2 packed;
    packed.x = uint32_t(e0.raw()) | (uint32_t(e1.raw()) << 16);
    packed.y = uint32_t(e2.raw()) | (uint32_t(e3.raw()) << 16);
    arch::st_global(reinterpret_cast<uint2*>(static_cast<Element*>(params.o_ptr) + out_offset), packed);
}

// ---------------------------------------------------------------------------------------------
// Attention, the data side: the paged loads and the walk over the schedule.
namespace detail {

// Warpgroup 1: every global-to-shared copy and page look-up, and its output half (value columns
// 256-511) with the probabilities warpgroup 0 publishes.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ void load_and_accumulate_warpgroup1(const Velko_fwd_mla_params& params,
                                                               SharedStorage& storage, const PieceInfo& piece,
                                                               int m_block, int bidh, int tidx) {
    using namespace cute;
    using Element = typename Kernel_traits::Element;
    using index_t = typename Kernel_traits::index_t;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    constexpr int kHeadDim = Kernel_traits::kHeadDim;
    constexpr int kNThreads = Kernel_traits::kNThreads;
    constexpr int kHalf = Kernel_traits::kHeadDimVPerWarpgroup;

    typename Kernel_traits::GmemTiledCopyQK gmem_tiled_copy;
    auto gmem_thr_copy = gmem_tiled_copy.get_thread_slice(tidx);
    Tensor sQ = make_tensor(make_smem_ptr(storage.loop.sQ), typename Kernel_traits::SmemLayoutQ{});           // (64, 576)
    Tensor sK = make_tensor(make_smem_ptr(storage.loop.sK[0]), typename Kernel_traits::SmemLayoutKStages{});  // (64, 576, 2)
    Tensor tQKcQK = gmem_thr_copy.partition_S(make_identity_tensor(Shape<Int<kBlockM>, Int<kHeadDim>>{}));   // ((8, 1), 4, 9)

    typename Kernel_traits::TiledMmaO tiled_mma_o;
    auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx);
    Tensor sVt = make_tensor(make_smem_ptr(storage.loop.sK[0] + kBlockN * kHalf),
                             typename Kernel_traits::SmemLayoutVtStages{});              // (256, 64, 2) value columns 256-511
    Tensor tOrVt = thr_mma_o.partition_fragment_B(sVt);                                 // (MMA, 1, 4, 2)
    Tensor tOrO = partition_fragment_C(tiled_mma_o, Shape<Int<kBlockM>, Int<kHalf>>{});  // ((2, 2, 32), 1, 1)
    Tensor tOrO_rc = make_tensor(tOrO.data(), acc_rowcol(tOrO.layout()));                // (2, 64)
    Tensor tOrP = make_tensor<Element>(partition_shape_A(tiled_mma_o, Shape<Int<kBlockM>, Int<kBlockN>>{}));  // ((2, 2, 2), 1, 4)
    Tensor tOrP_pairs = recast<uint2>(tOrP);
    Tensor sP = make_tensor(make_smem_ptr(reinterpret_cast<const uint2*>(storage.loop.sP)),
                            typename Kernel_traits::SmemLayoutP{});                       // (128, 8)
    const float2* sScaleO = reinterpret_cast<const float2*>(storage.loop.sScaleO);

    const int* block_table = params.block_table_ptr + piece.batch_idx * params.block_table_batch_stride;
    const index_t k_head_offset = index_t(bidh / params.kv_head_ratio) * params.k_head_stride;
    auto tile_of_page = [&](int page) {
        checks::check_page(page, params.num_pages);  // never dereference a page outside the cache
        const Element* k_ptr = static_cast<const Element*>(params.k_ptr) + page * params.k_batch_stride + k_head_offset;
        return make_tensor(make_gmem_ptr(k_ptr), Shape<Int<kBlockN>, Int<kHeadDim>>{},
                           make_stride(params.k_row_stride, _1{}));                      // (64, 576)
    };

    clear(tOrO);
    if (piece.n_block_max > piece.n_block_min) {
        int n_block = piece.n_block_max - 1;
        int page = arch::ld_global(block_table + n_block);

        const Element* q_ptr = static_cast<const Element*>(params.q_ptr) + piece.batch_idx * params.q_batch_stride +
                               index_t(m_block) * kBlockM * params.q_row_stride + bidh * params.q_head_stride;
        Tensor gQ = make_tensor(make_gmem_ptr(q_ptr), Shape<Int<kBlockM>, Int<kHeadDim>>{},
                                make_stride(params.q_row_stride, _1{}));                 // (64, 576)
        Tensor tQgQ = gmem_thr_copy.partition_S(gQ);                                     // ((8, 1), 4, 9)
        Tensor tQsQ = gmem_thr_copy.partition_D(sQ);
        // Rows past the query tile become zeros rather than whatever the bytes held: the score MMA
        // reads them through the async proxy, and the last writer of those bytes (another piece's
        // epilogue, in the other warpgroup) never fenced them.
        const int q_rows = params.seqlen_q - m_block * kBlockM;
        CUTE_UNROLL
        for (int m = 0; m < size<1>(tQgQ); ++m) {
            if (get<0>(tQKcQK(0, m, 0)) < q_rows) {
                cute::copy(gmem_tiled_copy, tQgQ(_, m, _), tQsQ(_, m, _));
            } else {
                clear_pieces(tQsQ(_, m, _));
            }
        }

        // The first visited tile may run past the sequence: those rows become zero keys/values.
        {
            Tensor tKgK = gmem_thr_copy.partition_S(tile_of_page(page));
            Tensor tKsK = gmem_thr_copy.partition_D(sK(_, _, n_block % 2));
            const int k_rows = piece.seqlen_k - n_block * kBlockN;
            CUTE_UNROLL
            for (int m = 0; m < size<1>(tKgK); ++m) {
                if (get<0>(tQKcQK(0, m, 0)) < k_rows) {
                    cute::copy(gmem_tiled_copy, tKgK(_, m, _), tKsK(_, m, _));
                } else {
                    clear_pieces(tKsK(_, m, _));
                }
            }
        }
        if (n_block - 1 >= piece.n_block_min) { page = arch::ld_global(block_table + n_block - 1); }
        arch::cp_async_fence();

        for (; n_block >= piece.n_block_min; --n_block) {
            const int stage = n_block % 2;
            arch::cp_async_wait<0>();
            arch::fence_proxy_async();  // copies and zero fill are generic-proxy writes the MMAs read
            __syncthreads();

            if (n_block > piece.n_block_min) {
                Tensor tKgK = gmem_thr_copy.partition_S(tile_of_page(page));
                Tensor tKsK = gmem_thr_copy.partition_D(sK(_, _, (n_block - 1) % 2));
                cute::copy(gmem_tiled_copy, tKgK, tKsK);
                arch::cp_async_fence();
            }

            arch::named_barrier_sync(static_cast<uint32_t>(NamedBarrier::ProbsReady), kNThreads);
            if (n_block - 2 >= piece.n_block_min) { page = arch::ld_global(block_table + n_block - 2); }

            const float2 scale_o = sScaleO[tidx];
            scale_rows(tOrO_rc, scale_o.x, scale_o.y);
            CUTE_UNROLL
            for (int g = 0; g < size(tOrP_pairs); ++g) { tOrP_pairs(g) = sP(tidx, g); }
            accumulate_pv(tiled_mma_o, tOrP, tOrVt, stage, tOrO);
        }
    }

    arch::named_barrier_sync(static_cast<uint32_t>(NamedBarrier::RowStatsReady), kNThreads);
    const float2 stats_max = reinterpret_cast<const float2*>(storage.epi.sRowMax)[tidx];
    const float2 stats_sum = reinterpret_cast<const float2*>(storage.epi.sRowSum)[tidx];
    const float row_max[2] = {stats_max.x, stats_max.y};
    const float row_sum[2] = {stats_sum.x, stats_sum.y};

    epilogue<Kernel_traits, 1>(params, storage, piece, tOrO, row_max, row_sum, m_block, bidh, tidx);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Split-KV attention: block (query tile, head, SM part) walks the sequences and key ranges of its
// SM part's schedule record.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
velko_fwd_splitkv_mla_kernel(Velko_fwd_mla_params params) {
    constexpr int kBlockN = Kernel_traits::kBlockN;
    const int m_block = blockIdx.x;
    const int bidh = blockIdx.y;
    const int partition_idx = blockIdx.z;

    const int* sched = params.tile_scheduler_metadata_ptr + partition_idx * TileSchedulerMetaDataSize;
    const int4 range = arch::ld_global(reinterpret_cast<const int4*>(sched));
    const int begin_idx = range.x, begin_seqlen = range.y, end_idx = range.z, end_seqlen = range.w;
    if (begin_idx >= params.batch_size) return checks::check_idle_record(params, partition_idx, begin_idx);
    checks::check_record_in_batch({begin_idx, begin_seqlen, end_idx, end_seqlen}, params.batch_size);
    checks::check_record_start({begin_idx, begin_seqlen, end_idx, end_seqlen}, partition_idx);
    const int begin_n_split_idx = arch::ld_global(sched + 4);

    SharedStorage& storage = *reinterpret_cast<SharedStorage*>(shared_memory);
    const int tidx = threadIdx.x;
    const int warpgroup_idx = __shfl_sync(0xffffffff, tidx / Kernel_traits::kNThreadsPerWarpgroup, 0);
    const int wg_tidx = tidx % Kernel_traits::kNThreadsPerWarpgroup;

    for (int batch_idx = begin_idx; batch_idx <= end_idx; ++batch_idx) {
        PieceInfo piece;
        piece.batch_idx = batch_idx;
        piece.seqlen_k = arch::ld_global(params.seqlens_k_ptr + batch_idx);
        checks::check_piece(piece.seqlen_k, batch_idx == begin_idx ? begin_seqlen : 0,
                            batch_idx == end_idx ? end_seqlen : piece.seqlen_k, params.max_num_blocks_per_seq, kBlockN);
        if (batch_idx == end_idx && end_seqlen < piece.seqlen_k) {
            checks::check_piece_continues(params, partition_idx, end_idx, end_seqlen);
        }
        piece.n_block_min = batch_idx == begin_idx ? begin_seqlen / kBlockN : 0;
        piece.n_block_max = ((batch_idx == end_idx ? end_seqlen : piece.seqlen_k) + kBlockN - 1) / kBlockN;
        piece.no_split = piece.n_block_min == 0 && piece.n_block_max == (piece.seqlen_k + kBlockN - 1) / kBlockN;
        piece.n_split_idx = batch_idx == begin_idx ? begin_n_split_idx : 0;
        checks::check_piece_number(params, {begin_idx, begin_seqlen, end_idx, end_seqlen}, batch_idx, piece.seqlen_k,
                                   piece.n_split_idx);

        // The previous piece's epilogue staged its results in the bytes this piece copies into.
        if (batch_idx > begin_idx) __syncthreads();

        const int thread = detail::opaque(wg_tidx);
        if (warpgroup_idx == 0) {
            detail::compute_attn_warpgroup0<Kernel_traits, Is_causal>(params, storage, piece, m_block, bidh, thread);
        } else {
            detail::load_and_accumulate_warpgroup1<Kernel_traits>(params, storage, piece, m_block, bidh, thread);
        }
    }
    checks::check_part_handover(params, {begin_idx, begin_seqlen, end_idx, end_seqlen}, partition_idx, begin_n_split_idx,
                                kBlockN);
}

}  // namespace velko

// ---------------------------------------------------------------------------------------------
// Launchers. Every failed check or runtime call ends the process; nothing waits for the device.
// The combine launch of either attention kernel: the capacity that holds num_sm_parts splits.
template <typename Element>
void run_velko_combine_mla(Velko_fwd_mla_params& params, cudaStream_t stream) {
    using ElementAccum = float;
    using index_t = int64_t;
    constexpr int kHeadDimV = 512;
    const dim3 grid_combine(params.batch_size * params.num_heads * params.seqlen_q, 1, 1);
    const dim3 block_combine(128, 1, 1);
    if (params.num_sm_parts <= 32) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 32>>(
            grid_combine, block_combine, 0, stream, params);
    } else if (params.num_sm_parts <= 64) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 64>>(
            grid_combine, block_combine, 0, stream, params);
    } else if (params.num_sm_parts <= 96) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 96>>(
            grid_combine, block_combine, 0, stream, params);
    } else if (params.num_sm_parts <= 128) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 128>>(
            grid_combine, block_combine, 0, stream, params);
    } else if (params.num_sm_parts <= 160) {
        velko::arch::launch<&velko::velko_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 160>>(
            grid_combine, block_combine, 0, stream, params);
    } else {
        MLA_HOST_CHECK(false);
    }
    MLA_CUDA_OK(cudaGetLastError());
}

template <typename Kernel_traits, typename SharedStorage>
void run_velko_splitkv_fwd_mla(Velko_fwd_mla_params& params, cudaStream_t stream) {
    MLA_HOST_CHECK(params.page_block_size == Kernel_traits::kBlockN);
    const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
    constexpr size_t smem_size = sizeof(SharedStorage);
    const dim3 grid_attn(num_m_block, params.num_heads, params.num_sm_parts);
    const dim3 block_attn(Kernel_traits::kNThreads, 1, 1);
    if (params.is_causal) {
        constexpr auto kernel = &velko::velko_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>;
        MLA_CUDA_OK(velko::arch::set_max_dynamic_smem<kernel>(smem_size));
        velko::arch::launch<kernel>(grid_attn, block_attn, smem_size, stream, params);
    } else {
        constexpr auto kernel = &velko::velko_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
        MLA_CUDA_OK(velko::arch::set_max_dynamic_smem<kernel>(smem_size));
        velko::arch::launch<kernel>(grid_attn, block_attn, smem_size, stream, params);
    }
    MLA_CUDA_OK(cudaGetLastError());

    run_velko_combine_mla<typename Kernel_traits::Element>(params, stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Velko_fwd_mla_params& params, cudaStream_t stream) {
    static_assert(Headdim == 576, "the only key head size built");
    MLA_HOST_CHECK(params.d_v == 512);
    MLA_HOST_CHECK(params.k_ptr == params.v_ptr);
    using Kernel_traits = Velko_fwd_kernel_traits_mla<Headdim, 64, 64, 8, T, 512>;
    run_velko_splitkv_fwd_mla<Kernel_traits, velko::SharedStorageMLA<Kernel_traits>>(params, stream);
}
