#pragma once
// fp8: split-KV MLA decode attention over an FP8 cache on SM 9.0a, bf16 math: the e4m3 tiles land
// in shared memory by TMA at about half the bytes of a 16-bit tile, the consumers dequantise each
// into one 16-bit tile (exactly for fp8_576; one rounding per value for fp8_656), and the 16-bit
// warpgroup MMAs and the online softmax of v2 run over it.
//
// Layouts (params.kv_layout, one instantiation each):
// - fp8_656: row = 512 e4m3 latent values | 4 float32 scales (one per 128 values) | 64 bf16 rope
//   values. A latent value is e4m3 x its block's scale; the scale differs per token, so neither
//   the score nor the value product can take it out of the sum over tokens: the product is
//   formed in float32 and rounded once to the element type (as a 16-bit cache's own values were;
//   with an f16 query, values past f16's range become infinities and those below 2^-14 lose
//   bits, as in an f16 cache), the rope values are copied (bf16) or rounded to f16.
// - fp8_576: row = 576 e4m3 values, one float32 scale s for the whole cache (device memory,
//   params.kv_scale_ptr, so that a captured graph reads the current value). e4m3 values are exact
//   in bf16 and f16, so the tile holds them unscaled; s goes into the softmax's base-2 scale
//   (scores s·q·e), the row maxima the LSE is formed from, and the output (s·Σ p e): no rounding
//   beyond float32's. A scale that is not finite and positive stops the launch (device check).
//
// Block = 3 warpgroups (384 threads), one block per SM, as v2. Warpgroup 2 is the producer (24
// registers; one elected thread issues every load as TMA): per piece the query tile (9 boxes of
// 64 rows x 64 columns, 128-byte swizzle, as v2), per key tile the raw rows through a uint8 tensor
// map over [pages][64][heads_k][row / 16][16] (a box dimension holds at most 256 elements, a row
// has 656 or 576 bytes) with the page id outermost, in 8 boxes of 8 whole rows, unswizzled: the
// stage is the page's rows as they lie in memory, [64][row bytes], which is what the dequantising
// threads read. The raw stages form a ring (TmaStageRing: full = 1 arrival + the
// tile's bytes, empty = one arrival per consumer warp of every block of the cluster): 2 stages of
// 36864 bytes for fp8_576, 1 stage of 41984 bytes for fp8_656. Warpgroups 0 and 1 (240 registers)
// consume. Per key tile i both wait for raw(i), wait at KeyFree until both have finished P·V(i-1)
// (the 16-bit tile has one buffer), dequantise 9 pieces of 16 columns each into the 16-bit tile (the
// 128-byte swizzled K-major panels of v2's key stage; on a piece's first tile the rows past the
// sequence become zeros instead, so 0 x garbage stays out of P·V), release raw(i) to the producer
// (their reads are done: the stores consumed the loaded bytes), fence the generic writes for the
// async proxy and meet at KeyReady. Then, as v2: warpgroup 0 runs S = Q·Kᵀ (36 m64n64k16 SS),
// the mask and the online softmax, hands P and the rescale factors to warpgroup 1 (ProbsReady /
// ProbsFree), and both run their half of P·V (4 m64n256k16 RS each).
// Overlap: the load of raw(i + 1) (and raw(i + 2) for fp8_576) runs under the dequantisation and
// MMAs of tile i, so one stage already hides the load latency (estimates: about 0.8 us against a
// tile of about 2.5 us). The dequantisation itself is on the chain, before the score MMAs: 9
// iterations per consumer thread of a loop of 47 (fp8_576, f16) to 121 (fp8_656, f16, its rope
// branch included) instructions in the SASS, 71 / 96 for bf16, i.e. about 900-2000 issue cycles
// of the 8 consumer warps on the 4 schedulers per tile, and 73728 bytes written to shared memory.
// The softmax does not overlap the score MMAs, as in v2.
// Why a 16-bit copy in shared memory, and not dequantised keys as a register operand: the score
// MMA's B operand (the keys) must come from shared memory; only A may come from registers. Keys
// in registers therefore need the swapped product Sᵀ = K·Qᵀ (keys as M), whose rows are keys: the
// softmax then reduces across the 4 warps of the warpgroup through shared memory, and the value
// product becomes Oᵀ = Vᵀ·Pᵀ, with Vᵀ's register fragments built from e4m3 bytes by byte permutes
// (prmt) and Pᵀ stored to shared memory for the B operand. That removes the 73728-byte copy per
// tile (the shared-memory port the SS score MMAs already fill) and is the fast form; it is not
// this kernel. This one is the simplest correct form over the shared steps, and its shared memory
// shows the cost: query tile 73728 + one 16-bit key tile 73728 + hand-off 10240 leaves room for
// 2 raw stages of fp8_576 (231472 bytes in all) but 1 of fp8_656 (199712), so the deeper ring
// that half-size stages allow needs the register-operand form, which frees the 16-bit tile.
// Registers: consumers as v2 (O 128 + S 32 + P 16 + softmax state); the dequantisation runs where
// S and P are dead. Barriers: raw full/empty (TmaStageRing), query full/empty, KeyFree, KeyReady,
// ProbsReady / ProbsFree, RowSumReady / RowSumRead.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cute/tensor.hpp>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "velko_mla/arch.h"
#include "velko_mla/mla_check.h"
#include "velko_mla/mla_device_checks.h"
#include "velko_mla/mla_epilogue.h"
#include "velko_mla/mla_launch.h"
#include "velko_mla/mla_piece.h"
#include "velko_mla/mla_pipeline.h"
#include "velko_mla/mla_tile_steps.h"
#include "velko_mla/mla_traits.h"
#include "velko_mla/velko_fwd_mla.h"
#include "velko_mla/velko_mla_params.h"

// The record of one launch of the FP8 kernel: the common record and the two tensor maps (in
// parameter space, where TMA may read them).
struct Velko_fwd_mla_fp8_params {
    Velko_fwd_mla_params p;
    CUtensorMap tma_q;  // folded q [batch][seqlen_q][heads_k][576], box 64 x 1 x 64 x 1
    CUtensorMap tma_k;  // kcache bytes [pages][64][heads_k][row bytes], boxes of <= 256 bytes x 64 rows
};

namespace velko {

namespace fp8 {
constexpr int kConsumerThreads = 256;  // warpgroups 0 and 1
constexpr int kThreads = 384;          // + the producer warpgroup
constexpr int kConsumerRegs = 240;
constexpr int kProducerRegs = 24;
constexpr int kMaxCluster = 8;
constexpr int kQBoxCols = 64;
constexpr int kQBoxes = 576 / kQBoxCols;
constexpr uint32_t kQTileBytes = 64 * 576 * 2;
constexpr int kPieces = 64 * 576 / 16;                // 16-column pieces of the 16-bit tile
constexpr int kPiecesPerThread = kPieces / kConsumerThreads;
static_assert(kPieces % kConsumerThreads == 0, "every consumer thread dequantises the same number of pieces");

// The raw tile of a layout: 64 rows of kRowBytes, loaded as kBoxes boxes of kBoxRows rows.
template <int kLayout> struct RawTile;
template <> struct RawTile<kKvFp8_656> {
    static constexpr int kRowBytes = 656;
    static constexpr int kStages = 1;       // 2 do not fit beside the 16-bit tile
    static constexpr int kScaleCol = 512;   // 4 float32 block scales
    static constexpr int kRopeCol = 528;    // 64 bf16 rope values
};
template <> struct RawTile<kKvFp8_576> {
    static constexpr int kRowBytes = 576;
    static constexpr int kStages = 2;
};
constexpr int kBoxRows = 8;
constexpr int kRawBoxes = 64 / kBoxRows;
template <int kLayout> constexpr uint32_t kRawBytes = 64 * RawTile<kLayout>::kRowBytes;
static_assert(kBoxRows * 656 % 128 == 0 && kBoxRows * 576 % 128 == 0, "every box lands 128-byte aligned");

// Named barriers of the consumers (0 is __syncthreads, unused here).
enum Barrier : uint32_t {
    ProbsReady = 1,   // warpgroup 0 wrote sP/sScaleO of tile i; warpgroup 1 waits
    ProbsFree = 2,    // warpgroup 1 read them; warpgroup 0 waits before writing tile i + 1's
    RowSumReady = 4,  // warpgroup 0 wrote sRowSum of the piece
    RowSumRead = 5,   // warpgroup 1 read it
    KeyFree = 6,      // both warpgroups passed their P·V of tile i - 1 (waited for): the 16-bit tile may
                      // be rewritten (between pieces RowSumReady orders it)
    KeyReady = 7,     // both warpgroups dequantised their pieces of it and fenced them
};
}  // namespace fp8

// Dynamic shared memory: the query tile, the 16-bit key tile, the raw stages, the hand-off and
// the barriers.
template <typename Kernel_traits, int kLayout>
struct SharedStorageMLAFp8 {
    using Element = typename Kernel_traits::Element;
    static constexpr int kStages = fp8::RawTile<kLayout>::kStages;
    alignas(1024) Element sQ[Kernel_traits::kBlockM * Kernel_traits::kHeadDim];  // (64, 576)
    alignas(1024) Element sK[Kernel_traits::kBlockN * Kernel_traits::kHeadDim];  // (64, 576), the MMAs' keys
    alignas(1024) uint8_t sRaw[kStages][fp8::kRawBytes<kLayout>];               // the layout's boxes
    alignas(16) uint2 sP[8 * 128];
    alignas(16) float sScaleO[2 * 128];
    alignas(16) float sRowSum[2 * 128];
    alignas(8) uint64_t full[kStages];
    uint64_t empty[kStages];
    uint64_t q_full;
    uint64_t q_empty;
};

// The bytes the kernel uses (the struct's 1024-byte alignment would round sizeof up).
template <typename Kernel_traits, int kLayout, typename Storage = SharedStorageMLAFp8<Kernel_traits, kLayout>>
constexpr size_t kSmemBytesFp8 = offsetof(Storage, q_empty) + sizeof(uint64_t);

namespace detail {
using StorageFp8_656 = SharedStorageMLAFp8<Traits_bf16, kKvFp8_656>;
static_assert(kSmemBytesFp8<Traits_bf16, kKvFp8_576> == 231472, "query tile, key tile, 2 raw stages, hand-off");
static_assert(kSmemBytesFp8<Traits_bf16, kKvFp8_656> <= 232448, "query tile, key tile, 1 raw stage, hand-off");
static_assert(offsetof(StorageFp8_656, sRaw) == 0x24000, "raw stages after the 1024-aligned 16-bit tiles");

template <int kLayout, typename Kernel_traits>
__forceinline__ __device__ auto fp8_key_ring(SharedStorageMLAFp8<Kernel_traits, kLayout>& s) {
    return pipeline::TmaStageRing<fp8::RawTile<kLayout>::kStages>{s.full, s.empty};
}
template <typename SharedStorage>
__forceinline__ __device__ pipeline::TmaStageRing<1> fp8_query_ring(SharedStorage& s) {
    return {&s.q_full, &s.q_empty};
}

// The producer thread: per piece the query tile, then the piece's raw key tiles, last to first.
template <typename Kernel_traits, int kLayout, typename SharedStorage>
__forceinline__ __device__ void fp8_run_producer(const Velko_fwd_mla_fp8_params& wp, SharedStorage& storage,
                                                 const ScheduleRecord& record, int m_block, int bidh,
                                                 int partition_idx) {
    using Raw = fp8::RawTile<kLayout>;
    const Velko_fwd_mla_params& params = wp.p;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    const uint32_t cluster_size = arch::cluster_nctarank();
    const uint32_t rank = arch::cluster_ctarank();
    const uint16_t mask = uint16_t((1u << cluster_size) - 1u);
    arch::prefetch_tensormap(&wp.tma_q);
    if (params.num_pages > 0) arch::prefetch_tensormap(&wp.tma_k);  // a cache of 0 pages has no map
    const auto keys = fp8_key_ring<kLayout>(storage);
    const auto query = fp8_query_ring(storage);
    pipeline::PipelineState<Raw::kStages> pos;
    pipeline::PipelineState<1> q_pos;
    for_each_piece<kBlockN>(params, record, [&](const PieceInfo& piece) {
        check_piece(params, record, piece, partition_idx, kBlockN);
        if (!piece.no_split) (void)checks::split_slot(params, piece.batch_idx, piece.n_split_idx);
        if (piece.n_block_max <= piece.n_block_min) return;
        query.producer_acquire(q_pos, fp8::kQTileBytes);
        for (int j = 0; j < fp8::kQBoxes; ++j) {
            arch::tma_load_4d(&wp.tma_q, query.producer_barrier(q_pos), storage.sQ + j * 64 * fp8::kQBoxCols,
                              j * fp8::kQBoxCols, bidh, m_block * Kernel_traits::kBlockM, piece.batch_idx);
        }
        q_pos.advance();
        const int* block_table = params.block_table_ptr + piece.batch_idx * params.block_table_batch_stride;
        for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block) {
            const int page = arch::ld_global(block_table + n_block);
            checks::check_page(page, params.num_pages);  // the tensor map would zero-fill it silently
            keys.producer_acquire(pos, fp8::kRawBytes<kLayout>);
            for (int j = int(rank); j < fp8::kRawBoxes; j += int(cluster_size)) {
                uint8_t* dst = storage.sRaw[pos.index] + j * fp8::kBoxRows * Raw::kRowBytes;
                if (cluster_size == 1) {
                    arch::tma_load_5d(&wp.tma_k, keys.producer_barrier(pos), dst, 0, 0, bidh, j * fp8::kBoxRows, page);
                } else {
                    arch::tma_load_multicast_5d(&wp.tma_k, keys.producer_barrier(pos), mask, dst, 0, 0, bidh,
                                                j * fp8::kBoxRows, page);
                }
            }
            pos.advance();
        }
    });
    check_handover(params, record, partition_idx, kBlockN);
}

// Two 16-bit values packed low | high << 16.
template <class Element>
__forceinline__ __device__ uint32_t pack2(float lo, float hi) {
    const Element a = arch::to_element<Element>(lo), b = arch::to_element<Element>(hi);
    return uint32_t(a.raw()) | uint32_t(b.raw()) << 16;
}

// An f16 pair (low | high << 16) as floats: exact.
__forceinline__ __device__ float2 f16x2_to_float2(uint32_t h2) {
    return make_float2(float(cutlass::half_t::bitcast(uint16_t(h2))), float(cutlass::half_t::bitcast(uint16_t(h2 >> 16))));
}

// 8 e4m3 values (bytes in column order) as 16-bit elements, times scale (fp8_656) or exactly
// (scale == nullptr: fp8_576).
template <class Element, bool kScaled>
__forceinline__ __device__ uint4 dequantize8(uint2 bytes, float scale) {
    uint32_t out[4];
    CUTE_UNROLL
    for (int j = 0; j < 4; ++j) {
        const uint32_t word = j < 2 ? bytes.x : bytes.y;
        const uint32_t h2 = arch::cvt_f16x2_e4m3x2(uint16_t(word >> (16 * (j % 2))));
        if constexpr (!kScaled && std::is_same_v<Element, cutlass::half_t>) {
            out[j] = h2;  // e4m3 widened to f16 is the element
        } else {
            const float2 v = f16x2_to_float2(h2);
            out[j] = kScaled ? pack2<Element>(v.x * scale, v.y * scale) : pack2<Element>(v.x, v.y);
        }
    }
    return make_uint4(out[0], out[1], out[2], out[3]);
}

// 8 bf16 rope values as the element type (a copy for bf16, rounded for f16).
template <class Element>
__forceinline__ __device__ uint4 rope8(uint4 bf16x8) {
    if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
        return bf16x8;
    } else {
        const uint32_t w[4] = {bf16x8.x, bf16x8.y, bf16x8.z, bf16x8.w};
        uint32_t out[4];
        CUTE_UNROLL
        for (int j = 0; j < 4; ++j) {
            const float lo = float(cutlass::bfloat16_t::bitcast(uint16_t(w[j])));
            const float hi = float(cutlass::bfloat16_t::bitcast(uint16_t(w[j] >> 16)));
            out[j] = pack2<Element>(lo, hi);
        }
        return make_uint4(out[0], out[1], out[2], out[3]);
    }
}

// Both consumers, per key tile: this thread's 9 pieces of the 16-bit tile from the raw stage
// (piece = 16 columns of one row; rows at or past k_rows become zeros), in the 128-byte swizzled
// K-major panels the MMAs read, then fenced for the async proxy.
template <class Element, int kLayout>
__forceinline__ __device__ void dequantize_tile(const uint8_t* raw, Element* tile, int k_rows, int tidx) {
    using Raw = fp8::RawTile<kLayout>;
    char* dst = reinterpret_cast<char*>(tile);
    // Piece tidx + 256 k is (row, pair) = divmod(., 36), 16 columns of one row, stepped by 256 =
    // 7 x 36 + 4 in unsigned arithmetic (a signed division per piece costs as much as the
    // conversions). Not unrolled: 9 copies of the f16 conversions make the consumers' piece loop
    // large enough that ptxas keeps it a called subroutine, and a call serialises every warpgroup
    // MMA.
    static_assert(fp8::kConsumerThreads == 7 * 36 + 4, "the step of the pieces");
    uint32_t row = uint32_t(tidx) / 36u, pair = uint32_t(tidx) % 36u;
#pragma unroll 1
    for (int k = 0; k < fp8::kPiecesPerThread; ++k) {
        const uint32_t col = pair * 16u;
        uint4 lo = make_uint4(0, 0, 0, 0), hi = lo;  // columns col .. col + 7, col + 8 .. col + 15
        if (int(row) < k_rows) {
            const uint8_t* src = raw + row * uint32_t(Raw::kRowBytes);
            if constexpr (kLayout == kKvFp8_656) {
                if (col < 512u) {
                    const uint4 bytes = *reinterpret_cast<const uint4*>(src + col);
                    const float scale = *reinterpret_cast<const float*>(src + Raw::kScaleCol + (col / 128) * 4);
                    lo = dequantize8<Element, true>(make_uint2(bytes.x, bytes.y), scale);
                    hi = dequantize8<Element, true>(make_uint2(bytes.z, bytes.w), scale);
                } else {
                    const uint4* rope = reinterpret_cast<const uint4*>(src + Raw::kRopeCol + (col - 512u) * 2u);
                    lo = rope8<Element>(rope[0]);
                    hi = rope8<Element>(rope[1]);
                }
            } else {
                const uint4 bytes = *reinterpret_cast<const uint4*>(src + col);
                lo = dequantize8<Element, false>(make_uint2(bytes.x, bytes.y), 1.0f);
                hi = dequantize8<Element, false>(make_uint2(bytes.z, bytes.w), 1.0f);
            }
        }
        // Panel col / 64 of 64 columns, the row's 128 bytes, 16-byte chunks 2 (pair % 4) and the
        // next, swizzled by the row.
        char* line = dst + (pair / 4u) * 8192u + row * 128u;
        const uint32_t chunk = (pair % 4u) * 2u;
        *reinterpret_cast<uint4*>(line + ((chunk ^ (row % 8u)) * 16u)) = lo;
        *reinterpret_cast<uint4*>(line + (((chunk + 1u) ^ (row % 8u)) * 16u)) = hi;
        pair += 4u;
        row += 7u;
        if (pair >= 36u) {
            pair -= 36u;
            row += 1u;
        }
    }
    arch::fence_proxy_async();  // generic-proxy writes, read by the MMAs (async proxy)
}

// Both consumers, per key tile i: wait for raw(i) and (i > 0) for the 16-bit tile to be free
// (every consumer thread reaches KeyFree only after its P·V of tile i - 1 completed; at a piece's
// first tile the end of the piece before, RowSumReady, did the same), dequantise into it, release
// raw(i), and meet once every piece is in and fenced.
template <int kLayout, class Ring, class Pos, typename SharedStorage>
__forceinline__ __device__ void consumer_fill_tile(const Ring& keys, const Pos& pos, SharedStorage& storage, int i,
                                                   int k_rows, int consumer_tidx, int lane, uint32_t cluster_size) {
    keys.consumer_wait(pos);
    if (i > 0) arch::named_barrier_sync(fp8::KeyFree, fp8::kConsumerThreads);
    dequantize_tile<typename SharedStorage::Element, kLayout>(storage.sRaw[pos.index], storage.sK,
                                                              i == 0 ? k_rows : 64, consumer_tidx);
    __syncwarp();  // every lane's reads of raw(i) are done (their stores consumed the bytes)
    keys.consumer_release_cluster(pos, lane, cluster_size);
    arch::named_barrier_sync(fp8::KeyReady, fp8::kConsumerThreads);
}

// The cache's scale for fp8_576 (1 otherwise), checked: a scale that is not finite and positive
// would turn every score into NaN or reverse the softmax.
template <int kLayout>
__forceinline__ __device__ float read_kv_scale(const Velko_fwd_mla_params& params) {
    if constexpr (kLayout == kKvFp8_576) {
        const float s = arch::ld_global(params.kv_scale_ptr);
        MLA_DEVICE_REQUIRE(s > 0.0f && s <= 3.4028235e38f);
        return s;
    } else {
        return 1.0f;
    }
}

// Consumer 0 (warpgroup 0): scores, mask, online softmax and value columns 0-255.
template <typename Kernel_traits, bool Is_causal, int kLayout, typename SharedStorage>
__forceinline__ __device__ void fp8_run_consumer0(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                                  const ScheduleRecord& record, int m_block, int bidh, int tidx) {
    using namespace cute;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    const int lane = tidx % 32;
    const uint32_t cluster_size = arch::cluster_nctarank();

    auto s_mma = make_score_mma<Kernel_traits>(storage.sQ, storage.sK, tidx);
    auto o_mma = make_output_mma<Kernel_traits, 0>(storage.sK, tidx);
    Tensor tSrS_rc = s_mma.rowcol();
    Tensor tOrP_pairs = o_mma.p_pairs();
    auto sP = make_tensor(make_smem_ptr(storage.sP), typename Kernel_traits::SmemLayoutP{});
    const auto probs = pipeline::make_probs_handoff<fp8::ProbsReady, fp8::ProbsFree, fp8::kConsumerThreads>(
        sP, storage.sScaleO);
    const auto keys = fp8_key_ring<kLayout>(storage);
    const auto query = fp8_query_ring(storage);
    const float kv_scale = read_kv_scale<kLayout>(params);
    const float scale_log2 = params.softmax_scale_log2 * kv_scale;  // fp8_576: scores are s·q·e

    pipeline::PipelineState<SharedStorage::kStages> pos;
    pipeline::PipelineState<1> q_pos;
    for_each_piece<kBlockN>(params, record, [&](const PieceInfo& piece) {
        const int n_tiles = piece.n_block_max - piece.n_block_min;
        clear(o_mma.tOrO);
        float row_max[2] = {0.0f, 0.0f}, row_sum[2] = {0.0f, 0.0f};
        if (n_tiles > 0) {
            const int n_masking_steps =
                Is_causal ? causal_masking_steps(params, m_block, piece.seqlen_k, kBlockM, kBlockN) : 1;
            const RowKeyEnds key_ends = s_mma.template key_ends<Is_causal>(params, piece.seqlen_k, m_block * kBlockM);
            query.consumer_wait(q_pos);
            const int k_rows = piece.seqlen_k - (piece.n_block_max - 1) * kBlockN;
            for (int i = 0; i < n_tiles; ++i) {
                const int n_block = piece.n_block_max - 1 - i;
                const int masking_step = n_masking_steps - i;
                consumer_fill_tile<kLayout>(keys, pos, storage, i, k_rows, tidx, lane, cluster_size);
                s_mma.template compute<Is_causal>(0, key_ends, n_block * kBlockN, masking_step);
                if (i + 1 == n_tiles) query.consumer_release_local(q_pos, lane);
                float scale_o[2];
                online_softmax<Is_causal, Exp2Ftz>(tSrS_rc, row_max, row_sum, scale_o, i == 0, masking_step,
                                                   scale_log2);
                o_mma.set_p(s_mma.tSrS);
                if (i > 0) probs.wait_free();
                probs.publish(tidx, tOrP_pairs, scale_o[0], scale_o[1]);
                o_mma.rescale(scale_o[0], scale_o[1]);
                o_mma.accumulate(0);
                pos.advance();
            }
            q_pos.advance();
        }
        if constexpr (kLayout == kKvFp8_576) {
            o_mma.rescale(kv_scale, kv_scale);  // O = s·Σ p e
            row_max[0] *= kv_scale;             // the LSE's maxima in score units
            row_max[1] *= kv_scale;
        }
        reinterpret_cast<float2*>(storage.sRowSum)[tidx] = make_float2(row_sum[0], row_sum[1]);
        arch::named_barrier_sync(fp8::RowSumReady, fp8::kConsumerThreads);
        arch::named_barrier_sync(fp8::RowSumRead, fp8::kConsumerThreads);
        epilogue_from_registers<Kernel_traits, 0>(params, piece, o_mma.tOrO, row_max, row_sum, m_block, bidh, tidx);
    });
}

// Consumer 1 (warpgroup 1): value columns 256-511 with the probabilities consumer 0 publishes.
template <typename Kernel_traits, int kLayout, typename SharedStorage>
__forceinline__ __device__ void fp8_run_consumer1(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                                  const ScheduleRecord& record, int m_block, int bidh, int tidx) {
    using namespace cute;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    const int lane = tidx % 32;
    const uint32_t cluster_size = arch::cluster_nctarank();

    auto o_mma = make_output_mma<Kernel_traits, 1>(storage.sK, tidx);
    Tensor tOrP_pairs = o_mma.p_pairs();
    auto sP = make_tensor(make_smem_ptr(storage.sP), typename Kernel_traits::SmemLayoutP{});
    const auto probs = pipeline::make_probs_handoff<fp8::ProbsReady, fp8::ProbsFree, fp8::kConsumerThreads>(
        sP, storage.sScaleO);
    const auto keys = fp8_key_ring<kLayout>(storage);
    const float kv_scale = read_kv_scale<kLayout>(params);

    pipeline::PipelineState<SharedStorage::kStages> pos;
    for_each_piece<kBlockN>(params, record, [&](const PieceInfo& piece) {
        const int n_tiles = piece.n_block_max - piece.n_block_min;
        clear(o_mma.tOrO);
        if (n_tiles > 0) {
            const int k_rows = piece.seqlen_k - (piece.n_block_max - 1) * kBlockN;
            for (int i = 0; i < n_tiles; ++i) {
                consumer_fill_tile<kLayout>(keys, pos, storage, i, k_rows, tidx + 128, lane, cluster_size);
                probs.wait_ready();
                const float2 scale_o = probs.read(tidx, tOrP_pairs);
                if (i + 1 < n_tiles) probs.release();
                o_mma.rescale(scale_o.x, scale_o.y);
                o_mma.accumulate(0);
                pos.advance();
            }
        }
        if constexpr (kLayout == kKvFp8_576) o_mma.rescale(kv_scale, kv_scale);
        arch::named_barrier_sync(fp8::RowSumReady, fp8::kConsumerThreads);
        const float2 sums = reinterpret_cast<const float2*>(storage.sRowSum)[tidx];
        arch::named_barrier_sync(fp8::RowSumRead, fp8::kConsumerThreads);
        const float row_max[2] = {0.0f, 0.0f};
        const float row_sum[2] = {sums.x, sums.y};
        epilogue_from_registers<Kernel_traits, 1>(params, piece, o_mma.tOrO, row_max, row_sum, m_block, bidh, tidx);
    });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
template <typename Kernel_traits, bool Is_causal, int kLayout>
__global__ void __launch_bounds__(fp8::kThreads, 1)
velko_fwd_splitkv_mla_fp8_kernel(const __grid_constant__ Velko_fwd_mla_fp8_params wp) {
    using SharedStorage = SharedStorageMLAFp8<Kernel_traits, kLayout>;
    const Velko_fwd_mla_params& params = wp.p;
    const int m_block = blockIdx.x;
    const int bidh = blockIdx.y;
    const int partition_idx = blockIdx.z;

    ScheduleRecord record;
    if (!detail::read_schedule_record(params, partition_idx, record)) return;

    SharedStorage& storage = *reinterpret_cast<SharedStorage*>(shared_memory);
    const int tidx = threadIdx.x;
    const int warpgroup_idx = __shfl_sync(0xffffffff, tidx / 128, 0);
    const int wg_tidx = tidx % 128;
    const uint32_t cluster_size = arch::cluster_nctarank();

    if (tidx == 0) {
        detail::fp8_key_ring<kLayout>(storage).init(8 * cluster_size);  // every consumer warp of the cluster
        detail::fp8_query_ring(storage).init(4);                        // warpgroup 0's warps
        arch::fence_mbarrier_init();
    }
    arch::cluster_sync();

    const int thread = detail::opaque(wg_tidx);
    if (warpgroup_idx == 2) {
        arch::setmaxnreg_dec<fp8::kProducerRegs>();
        if (wg_tidx / 32 == 0 && arch::elect_one_sync()) {
            detail::fp8_run_producer<Kernel_traits, kLayout>(wp, storage, record, m_block, bidh, partition_idx);
        }
        __syncwarp();
    } else {
        arch::setmaxnreg_inc<fp8::kConsumerRegs>();
        if (warpgroup_idx == 0) {
            detail::fp8_run_consumer0<Kernel_traits, Is_causal, kLayout>(params, storage, record, m_block, bidh, thread);
        } else {
            detail::fp8_run_consumer1<Kernel_traits, kLayout>(params, storage, record, m_block, bidh, thread);
        }
    }
    arch::cluster_sync();
}

}  // namespace velko

// ---------------------------------------------------------------------------------------------
// Launcher: the tensor maps, the cluster shape, the attention launch, then the shared combine.
template <typename T, bool Is_causal, int kLayout>
void run_mla_fp8_layout(Velko_fwd_mla_params& params, cudaStream_t stream) {
    using Kernel_traits = velko::detail::MlaTraits<T>;
    using Element = typename Kernel_traits::Element;
    using Raw = velko::fp8::RawTile<kLayout>;
    velko::check_built_geometry<Kernel_traits>(params);
    MLA_HOST_CHECK(params.d_qk == 576);
    MLA_HOST_CHECK(kLayout != kKvFp8_576 || params.kv_scale_ptr != nullptr);
    const int num_m_block = velko::num_m_blocks<Kernel_traits>(params);
    const int cluster = num_m_block <= velko::fp8::kMaxCluster ? num_m_block : 1;

    Velko_fwd_mla_fp8_params wp;
    std::memset(&wp, 0, sizeof(wp));
    wp.p = params;
    const cuuint32_t unit[4] = {1, 1, 1, 1};
    {
        const CUtensorMapDataType dtype = std::is_same_v<Element, cutlass::bfloat16_t> ? CU_TENSOR_MAP_DATA_TYPE_BFLOAT16
                                                                                         : CU_TENSOR_MAP_DATA_TYPE_FLOAT16;
        constexpr cuuint64_t kElem = sizeof(Element);
        const cuuint32_t box[4] = {velko::fp8::kQBoxCols, 1, 64, 1};
        const cuuint64_t dims[4] = {cuuint64_t(params.d_qk), cuuint64_t(params.num_heads), cuuint64_t(params.seqlen_q),
                                    cuuint64_t(params.batch_size)};
        const cuuint64_t strides[3] = {cuuint64_t(params.q_head_stride) * kElem, cuuint64_t(params.q_row_stride) * kElem,
                                       cuuint64_t(params.q_batch_stride) * kElem};
        MLA_HOST_CHECK(velko::arch::encode_tensor_map_tiled(
                           &wp.tma_q, dtype, 4, params.q_ptr, dims, strides, box, unit, CU_TENSOR_MAP_INTERLEAVE_NONE,
                           CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                           CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS);
    }
    // The cache as bytes [pages][64][heads_k][row / 16][16]. A cache of 0 pages has no map to
    // encode; the producer refuses every page id before a load would use one.
    if (params.num_pages > 0) {
        const cuuint32_t box[5] = {16, cuuint32_t(Raw::kRowBytes / 16), 1, velko::fp8::kBoxRows, 1};
        const cuuint32_t unit5[5] = {1, 1, 1, 1, 1};
        const cuuint64_t dims[5] = {16, cuuint64_t(Raw::kRowBytes / 16), cuuint64_t(params.num_heads),
                                    cuuint64_t(params.page_block_size), cuuint64_t(params.num_pages)};
        const cuuint64_t strides[4] = {16, cuuint64_t(params.k_head_stride), cuuint64_t(params.k_row_stride),
                                       cuuint64_t(params.k_batch_stride)};
        MLA_HOST_CHECK(velko::arch::encode_tensor_map_tiled(
                           &wp.tma_k, CU_TENSOR_MAP_DATA_TYPE_UINT8, 5, params.k_ptr, dims, strides, box, unit5,
                           CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_NONE,
                           CU_TENSOR_MAP_L2_PROMOTION_L2_256B, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS);
    }
    using SharedStorage = velko::SharedStorageMLAFp8<Kernel_traits, kLayout>;
    (void)sizeof(SharedStorage);
    const dim3 grid(num_m_block, params.num_heads, params.num_sm_parts);
    velko::launch_attention<&velko::velko_fwd_splitkv_mla_fp8_kernel<Kernel_traits, Is_causal, kLayout>, T, true>(
        params, grid, dim3(velko::fp8::kThreads, 1, 1), dim3(cluster, 1, 1), velko::kSmemBytesFp8<Kernel_traits, kLayout>,
        stream, wp);
}

template <typename T, bool Is_causal>
void run_mla_fp8(Velko_fwd_mla_params& params, cudaStream_t stream) {
    MLA_HOST_CHECK(params.kv_layout == kKvFp8_656 || params.kv_layout == kKvFp8_576);
    if (params.kv_layout == kKvFp8_656) {
        run_mla_fp8_layout<T, Is_causal, kKvFp8_656>(params, stream);
    } else {
        run_mla_fp8_layout<T, Is_causal, kKvFp8_576>(params, stream);
    }
}
