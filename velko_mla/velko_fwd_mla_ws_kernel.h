#pragma once
// Split-KV MLA decode attention on SM 9.0a, warp-specialised: a producer warp loads, two consumer
// warpgroups compute, the query tiles of one SM part share every key tile through a cluster.
//
// Block = 3 warpgroups (384 threads), one block per SM. Warpgroup 2 is the producer: it drops to
// 24 registers (setmaxnreg.dec), and one elected thread of its first warp issues every load as
// TMA (cp.async.bulk.tensor.4d, 128-byte swizzle, the layout the MMAs read): per piece the query
// tile (9 boxes of 64 rows x 64 columns; rows past seqlen_q zero-filled by the tensor map's
// bounds), per key tile 9 such boxes of the paged cache through a tensor map over
// [pages, 64, heads_k, 576] with the page id as the outermost coordinate. Key tiles go into a ring
// of 2 stages, each with a full mbarrier (1 arrival + 73728 transaction bytes) and an empty
// mbarrier (one arrival per consumer warp of every block of the cluster); the query tile has its
// own full/empty pair. Warpgroups 0 and 1 are the consumers (setmaxnreg.inc to 240 registers: O
// 128 + S 32 + P 16 and the softmax state without spills); they never issue a load and never wait
// at a block-wide barrier. Per key tile i: warpgroup 0 waits full(i), runs S = Q·K(i)ᵀ (36
// m64n64k16 MMAs), the mask and the online softmax (ex2.approx.ftz), hands P(i) and the rescale
// factors to warpgroup 1 through shared memory (named barriers ProbsReady / ProbsFree), runs its
// P(i)·V(i) for value columns 0-255 (4 m64n256k16, P from registers) while warpgroup 1 runs
// columns 256-511, and each warp releases the stage once its MMAs have completed.
// Overlap scheme: loads overlap compute, and the two halves of P·V overlap each other; the score
// MMAs of tile i + 1 do NOT overlap the softmax of tile i. Overlapping them (two score
// accumulators, or the warpgroups computing scores in turn) keeps two key tiles live at once (tile
// i's values for P(i)·V(i), tile i + 1 for its scores) while a third must already be loading to
// hide the load latency: 4 tiles of 73728 bytes with the query tile, above the 232448 bytes of
// shared memory a block may have. With 2 stages, issuing S(i + 1) during the softmax of tile i
// would expose tile i + 1's whole load latency every tile instead; narrower tiles (32 keys) make
// the score MMAs shared-memory-bound (m64n32k16 SS reads 3 KB per 16 clocks of MMA), costing more
// than the softmax they would hide. So the tensor cores idle during the softmax (about 20% of a
// tile by the estimate) and the memory-bound case keeps its loads fully hidden.
// Cluster: the query tiles of one (key/value head, SM part) walk the same key tiles, so they run
// as one cluster of C = num_m_blocks blocks (C <= 8; more fall back to C = 1), block r loading the
// boxes j = r, r + C, ... of every key tile and multicasting them to all C blocks: each tile
// crosses L2 -> SM once per SM part. The first visited tile of a piece may run past the sequence;
// the consumers zero its rows past the end in their own copy (once per piece, before the loop).
// The epilogue writes straight from registers (whole sequences: element type to out; pieces:
// float to the split accumulators), so no shared staging delays the next piece's loads; the
// combine kernel is the one of velko_fwd_mla_kernel.h.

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
#include "velko_mla/velko_fwd_mla.h"
#include "velko_mla/velko_fwd_mla_kernel.h"
#include "velko_mla/velko_mla_params.h"

// The record of one launch of the warp-specialised kernel: the common record plus the two tensor
// maps (in parameter space, where TMA may read them).
struct Velko_fwd_mla_ws_params {
    Velko_fwd_mla_params p;
    CUtensorMap tma_q;  // folded q [batch][seqlen_q][heads_k][576], box 64 x 1 x 64 x 1
    CUtensorMap tma_k;  // kcache [pages][64][heads_k][576], box 64 x 1 x 64 x 1
};

namespace velko {

namespace ws {
constexpr int kConsumerThreads = 256;    // warpgroups 0 and 1
constexpr int kThreads = 384;            // + the producer warpgroup
constexpr int kStages = 2;
constexpr int kConsumerRegs = 240;       // 2 x 128 x 240 + 128 x 24 = 64512 of the 65536 registers
constexpr int kProducerRegs = 24;
constexpr int kMaxCluster = 8;
constexpr int kBoxCols = 64;             // one 128-byte swizzle span of bf16/f16
constexpr int kBoxes = 576 / kBoxCols;   // 9 boxes per tile
constexpr uint32_t kTileBytes = 64 * 576 * 2;

// Named barriers of the consumers (0 is __syncthreads, unused here; v1's ids are not shared).
enum Barrier : uint32_t {
    ProbsReady = 1,   // warpgroup 0 wrote sP/sScaleO of tile i; warpgroup 1 waits
    ProbsFree = 2,    // warpgroup 1 read them; warpgroup 0 waits before writing tile i + 1's
    TailZeroed = 3,   // both consumers zeroed the rows past the sequence of the first tile
    RowSumReady = 4,  // warpgroup 0 wrote sRowSum of the piece
    RowSumRead = 5,   // warpgroup 1 read it
};
}  // namespace ws

// Dynamic shared memory: the query tile, the two key stages, the probability handoff and the
// barriers: 231472 bytes of the 232448 an SM 9.0 block may have.
template <typename Kernel_traits>
struct SharedStorageMLAWs {
    using Element = typename Kernel_traits::Element;
    static constexpr int kTileElems = Kernel_traits::kBlockN * Kernel_traits::kHeadDim;
    alignas(1024) Element sQ[Kernel_traits::kBlockM * Kernel_traits::kHeadDim];  // (64, 576)
    alignas(1024) Element sK[ws::kStages][kTileElems];                            // (64, 576) x 2
    alignas(16) uint2 sP[8 * 128];      // 8 column groups x 128 positions of 4 probabilities
    alignas(16) float sScaleO[2 * 128];  // rows r0, r0 + 8 per position
    alignas(16) float sRowSum[2 * 128];  // per-position partial sums of the piece
    alignas(8) uint64_t full[ws::kStages];
    uint64_t empty[ws::kStages];
    uint64_t q_full;
    uint64_t q_empty;
};

// The bytes the kernel uses: the struct's 1024-byte alignment would round sizeof up to 232448.
template <typename Kernel_traits>
constexpr size_t kSmemBytesWs = offsetof(SharedStorageMLAWs<Kernel_traits>, q_empty) + sizeof(uint64_t);

namespace detail {
using StorageWs_bf16 = SharedStorageMLAWs<Traits_bf16>;
static_assert(kSmemBytesWs<Traits_bf16> == 231472, "query tile, 2 key stages, handoff, 6 barriers");
static_assert(offsetof(StorageWs_bf16, sK[0]) == 0x12000 && offsetof(StorageWs_bf16, sK[1]) == 0x24000,
              "key stages on 1024-byte boundaries for the 128-byte swizzle");
static_assert(offsetof(StorageWs_bf16, sP) == 0x36000 && offsetof(StorageWs_bf16, full) == 0x38800,
              "handoff and barriers after the tiles");
// Position in the stage ring: the stage and the parity of its current phase.
struct RingPos {
    int stage = 0;
    uint32_t phase = 0;
    __forceinline__ __device__ void advance() {
        if (++stage == ws::kStages) {
            stage = 0;
            phase ^= 1u;
        }
    }
};

__forceinline__ __device__ PieceInfo make_piece(const Velko_fwd_mla_params& params, int batch_idx, int begin_idx,
                                                int begin_seqlen, int end_idx, int end_seqlen, int begin_n_split_idx,
                                                int block_n) {
    PieceInfo piece;
    piece.batch_idx = batch_idx;
    piece.seqlen_k = arch::ld_global(params.seqlens_k_ptr + batch_idx);
    piece.n_block_min = batch_idx == begin_idx ? begin_seqlen / block_n : 0;
    // Unsigned: made before the producer's check_piece sees the length, so no length may overflow.
    piece.n_block_max = int((uint32_t(batch_idx == end_idx ? end_seqlen : piece.seqlen_k) + block_n - 1) / block_n);
    piece.no_split = piece.n_block_min == 0 && piece.n_block_max == int((uint32_t(piece.seqlen_k) + block_n - 1) / block_n);
    piece.n_split_idx = batch_idx == begin_idx ? begin_n_split_idx : 0;
    return piece;
}

// A consumer warp's release of a stage: one arrival on the stage's empty barrier in every block
// of the cluster (lane r arrives at block r), after the warp's MMAs reading it have completed.
__forceinline__ __device__ void release_stage(uint64_t* empty, int lane, uint32_t cluster_size) {
    if (uint32_t(lane) < cluster_size) arch::mbarrier_arrive_cluster(empty, uint32_t(lane));
}

// The producer thread: per piece the query tile, then the piece's key tiles, last to first.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ void produce(const Velko_fwd_mla_ws_params& wp, SharedStorage& storage, int4 range,
                                        int begin_n_split_idx, int m_block, int bidh, int partition_idx) {
    const Velko_fwd_mla_params& params = wp.p;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    constexpr int kBoxElems = 64 * ws::kBoxCols;
    const uint32_t cluster_size = arch::cluster_nctarank();
    const uint32_t rank = arch::cluster_ctarank();
    const uint16_t mask = uint16_t((1u << cluster_size) - 1u);
    arch::prefetch_tensormap(&wp.tma_q);
    arch::prefetch_tensormap(&wp.tma_k);
    RingPos pos;
    uint32_t q_phase = 0;
    for (int batch_idx = range.x; batch_idx <= range.z; ++batch_idx) {
        const PieceInfo piece = make_piece(params, batch_idx, range.x, range.y, range.z, range.w, begin_n_split_idx, kBlockN);
        // The schedule's checks, once per block: every thread walks the same pieces.
        checks::check_piece(piece.seqlen_k, batch_idx == range.x ? range.y : 0,
                            batch_idx == range.z ? range.w : piece.seqlen_k, params.max_num_blocks_per_seq, kBlockN);
        if (batch_idx == range.z && range.w < piece.seqlen_k) {
            checks::check_piece_continues(params, partition_idx, range.z, range.w);
        }
        // The consumers' accumulator slot of a split piece (checked here: the check in the
        // consumers' epilogue would cost ptxas the registers of their MMA pipeline).
        checks::check_piece_number(params, {range.x, range.y, range.z, range.w}, batch_idx, piece.seqlen_k,
                                   piece.n_split_idx);
        if (!piece.no_split) (void)checks::split_slot(params, piece.batch_idx, piece.n_split_idx);
        if (piece.n_block_max <= piece.n_block_min) continue;
        arch::mbarrier_wait_parity(&storage.q_empty, q_phase ^ 1u);
        arch::mbarrier_arrive_expect_tx(&storage.q_full, ws::kTileBytes);
        for (int j = 0; j < ws::kBoxes; ++j) {
            arch::tma_load_4d(&wp.tma_q, &storage.q_full, storage.sQ + j * kBoxElems, j * ws::kBoxCols, bidh,
                              m_block * Kernel_traits::kBlockM, batch_idx);
        }
        q_phase ^= 1u;
        const int* block_table = params.block_table_ptr + piece.batch_idx * params.block_table_batch_stride;
        for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block) {
            const int page = arch::ld_global(block_table + n_block);
            checks::check_page(page, params.num_pages);  // the tensor map would zero-fill it silently
            arch::mbarrier_wait_parity(&storage.empty[pos.stage], pos.phase ^ 1u);
            arch::mbarrier_arrive_expect_tx(&storage.full[pos.stage], ws::kTileBytes);
            for (int j = int(rank); j < ws::kBoxes; j += int(cluster_size)) {
                auto* dst = storage.sK[pos.stage] + j * kBoxElems;
                if (cluster_size == 1) {
                    arch::tma_load_4d(&wp.tma_k, &storage.full[pos.stage], dst, j * ws::kBoxCols, bidh, 0, page);
                } else {
                    arch::tma_load_multicast_4d(&wp.tma_k, &storage.full[pos.stage], mask, dst, j * ws::kBoxCols,
                                                bidh, 0, page);
                }
            }
            pos.advance();
        }
    }
    checks::check_part_handover(params, {range.x, range.y, range.z, range.w}, partition_idx, begin_n_split_idx, kBlockN);
}

// Both consumers, once per piece: rows past the sequence of the first visited tile become zero
// keys/values (their scores are masked; zero values keep 0 x garbage out of P·V).
__forceinline__ __device__ void zero_tail_rows(char* tile, int k_rows, int tidx) {
    // Whole 128-byte rows of each of the 9 panels: the swizzle permutes pieces inside a row only.
    const int chunks = (64 - k_rows) * 8 * ws::kBoxes;  // 16-byte pieces
    for (int c = tidx; c < chunks; c += ws::kConsumerThreads) {
        const int panel = c / ((64 - k_rows) * 8);
        const int rest = c % ((64 - k_rows) * 8);
        const int row = k_rows + rest / 8;
        *reinterpret_cast<uint4*>(tile + panel * 8192 + row * 128 + (rest % 8) * 16) = make_uint4(0, 0, 0, 0);
    }
    arch::fence_proxy_async();  // generic-proxy zeros, read by the MMAs (async proxy)
    arch::named_barrier_sync(ws::TailZeroed, ws::kConsumerThreads);
}

// The end of a piece in one consumer warpgroup, straight from registers: normalise its output
// half, form the LSE (warpgroup 0 writes it), write rows below seqlen_q.
template <typename Kernel_traits, int kWarpgroup, class TensorO>
__forceinline__ __device__ void epilogue_ws(const Velko_fwd_mla_params& params, const PieceInfo& piece, TensorO& tOrO,
                                            const float (&row_max)[2], const float (&row_sum)[2], int m_block,
                                            int bidh, int tidx) {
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

// Warpgroup 0: scores, mask, online softmax and value columns 0-255, over the pieces of the
// block's record.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__forceinline__ __device__ void consume_warpgroup0(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                                   int4 range, int begin_n_split_idx, int m_block, int bidh,
                                                   int tidx) {
    using namespace cute;
    using Element = typename Kernel_traits::Element;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    constexpr int kHalf = Kernel_traits::kHeadDimVPerWarpgroup;
    const int lane = tidx % 32;
    const uint32_t cluster_size = arch::cluster_nctarank();

    typename Kernel_traits::TiledMmaS tiled_mma_s;
    auto thr_mma_s = tiled_mma_s.get_thread_slice(tidx);
    Tensor sQ = make_tensor(make_smem_ptr(storage.sQ), typename Kernel_traits::SmemLayoutQ{});           // (64, 576)
    Tensor sK = make_tensor(make_smem_ptr(storage.sK[0]), typename Kernel_traits::SmemLayoutKStages{});  // (64, 576, 2)
    Tensor tSrQ = thr_mma_s.partition_fragment_A(sQ);                                   // (MMA, 1, 36)
    Tensor tSrK = thr_mma_s.partition_fragment_B(sK);                                   // (MMA, 1, 36, 2)
    Tensor tSrS = partition_fragment_C(tiled_mma_s, Shape<Int<kBlockM>, Int<kBlockN>>{});  // ((2, 2, 8), 1, 1)
    Tensor tSrS_rc = make_tensor(tSrS.data(), acc_rowcol(tSrS.layout()));                // (2, 16)
    Tensor tScS = thr_mma_s.partition_C(make_identity_tensor(Shape<Int<kBlockM>, Int<kBlockN>>{}));
    Tensor tScS_rc = make_tensor(tScS.data(), acc_rowcol(tScS.layout()));                // (2, 16) of (row, col)

    typename Kernel_traits::TiledMmaO tiled_mma_o;
    auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx);
    Tensor sVt = make_tensor(make_smem_ptr(storage.sK[0]), typename Kernel_traits::SmemLayoutVtStages{});  // (256, 64, 2)
    Tensor tOrVt = thr_mma_o.partition_fragment_B(sVt);                                 // (MMA, 1, 4, 2)
    Tensor tOrO = partition_fragment_C(tiled_mma_o, Shape<Int<kBlockM>, Int<kHalf>>{});  // ((2, 2, 32), 1, 1)
    Tensor tOrO_rc = make_tensor(tOrO.data(), acc_rowcol(tOrO.layout()));                // (2, 64)
    Tensor tOrP = make_tensor<Element>(partition_shape_A(tiled_mma_o, Shape<Int<kBlockM>, Int<kBlockN>>{}));  // ((2, 2, 2), 1, 4)
    Tensor tOrP_pairs = recast<uint2>(tOrP);                                             // 8 column groups
    Tensor sP = make_tensor(make_smem_ptr(storage.sP), typename Kernel_traits::SmemLayoutP{});  // (128, 8)
    float2* sScaleO = reinterpret_cast<float2*>(storage.sScaleO);
    const float scale_log2 = params.softmax_scale_log2;

    detail::RingPos pos;
    uint32_t q_phase = 0;
    for (int batch_idx = range.x; batch_idx <= range.z; ++batch_idx) {
        const PieceInfo piece =
            make_piece(params, batch_idx, range.x, range.y, range.z, range.w, begin_n_split_idx, kBlockN);
        const int n_tiles = piece.n_block_max - piece.n_block_min;
        clear(tOrO);
        float row_max[2] = {0.0f, 0.0f}, row_sum[2] = {0.0f, 0.0f};
        if (n_tiles > 0) {
            const int n_masking_steps =
                Is_causal ? causal_masking_steps(params, m_block, piece.seqlen_k, kBlockM, kBlockN) : 1;
            arch::mbarrier_wait_parity(&storage.q_full, q_phase);
            q_phase ^= 1u;
            const int k_rows = piece.seqlen_k - (piece.n_block_max - 1) * kBlockN;
            for (int i = 0; i < n_tiles; ++i) {
                const int n_block = piece.n_block_max - 1 - i;
                const int masking_step = n_masking_steps - i;
                arch::mbarrier_wait_parity(&storage.full[pos.stage], pos.phase);
                if (i == 0 && k_rows < kBlockN) {
                    zero_tail_rows(reinterpret_cast<char*>(storage.sK[pos.stage]), k_rows, tidx);
                }
                tile_scores<Is_causal>(tiled_mma_s, tSrQ, tSrK, pos.stage, tSrS, tScS_rc, params, piece.seqlen_k,
                                       n_block * kBlockN, m_block * kBlockM, masking_step);
                if (i + 1 == n_tiles && lane == 0) {
                    arch::mbarrier_arrive(&storage.q_empty);  // the piece's last score MMA has completed
                }
                float scale_o[2];
                online_softmax<Is_causal, Exp2Ftz>(tSrS_rc, row_max, row_sum, scale_o, i == 0, masking_step,
                                                   scale_log2);

                CUTE_UNROLL
                for (int e = 0; e < size(tSrS); ++e) { tOrP(e) = arch::to_element<Element>(tSrS(e)); }
                if (i > 0) arch::named_barrier_sync(ws::ProbsFree, ws::kConsumerThreads);
                CUTE_UNROLL
                for (int g = 0; g < size(tOrP_pairs); ++g) { sP(tidx, g) = tOrP_pairs(g); }
                sScaleO[tidx] = make_float2(scale_o[0], scale_o[1]);
                arch::named_barrier_arrive(ws::ProbsReady, ws::kConsumerThreads);

                scale_rows(tOrO_rc, scale_o[0], scale_o[1]);
                accumulate_pv(tiled_mma_o, tOrP, tOrVt, pos.stage, tOrO);
                release_stage(&storage.empty[pos.stage], lane, cluster_size);
                pos.advance();
            }
        }

        reinterpret_cast<float2*>(storage.sRowSum)[tidx] = make_float2(row_sum[0], row_sum[1]);
        arch::named_barrier_sync(ws::RowSumReady, ws::kConsumerThreads);
        arch::named_barrier_sync(ws::RowSumRead, ws::kConsumerThreads);
        epilogue_ws<Kernel_traits, 0>(params, piece, tOrO, row_max, row_sum, m_block, bidh, tidx);
    }
}

// Warpgroup 1: value columns 256-511 with the probabilities warpgroup 0 publishes.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ void consume_warpgroup1(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                                   int4 range, int begin_n_split_idx, int m_block, int bidh,
                                                   int tidx) {
    using namespace cute;
    using Element = typename Kernel_traits::Element;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    constexpr int kHalf = Kernel_traits::kHeadDimVPerWarpgroup;
    const int lane = tidx % 32;
    const uint32_t cluster_size = arch::cluster_nctarank();

    typename Kernel_traits::TiledMmaO tiled_mma_o;
    auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx);
    Tensor sVt = make_tensor(make_smem_ptr(storage.sK[0] + kBlockN * kHalf),
                             typename Kernel_traits::SmemLayoutVtStages{});              // (256, 64, 2) columns 256-511
    Tensor tOrVt = thr_mma_o.partition_fragment_B(sVt);                                 // (MMA, 1, 4, 2)
    Tensor tOrO = partition_fragment_C(tiled_mma_o, Shape<Int<kBlockM>, Int<kHalf>>{});  // ((2, 2, 32), 1, 1)
    Tensor tOrO_rc = make_tensor(tOrO.data(), acc_rowcol(tOrO.layout()));                // (2, 64)
    Tensor tOrP = make_tensor<Element>(partition_shape_A(tiled_mma_o, Shape<Int<kBlockM>, Int<kBlockN>>{}));  // ((2, 2, 2), 1, 4)
    Tensor tOrP_pairs = recast<uint2>(tOrP);
    Tensor sP = make_tensor(make_smem_ptr(static_cast<const uint2*>(storage.sP)), typename Kernel_traits::SmemLayoutP{});
    const float2* sScaleO = reinterpret_cast<const float2*>(storage.sScaleO);

    detail::RingPos pos;
    for (int batch_idx = range.x; batch_idx <= range.z; ++batch_idx) {
        const PieceInfo piece =
            make_piece(params, batch_idx, range.x, range.y, range.z, range.w, begin_n_split_idx, kBlockN);
        const int n_tiles = piece.n_block_max - piece.n_block_min;
        clear(tOrO);
        if (n_tiles > 0) {
            const int k_rows = piece.seqlen_k - (piece.n_block_max - 1) * kBlockN;
            for (int i = 0; i < n_tiles; ++i) {
                arch::mbarrier_wait_parity(&storage.full[pos.stage], pos.phase);
                if (i == 0 && k_rows < kBlockN) {
                    zero_tail_rows(reinterpret_cast<char*>(storage.sK[pos.stage]), k_rows, tidx + 128);
                }
                arch::named_barrier_sync(ws::ProbsReady, ws::kConsumerThreads);
                const float2 scale_o = sScaleO[tidx];
                CUTE_UNROLL
                for (int g = 0; g < size(tOrP_pairs); ++g) { tOrP_pairs(g) = sP(tidx, g); }
                if (i + 1 < n_tiles) arch::named_barrier_arrive(ws::ProbsFree, ws::kConsumerThreads);
                scale_rows(tOrO_rc, scale_o.x, scale_o.y);
                accumulate_pv(tiled_mma_o, tOrP, tOrVt, pos.stage, tOrO);
                release_stage(&storage.empty[pos.stage], lane, cluster_size);
                pos.advance();
            }
        }

        arch::named_barrier_sync(ws::RowSumReady, ws::kConsumerThreads);
        const float2 sums = reinterpret_cast<const float2*>(storage.sRowSum)[tidx];
        arch::named_barrier_sync(ws::RowSumRead, ws::kConsumerThreads);
        const float row_max[2] = {0.0f, 0.0f};  // the LSE is warpgroup 0's
        const float row_sum[2] = {sums.x, sums.y};
        epilogue_ws<Kernel_traits, 1>(params, piece, tOrO, row_max, row_sum, m_block, bidh, tidx);
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Block (query tile, head, SM part) of a cluster of the query tiles of one (head, SM part).
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(ws::kThreads, 1)
velko_fwd_splitkv_mla_ws_kernel(const __grid_constant__ Velko_fwd_mla_ws_params wp) {
    const Velko_fwd_mla_params& params = wp.p;
    const int m_block = blockIdx.x;
    const int bidh = blockIdx.y;
    const int partition_idx = blockIdx.z;

    // The same record for every block of the cluster: all of it leaves here, or none.
    const int* sched = params.tile_scheduler_metadata_ptr + partition_idx * TileSchedulerMetaDataSize;
    const int4 range = arch::ld_global(reinterpret_cast<const int4*>(sched));
    if (range.x >= params.batch_size) return checks::check_idle_record(params, partition_idx, range.x);
    checks::check_record_in_batch({range.x, range.y, range.z, range.w}, params.batch_size);
    checks::check_record_start({range.x, range.y, range.z, range.w}, partition_idx);
    const int begin_n_split_idx = arch::ld_global(sched + 4);

    SharedStorage& storage = *reinterpret_cast<SharedStorage*>(shared_memory);
    const int tidx = threadIdx.x;
    const int warpgroup_idx = __shfl_sync(0xffffffff, tidx / 128, 0);
    const int wg_tidx = tidx % 128;
    const uint32_t cluster_size = arch::cluster_nctarank();

    if (tidx == 0) {
        for (int s = 0; s < ws::kStages; ++s) {
            arch::mbarrier_init(&storage.full[s], 1);
            arch::mbarrier_init(&storage.empty[s], 8 * cluster_size);  // 8 consumer warps per block
        }
        arch::mbarrier_init(&storage.q_full, 1);
        arch::mbarrier_init(&storage.q_empty, 4);  // warpgroup 0's warps
        arch::fence_mbarrier_init();
    }
    arch::cluster_sync();  // every barrier of the cluster is initialised before any peer uses it

    const int thread = detail::opaque(wg_tidx);
    if (warpgroup_idx == 2) {
        arch::setmaxnreg_dec<ws::kProducerRegs>();
        if (wg_tidx / 32 == 0 && arch::elect_one_sync()) {
            detail::produce<Kernel_traits>(wp, storage, range, begin_n_split_idx, m_block, bidh, partition_idx);
        }
        __syncwarp();  // the elected lane rejoins its warp before the aligned cluster barrier
    } else {
        arch::setmaxnreg_inc<ws::kConsumerRegs>();
        if (warpgroup_idx == 0) {
            detail::consume_warpgroup0<Kernel_traits, Is_causal>(params, storage, range, begin_n_split_idx, m_block,
                                                                 bidh, thread);
        } else {
            detail::consume_warpgroup1<Kernel_traits>(params, storage, range, begin_n_split_idx, m_block, bidh,
                                                      thread);
        }
    }
    // No block leaves while a peer may still multicast into it or arrive on its barriers.
    arch::cluster_sync();
}

}  // namespace velko

// ---------------------------------------------------------------------------------------------
// Launcher: the tensor maps, the cluster shape, the attention launch, then the shared combine.
template <typename Kernel_traits>
void run_velko_splitkv_fwd_mla_ws(Velko_fwd_mla_params& params, int num_pages, cudaStream_t stream) {
    using Element = typename Kernel_traits::Element;
    using SharedStorage = velko::SharedStorageMLAWs<Kernel_traits>;
    MLA_HOST_CHECK(params.page_block_size == Kernel_traits::kBlockN);
    const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
    const int cluster = num_m_block <= velko::ws::kMaxCluster ? num_m_block : 1;

    Velko_fwd_mla_ws_params wp;
    std::memset(&wp, 0, sizeof(wp));
    wp.p = params;
    const CUtensorMapDataType dtype =
        std::is_same_v<Element, cutlass::bfloat16_t> ? CU_TENSOR_MAP_DATA_TYPE_BFLOAT16 : CU_TENSOR_MAP_DATA_TYPE_FLOAT16;
    constexpr cuuint64_t kElem = sizeof(Element);
    const cuuint32_t box[4] = {velko::ws::kBoxCols, 1, 64, 1};
    const cuuint32_t unit[4] = {1, 1, 1, 1};
    {
        const cuuint64_t dims[4] = {cuuint64_t(params.d_qk), cuuint64_t(params.num_heads), cuuint64_t(params.seqlen_q),
                                    cuuint64_t(params.batch_size)};
        const cuuint64_t strides[3] = {cuuint64_t(params.q_head_stride) * kElem, cuuint64_t(params.q_row_stride) * kElem,
                                       cuuint64_t(params.q_batch_stride) * kElem};
        MLA_HOST_CHECK(velko::arch::encode_tensor_map_tiled(
                           &wp.tma_q, dtype, 4, params.q_ptr, dims, strides, box, unit, CU_TENSOR_MAP_INTERLEAVE_NONE,
                           CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                           CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS);
    }
    {
        const cuuint64_t dims[4] = {cuuint64_t(params.d_qk), cuuint64_t(params.num_heads),
                                    cuuint64_t(params.page_block_size), cuuint64_t(num_pages)};
        const cuuint64_t strides[3] = {cuuint64_t(params.k_head_stride) * kElem, cuuint64_t(params.k_row_stride) * kElem,
                                       cuuint64_t(params.k_batch_stride) * kElem};
        MLA_HOST_CHECK(velko::arch::encode_tensor_map_tiled(
                           &wp.tma_k, dtype, 4, params.k_ptr, dims, strides, box, unit, CU_TENSOR_MAP_INTERLEAVE_NONE,
                           CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                           CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS);
    }

    constexpr size_t smem_size = velko::kSmemBytesWs<Kernel_traits>;
    const dim3 grid(num_m_block, params.num_heads, params.num_sm_parts);
    const dim3 block(velko::ws::kThreads, 1, 1);
    const dim3 cluster_shape(cluster, 1, 1);
    if (params.is_causal) {
        constexpr auto kernel = &velko::velko_fwd_splitkv_mla_ws_kernel<Kernel_traits, true, SharedStorage>;
        MLA_CUDA_OK(velko::arch::set_max_dynamic_smem<kernel>(smem_size));
        velko::arch::launch_cluster<kernel>(grid, block, cluster_shape, smem_size, stream, wp);
    } else {
        constexpr auto kernel = &velko::velko_fwd_splitkv_mla_ws_kernel<Kernel_traits, false, SharedStorage>;
        MLA_CUDA_OK(velko::arch::set_max_dynamic_smem<kernel>(smem_size));
        velko::arch::launch_cluster<kernel>(grid, block, cluster_shape, smem_size, stream, wp);
    }
    MLA_CUDA_OK(cudaGetLastError());
    run_velko_combine_mla<Element>(params, stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_ws(Velko_fwd_mla_params& params, int num_pages, cudaStream_t stream) {
    static_assert(Headdim == 576, "the only key head size built");
    MLA_HOST_CHECK(params.d_v == 512);
    MLA_HOST_CHECK(params.k_ptr == params.v_ptr);
    using Kernel_traits = Velko_fwd_kernel_traits_mla<Headdim, 64, 64, 8, T, 512>;
    run_velko_splitkv_fwd_mla_ws<Kernel_traits>(params, num_pages, stream);
}
