#pragma once
// The end of a piece, shared by the attention kernels: each consumer warpgroup's output half
// normalised, the LSE formed, and the rows that exist (row < seqlen_q in the tile) written, for a
// whole sequence in the element type to out and softmax_lse, for one piece of a split sequence in
// float to the split accumulators the combine kernel merges. Two ways to write them: staged
// through shared memory and stored in 16-byte pieces by one warpgroup (the block's barriers order
// the staging), or straight from each warpgroup's registers (no barrier, no shared memory).

#include <cstdint>

#include <cute/tensor.hpp>

#include "velko_mla/arch.h"
#include "velko_mla/mla_device_checks.h"
#include "velko_mla/mla_piece.h"
#include "velko_mla/mla_tile_steps.h"
#include "velko_mla/velko_mla_params.h"

namespace velko::detail {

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

// Both warpgroups' end of a piece, staged through shared memory: normalise the output half, form
// the LSE, stage both halves, and warpgroup 0 writes the tile in 16-byte pieces (whole sequence:
// element type to out and softmax_lse; split: float to the accumulators). Two block barriers: the
// staging overwrites the query tile and the first key buffer, and the tile is stored once whole.
template <typename Kernel_traits, int kWarpgroup, typename SharedStorage, class TensorO>
__forceinline__ __device__ void epilogue_staged(const Velko_fwd_mla_params& params, SharedStorage& storage,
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
        // These bytes become the next piece's query tile, which its score MMAs read through the
        // async proxy: the staging's writers fence their stmatrix writes once, here, so that no
        // stale generic-proxy write of theirs is left under rows the next piece fills.
        arch::fence_proxy_async();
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

// The end of a piece in one consumer warpgroup, straight from registers: normalise its output
// half, form the LSE (warpgroup 0 writes it), write rows below seqlen_q.
template <typename Kernel_traits, int kWarpgroup, class TensorO>
__forceinline__ __device__ void epilogue_from_registers(const Velko_fwd_mla_params& params, const PieceInfo& piece,
                                                        TensorO& tOrO, const float (&row_max)[2],
                                                        const float (&row_sum)[2], int m_block, int bidh, int tidx) {
    using namespace cute;
    using Element = typename Kernel_traits::Element;
    using index_t = typename Kernel_traits::index_t;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kHalf = Kernel_traits::kHeadDimVPerWarpgroup;

    typename Kernel_traits::TiledMmaO tiled_mma_o;
    auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx);
    Tensor rO_rc = make_tensor(tOrO.data(), acc_rowcol(tOrO.layout()));                    // (2, 64)
    Tensor tOcO = thr_mma_o.partition_C(make_identity_tensor(Shape<Int<kBlockM>, Int<kHalf>>{}));
    Tensor tOcO_rc = make_tensor(tOcO.data(), acc_rowcol(tOcO.layout()));                  // (2, 64) of (row, col)

    float lse[2];
    normalize_rows(rO_rc, row_max, row_sum, params.softmax_scale, piece.no_split, lse);

    const int rows_left = params.seqlen_q - m_block * kBlockM;
    const int lane = tidx % 32;
    const int col0 = kWarpgroup * kHalf;
    if (!piece.no_split) {
        const int split_idx = arch::ld_global(params.num_splits_ptr + piece.batch_idx) + piece.n_split_idx;
        const index_t split_row = (index_t(split_idx) * params.num_heads + bidh) * params.seqlen_q;
        if constexpr (kWarpgroup == 0) {
            store_lse(static_cast<float*>(params.softmax_lse_accum_ptr) + split_row + m_block * kBlockM, lse, tOcO_rc,
                      rows_left, lane);
        }
        float* o_accum = static_cast<float*>(params.o_accum_ptr) + (split_row + index_t(m_block) * kBlockM) * params.d_v;
        CUTE_UNROLL
        for (int mi = 0; mi < 2; ++mi) {
            const int row = get<0>(tOcO_rc(mi, 0));
            if (row < rows_left) {
                CUTE_UNROLL
                for (int ni = 0; ni < size<1>(rO_rc); ni += 2) {
                    const int col = col0 + get<1>(tOcO_rc(mi, ni));
                    arch::st_global(reinterpret_cast<float2*>(o_accum + index_t(row) * params.d_v + col),
                                    make_float2(rO_rc(mi, ni), rO_rc(mi, ni + 1)));
                }
            }
        }
    } else {
        if constexpr (kWarpgroup == 0) {
            const index_t row_lse = (index_t(piece.batch_idx) * params.num_heads + bidh) * params.seqlen_q;
            store_lse(static_cast<float*>(params.softmax_lse_ptr) + row_lse + m_block * kBlockM, lse, tOcO_rc,
                      rows_left, lane);
        }
        Element* o_ptr = static_cast<Element*>(params.o_ptr) + piece.batch_idx * params.o_batch_stride +
                         index_t(m_block) * kBlockM * params.o_row_stride + bidh * params.o_head_stride;
        CUTE_UNROLL
        for (int mi = 0; mi < 2; ++mi) {
            const int row = get<0>(tOcO_rc(mi, 0));
            if (row < rows_left) {
                CUTE_UNROLL
                for (int ni = 0; ni < size<1>(rO_rc); ni += 2) {
                    const int col = col0 + get<1>(tOcO_rc(mi, ni));
                    const Element e0 = arch::to_element<Element>(rO_rc(mi, ni));
                    const Element e1 = arch::to_element<Element>(rO_rc(mi, ni + 1));
                    arch::st_global(reinterpret_cast<uint32_t*>(o_ptr + row * params.o_row_stride + col),
                                    uint32_t(e0.raw()) | (uint32_t(e1.raw()) << 16));
                }
            }
        }
    }
}

}  // namespace velko::detail
