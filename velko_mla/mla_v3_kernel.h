#pragma once
// v3: split-KV MLA decode attention on SM 9.0a in which the tensor cores do not wait for the
// softmax: the two consumer warpgroups compute the scores of alternate key tiles (ping-pong), and
// the first panels of the next tile's score MMAs run while the current tile's softmax does.
//
// Block = 3 warpgroups (384 threads), one block per SM, the query tiles of one (key/value head,
// SM part) as one cluster (C = num_m_blocks <= 8, else 1) as in v2: block r loads the panels
// j = r, r + C, ... of every key tile and multicasts them to the whole cluster.
// Who loads: warpgroup 2, the producer (setmaxnreg.dec to 24), one elected thread issuing every
// TMA load: per piece the query tile (9 boxes), per key tile its 9 panels (64 keys x 64 columns,
// 8192 bytes, one box each) into a PanelRing of 2 tiles x 9 panels, the rope panel (columns
// 512-575) first, then the owner's value panels, then the other's, each panel slot with its own
// full mbarrier (1 arrival +
// 8192 transaction bytes) and empty mbarrier (both consumers' 8 warps per block of the cluster).
// Who computes: warpgroups 0 and 1 (setmaxnreg.inc to 240). A key tile in stage s of the ring is
// owned by warpgroup s (consecutive tiles alternate stages, so the warpgroups alternate tiles, and
// the producer knows a tile's owner from its stage), which runs its score MMAs S(i) = Q·K(i)ᵀ (36 m64n64k16 SS), the mask and the
// online softmax, and hands P(i) and the rows' new running maxima to the other through shared
// memory (named barrier ProbsReady0/1 of the writer); each warpgroup multiplies its 256 value
// columns of every tile (warpgroup 0 panels 0-3, warpgroup 1 panels 4-7: 4 m64n256k16, P from
// registers). The reader forms the row factor from the maxima with the owner's expression
// (rescale_factor), so both output halves and both partial row sums scale alike; each warpgroup
// keeps the row sum of its own tiles, and the two are added at the end of a piece.
// What overlaps: S(i) is issued in two batches, its first 3 panels (the rope panel and two of
// the owner's value panels: 12 k-steps, about the softmax's length) and the other 6. The owner
// of tile i + 1 issues S(i + 1)'s first batch once the owner of tile i has issued the rest of
// S(i) (named barrier Issued0/1 of the owner of i), so the tensor cores run, per tile: the rest of S(i), the first batch of S(i + 1)
// under softmax(i), both halves of P(i)·V(i), then the rest of S(i + 1) under nothing but the
// other warpgroup's hand-off. Tile i's panels live only from S(i) to P(i)·V(i), which lets two
// tiles of slots keep the loads ahead (bench/overlap-candidates.md has the per-tile model).
// Which barrier guards what: full(slot) - a panel's bytes before any MMA reads it; every
// warpgroup waits for every panel of every tile, also those it does not read (a parity wait must
// not fall two phases behind its barrier, and a warpgroup that skipped the tiles of the other
// would); empty(slot) - released by both warpgroups: a panel a warpgroup's P·V reads (0-3:
// warpgroup 0, 4-7: warpgroup 1) after that P·V's wait, every other panel once the warpgroup is
// done with it (the owner after its score wait, the other after its wait for the hand-off);
// q_full / q_empty - the query tile (8 warps: each warpgroup after the wait of its last score
// batch of the piece, or at once if it owns no tile); ProbsReady0/1 - P(i) and the maxima
// written (the reader of tile i writes tile i + 1's only after its read, so no free barrier);
// Issued0/1 - the order of the score batches on the tensor cores; TailZeroed - the first tile's
// rows past the sequence zeroed; RowSumReady / RowSumRead - the piece's partial sums added.
// Commit groups per warpgroup, in issue order: [S(i) first batch] [P(i-1)·V(i-1)] [S(i) rest]
// for its own tile (a wait leaving the rest's groups pending, then it releases its half of tile
// i - 1; wait<0> ends S(i)); on the other's tile its half of tile i - 1 is waited for (wait<0>)
// and released before it issues the first batch of S(i + 1), whose value panels (its own half's
// first two) reuse tile i - 1's slots that it frees (issued first, it would wait for a release
// behind itself).
// Shared memory, bytes: query tile 73728 + 18 panel slots 147456 (two tiles, the layout of two
// whole stages) + P 8192 + running maxima 1024 + partial row sums 1024 + 38 mbarriers 304 =
// 231728 of the 232448 a block may have.
// Registers per consumer thread (240): output half 128 + scores 32 + P 16 + the softmax state, key
// ends and descriptors; producer 24. 2 x 128 x 240 + 128 x 24 = 64512 of 65536.

#include <cmath>
#include <cstddef>
#include <cstdint>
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

namespace velko {

namespace pp {
constexpr int kConsumerThreads = 256;    // warpgroups 0 and 1
constexpr int kThreads = 384;            // + the producer warpgroup
constexpr int kConsumerRegs = 240;
constexpr int kProducerRegs = 24;
constexpr int kMaxCluster = 8;
constexpr int kStages = 2;               // tiles of panel slots
constexpr int kPanels = 9;               // 8 value panels + the rope panel
constexpr int kRope = 8;
constexpr int kPanelElems = 64 * 64;
constexpr uint32_t kPanelBytes = kPanelElems * 2;
constexpr uint32_t kQueryBytes = kPanels * kPanelBytes;

// Named barriers of the consumers (0 is __syncthreads, unused here).
enum Barrier : uint32_t {
    ProbsReady0 = 1,  // warpgroup 0 wrote P and the maxima of its tile
    ProbsReady1 = 2,  // warpgroup 1 did
    Issued0 = 3,      // warpgroup 0 issued the rest of its tile's score MMAs
    Issued1 = 4,      // warpgroup 1 did
    TailZeroed = 5,   // both consumers zeroed the rows past the sequence of the first tile
    RowSumReady = 6,  // warpgroup 0 wrote its partial sums of the piece
    RowSumRead = 7,   // warpgroup 1 wrote the totals back
};
}  // namespace pp

// Dynamic shared memory: the query tile, two tiles of panel slots, the hand-off and the barriers.
template <typename Kernel_traits>
struct SharedStorageMLAv3 {
    using Element = typename Kernel_traits::Element;
    static constexpr int kTileElems = Kernel_traits::kBlockN * Kernel_traits::kHeadDim;
    alignas(1024) Element sQ[Kernel_traits::kBlockM * Kernel_traits::kHeadDim];  // (64, 576)
    alignas(1024) Element sK[pp::kStages][kTileElems];                            // (64, 576) x 2, 9 panels each
    alignas(16) uint2 sP[8 * 128];      // 8 column groups x 128 positions of 4 probabilities
    alignas(16) float sMax[2 * 128];    // running maxima of rows r0, r0 + 8 per position
    alignas(16) float sRowSum[2 * 128];  // per-position partial sums of the piece
    alignas(8) uint64_t full[pp::kStages * pp::kPanels];
    uint64_t empty[pp::kStages * pp::kPanels];
    uint64_t q_full;
    uint64_t q_empty;
};

// The bytes the kernel uses (the struct's 1024-byte alignment would round sizeof up).
template <typename Kernel_traits>
constexpr size_t kSmemBytesV3 = offsetof(SharedStorageMLAv3<Kernel_traits>, q_empty) + sizeof(uint64_t);

namespace detail {
using StorageV3_bf16 = SharedStorageMLAv3<Traits_bf16>;
static_assert(kSmemBytesV3<Traits_bf16> == 231728, "query tile, 18 panel slots, hand-off, 38 barriers");
static_assert(kSmemBytesV3<Traits_bf16> <= 232448, "one block's dynamic shared memory on SM 9.0");
static_assert(offsetof(StorageV3_bf16, sK[0]) == 0x12000 && offsetof(StorageV3_bf16, sK[1]) == 0x24000,
              "panel slots on 1024-byte boundaries for the 128-byte swizzle");
using PanelRingV3 = pipeline::PanelRing<pp::kStages, pp::kPanels>;
using TilePos = pipeline::PipelineState<pp::kStages>;
using QueryRingV3 = pipeline::TmaStageRing<1>;
using QueryPosV3 = pipeline::PipelineState<1>;

// The positions of the tiles before and after t, formed where they are used rather than kept
// alive across the key loop.
static_assert(pp::kStages == 2, "tile_before flips the phase when it leaves stage 0");
__forceinline__ __device__ TilePos tile_after(TilePos t) {
    t.advance();
    return t;
}
__forceinline__ __device__ TilePos tile_before(TilePos t) {
    TilePos b;
    b.index = t.index ^ 1;
    b.phase = t.index == 0 ? t.phase ^ 1u : t.phase;
    return b;
}

template <typename SharedStorage>
__forceinline__ __device__ PanelRingV3 panel_ring(SharedStorage& storage) { return {storage.full, storage.empty}; }
template <typename SharedStorage>
__forceinline__ __device__ QueryRingV3 query_ring_v3(SharedStorage& storage) {
    return {&storage.q_full, &storage.q_empty};
}

// P of a tile and its rows' running maxima, from the owner (warpgroup kWriter) to the other.
template <typename Kernel_traits, int kWriter, typename SharedStorage>
__forceinline__ __device__ auto tile_handoff(SharedStorage& storage) {
    auto sP = cute::make_tensor(cute::make_smem_ptr(storage.sP), typename Kernel_traits::SmemLayoutP{});  // (128, 8)
    constexpr uint32_t kReady = kWriter == 0 ? pp::ProbsReady0 : pp::ProbsReady1;
    return pipeline::make_probs_handoff<kReady, 0, pp::kConsumerThreads>(sP, storage.sMax);
}

// The producer thread: per piece the query tile, then the piece's key tiles, last to first, each
// panel by panel in the order the slots free and the score MMAs read them: the rope panel, the
// owner's value panels (a tile in slot stage s is warpgroup s's), the other half.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ void run_producer_v3(const Velko_fwd_mla_ws_params& wp, SharedStorage& storage,
                                                const ScheduleRecord& record, int m_block, int bidh,
                                                int partition_idx) {
    const Velko_fwd_mla_params& params = wp.p;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    const uint32_t cluster_size = arch::cluster_nctarank();
    const uint32_t rank = arch::cluster_ctarank();
    const uint16_t mask = uint16_t((1u << cluster_size) - 1u);
    uint32_t own_panels = 0;  // bit j: this block loads panel j of every tile for the cluster
    for (uint32_t j = rank; j < uint32_t(pp::kPanels); j += cluster_size) own_panels |= 1u << j;
    arch::prefetch_tensormap(&wp.tma_q);
    arch::prefetch_tensormap(&wp.tma_k);
    const PanelRingV3 keys = panel_ring(storage);
    const QueryRingV3 query = query_ring_v3(storage);
    TilePos pos;
    QueryPosV3 q_pos;
    for_each_piece<kBlockN>(params, record, [&](const PieceInfo& piece) {
        check_piece(params, record, piece, partition_idx, kBlockN);
        if (!piece.no_split) (void)checks::split_slot(params, piece.batch_idx, piece.n_split_idx);
        if (piece.n_block_max <= piece.n_block_min) return;
        query.producer_acquire(q_pos, pp::kQueryBytes);
        for (int j = 0; j < pp::kPanels; ++j) {
            arch::tma_load_4d(&wp.tma_q, query.producer_barrier(q_pos), storage.sQ + j * pp::kPanelElems, j * 64, bidh,
                              m_block * Kernel_traits::kBlockM, piece.batch_idx);
        }
        q_pos.advance();
        const int* block_table = params.block_table_ptr + piece.batch_idx * params.block_table_batch_stride;
        for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block) {
            const int page = arch::ld_global(block_table + n_block);
            checks::check_page(page, params.num_pages);  // the tensor map would zero-fill it silently
            for (int q = 0; q < pp::kPanels; ++q) {
                const int j = q == 0 ? pp::kRope : (q - 1) ^ (pos.index * 4);  // the owner's half first
                keys.producer_acquire(pos, j, pp::kPanelBytes);
                if ((own_panels >> j) & 1u) {
                    auto* dst = storage.sK[pos.index] + j * pp::kPanelElems;
                    if (cluster_size == 1) {
                        arch::tma_load_4d(&wp.tma_k, keys.producer_barrier(pos, j), dst, j * 64, bidh, 0, page);
                    } else {
                        arch::tma_load_multicast_4d(&wp.tma_k, keys.producer_barrier(pos, j), mask, dst, j * 64,
                                                    bidh, 0, page);
                    }
                }
            }
            pos.advance();
        }
    });
    check_handover(params, record, partition_idx, kBlockN);
}

// Both consumers, once per piece whose first visited tile runs past the sequence: that tile's
// rows past the end (k_rows of 64 exist) become zero keys/values in this block's copy (their
// scores are masked; zero values keep 0 x garbage out of P·V). Waits for all its panels first.
template <typename SharedStorage>
__forceinline__ __device__ void zero_first_tile_tail(const PanelRingV3& keys, const TilePos& pos, SharedStorage& storage,
                                                     int k_rows, int consumer_tidx) {
    for (int j = 0; j < pp::kPanels; ++j) keys.consumer_wait(pos, j);
    char* tile = reinterpret_cast<char*>(storage.sK[pos.index]);
    const int per_panel = (64 - k_rows) * 8;  // 16-byte pieces of whole 128-byte rows
    // The thread's offsets formed here, once per piece: hoisted out of the piece loop they would
    // hold registers the key loop needs.
    for (int c = opaque(consumer_tidx); c < per_panel * pp::kPanels; c += pp::kConsumerThreads) {
        const int panel = c / per_panel, rest = c % per_panel;
        const int row = k_rows + rest / 8;  // the swizzle permutes pieces inside a row only
        *reinterpret_cast<uint4*>(tile + panel * pp::kPanelBytes + row * 128 + (rest % 8) * 16) = make_uint4(0, 0, 0, 0);
    }
    arch::fence_proxy_async();  // generic-proxy zeros, read by the MMAs (async proxy)
    arch::named_barrier_sync(pp::TailZeroed, pp::kConsumerThreads);
}

// The score batches of a tile of warpgroup kWg: the first (the rope panel and the first two of the
// owner's value panels, 4 kWg and 4 kWg + 1) and the rest (its other two, then the other half).
// The owner's half of P·V runs first (it is issued right after the softmax; the other's after
// its read of P), so these are the value panels whose slots the tile two before frees first,
// and the ones the next tile of this owner reads first. Each panel is a commit group of its own,
// issued after its full barrier (as the stage of a GEMM main loop: a wait between the MMAs of
// one group would have ptxas serialise them): the first batch is 3 groups, the rest 6.
constexpr int kFirstGroups = 3;
constexpr int kRestGroups = 6;

template <int kPanel, bool kZero, class ScoreMmaT>
__forceinline__ __device__ void issue_score_panel(ScoreMmaT& s_mma, const PanelRingV3& keys, const TilePos& t) {
    keys.consumer_wait(t, kPanel);
    s_mma.open_batch();
    s_mma.template panel<kPanel, kZero>(t.index);
    arch::warpgroup_commit_batch();
}

template <int kWg, class ScoreMmaT>
__forceinline__ __device__ void issue_scores_first(ScoreMmaT& s_mma, const PanelRingV3& keys, const TilePos& t) {
    issue_score_panel<pp::kRope, true>(s_mma, keys, t);
    issue_score_panel<4 * kWg, false>(s_mma, keys, t);
    issue_score_panel<4 * kWg + 1, false>(s_mma, keys, t);
}

template <int kWg, class ScoreMmaT>
__forceinline__ __device__ void issue_scores_rest(ScoreMmaT& s_mma, const PanelRingV3& keys, const TilePos& t) {
    constexpr int kOther = 4 * (1 - kWg);
    issue_score_panel<4 * kWg + 2, false>(s_mma, keys, t);
    issue_score_panel<4 * kWg + 3, false>(s_mma, keys, t);
    issue_score_panel<kOther, false>(s_mma, keys, t);
    issue_score_panel<kOther + 1, false>(s_mma, keys, t);
    issue_score_panel<kOther + 2, false>(s_mma, keys, t);
    issue_score_panel<kOther + 3, false>(s_mma, keys, t);
}

// Waits for warpgroup kWg's value panels of tile t (panels 4 kWg ... 4 kWg + 3).
template <int kWg>
__forceinline__ __device__ void wait_values(const PanelRingV3& keys, const TilePos& t) {
    CUTE_UNROLL
    for (int j = 4 * kWg; j < 4 * kWg + 4; ++j) keys.consumer_wait(t, j);
}

template <int kWg>
__forceinline__ __device__ void release_values(const PanelRingV3& keys, const TilePos& t, int lane,
                                               uint32_t cluster_size) {
    CUTE_UNROLL
    for (int j = 4 * kWg; j < 4 * kWg + 4; ++j) keys.consumer_release_cluster(t, j, lane, cluster_size);
}

// Consumer warpgroup kWg: the scores and softmax of its tiles (those in stage kWg of the ring),
// value columns
// 256 kWg ... 256 kWg + 255 of every tile.
template <typename Kernel_traits, bool Is_causal, int kWg, typename SharedStorage>
__forceinline__ __device__ void run_consumer_v3(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                                const ScheduleRecord& record, int m_block, int bidh, int tidx) {
    using namespace cute;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    constexpr uint32_t kIssuedMine = kWg == 0 ? pp::Issued0 : pp::Issued1;
    constexpr uint32_t kIssuedOther = kWg == 0 ? pp::Issued1 : pp::Issued0;
    const int lane = tidx % 32;
    const uint32_t cluster_size = arch::cluster_nctarank();

    auto s_mma = make_score_mma<Kernel_traits>(storage.sQ, storage.sK[0], tidx);
    auto o_mma = make_output_mma<Kernel_traits, kWg>(storage.sK[0], tidx);
    Tensor tSrS_rc = s_mma.rowcol();       // (2, 16)
    Tensor tOrP_pairs = o_mma.p_pairs();  // 8 column groups
    const auto mine = tile_handoff<Kernel_traits, kWg>(storage);
    const auto theirs = tile_handoff<Kernel_traits, 1 - kWg>(storage);
    const PanelRingV3 keys = panel_ring(storage);
    const QueryRingV3 query = query_ring_v3(storage);
    const float scale_log2 = params.softmax_scale_log2;

    TilePos pos;
    QueryPosV3 q_pos;
    // The pieces of for_each_piece, walked inline: as a lambda this body is too large for ptxas to
    // inline, and the call would put the output accumulator on the stack.
    for (int batch_idx = record.begin_idx; batch_idx <= record.end_idx; ++batch_idx) {
        const PieceInfo piece = make_piece(params, record, batch_idx, kBlockN);
        const int n_tiles = piece.n_block_max - piece.n_block_min;
        clear(o_mma.tOrO);
        float row_max[2] = {0.0f, 0.0f}, row_sum[2] = {0.0f, 0.0f};
        if (n_tiles > 0) {
            const int n_masking_steps =
                Is_causal ? causal_masking_steps(params, m_block, piece.seqlen_k, kBlockM, kBlockN) : 1;
            // (the first row formed per piece: hoisted, its sum with the thread's rows would be
            // one register more across the key loop)
            const RowKeyEnds key_ends =
                s_mma.template key_ends<Is_causal>(params, piece.seqlen_k, opaque(m_block * kBlockM));
            const int k_rows = piece.seqlen_k - (piece.n_block_max - 1) * kBlockN;
            // Tile i is in stage (first + i) % 2 and owned by that warpgroup; its last one, < 0: none.
            const int first = pos.index;
            const int last_own = ((first + n_tiles - 1) & 1) == kWg ? n_tiles - 1 : n_tiles - 2;
            query.consumer_wait(q_pos);
            if (last_own < 0) {  // no score MMAs of this warpgroup read it; converged as above
                __syncwarp();
                query.consumer_release_local(q_pos, lane);
            }
            if (k_rows < kBlockN) zero_first_tile_tail(keys, pos, storage, k_rows, tidx + 128 * kWg);
            for (int i = 0; i < n_tiles; ++i) {
                const int masking_step = n_masking_steps - i;
                if (pos.index == kWg) {
                    // Own tile: the rest of S(i) (its first batch is in flight unless i == 0).
                    if (i == 0) issue_scores_first<kWg>(s_mma, keys, pos);
                    issue_scores_rest<kWg>(s_mma, keys, pos);
                    if (i + 1 < n_tiles) arch::named_barrier_arrive(kIssuedMine, pp::kConsumerThreads);
                    if (i > 0) {  // groups: [S(i) first] [P(i-1)·V(i-1)] [S(i) rest]
                        arch::warpgroup_wait<kRestGroups>();
                        o_mma.settle();
                        release_values<kWg>(keys, tile_before(pos), lane, cluster_size);
                    }
                    arch::warpgroup_wait<0>();
                    if (i == last_own) query.consumer_release_local(q_pos, lane);  // its last score MMA completed
                    const int n_block = piece.n_block_max - 1 - i;
                    s_mma.template finish<Is_causal>(key_ends, n_block * kBlockN, masking_step);
                    float scale_o[2];
                    online_softmax<Is_causal, Exp2Ftz>(tSrS_rc, row_max, row_sum, scale_o, i == 0, masking_step,
                                                       scale_log2);
                    o_mma.set_p(s_mma.tSrS);
                    mine.publish(tidx, tOrP_pairs, row_max[0], row_max[1]);
                    o_mma.rescale(scale_o[0], scale_o[1]);
                    o_mma.issue(pos.index);  // its panels: waited for by the score MMAs
                    // Done with the panels only the scores read: the rope and the other's half.
                    keys.consumer_release_cluster(pos, pp::kRope, lane, cluster_size);
                    release_values<1 - kWg>(keys, pos, lane, cluster_size);
                } else {
                    // The other's tile. First our half of tile i - 1 is released: the first batch
                    // of S(i + 1) reads two of our value panels from the slots of tile i - 1.
                    // group: [P(i-1)·V(i-1)]. Waited for on every path, i == 0 included, where
                    // nothing is pending: ptxas cannot tell that a first tile follows no other and
                    // would serialise every MMA for the rescale below.
                    arch::warpgroup_wait<0>();
                    o_mma.settle();
                    if (i > 0) release_values<kWg>(keys, tile_before(pos), lane, cluster_size);
                    // Then the first batch of S(i + 1) (ours), behind the rest of S(i).
                    if (i + 1 < n_tiles) {
                        arch::named_barrier_sync(kIssuedOther, pp::kConsumerThreads);
                        issue_scores_first<kWg>(s_mma, keys, tile_after(pos));
                    }
                    // Its value panels (landed before the owner's scores end), then P and the maxima.
                    wait_values<kWg>(keys, pos);
                    theirs.wait_ready();
                    const float2 m = theirs.read(tidx, tOrP_pairs);
                    const float m_new[2] = {m.x, m.y};
                    float scale_o[2];
                    CUTE_UNROLL
                    for (int mi = 0; mi < 2; ++mi) {
                        scale_o[mi] = i == 0 ? 0.0f
                                             : rescale_factor<Is_causal, Exp2Ftz>(row_max[mi], m_new[mi],
                                                                                  masking_step, scale_log2);
                        row_sum[mi] *= scale_o[mi];
                        row_max[mi] = m_new[mi];
                    }
                    o_mma.rescale(scale_o[0], scale_o[1]);
                    o_mma.issue(pos.index);
                    // The panels this warpgroup does not read, waited for (landed: the owner's
                    // scores read them) and released, behind its P·V. The warp converges first: a
                    // lane that released while another had yet to see the phase could let the
                    // producer refill the slot under it, and that lane would then wait for the
                    // phase after.
                    keys.consumer_wait(pos, pp::kRope);
                    wait_values<1 - kWg>(keys, pos);
                    __syncwarp();
                    keys.consumer_release_cluster(pos, pp::kRope, lane, cluster_size);
                    release_values<1 - kWg>(keys, pos, lane, cluster_size);
                }
                pos.advance();
            }
            arch::warpgroup_wait<0>();
            o_mma.settle();
            release_values<kWg>(keys, tile_before(pos), lane, cluster_size);
            q_pos.advance();
        }

        // The piece's row sums: warpgroup 0's part, then warpgroup 1 adds its own and writes the
        // totals back (the same sum in both).
        float2* sums = reinterpret_cast<float2*>(storage.sRowSum);
        float total[2];
        if constexpr (kWg == 0) {
            sums[tidx] = make_float2(row_sum[0], row_sum[1]);
            arch::named_barrier_sync(pp::RowSumReady, pp::kConsumerThreads);
            arch::named_barrier_sync(pp::RowSumRead, pp::kConsumerThreads);
            const float2 t = sums[tidx];
            total[0] = t.x;
            total[1] = t.y;
        } else {
            arch::named_barrier_sync(pp::RowSumReady, pp::kConsumerThreads);
            const float2 t = sums[tidx];
            total[0] = row_sum[0] + t.x;
            total[1] = row_sum[1] + t.y;
            sums[tidx] = make_float2(total[0], total[1]);
            arch::named_barrier_sync(pp::RowSumRead, pp::kConsumerThreads);
        }
        epilogue_from_registers<Kernel_traits, kWg>(params, piece, o_mma.tOrO, row_max, total, m_block, bidh, tidx);
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Block (query tile, head, SM part) of a cluster of the query tiles of one (head, SM part).
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(pp::kThreads, 1)
velko_fwd_splitkv_mla_v3_kernel(const __grid_constant__ Velko_fwd_mla_ws_params wp) {
    const Velko_fwd_mla_params& params = wp.p;
    const int m_block = blockIdx.x;
    const int bidh = blockIdx.y;
    const int partition_idx = blockIdx.z;

    // The same record for every block of the cluster: all of it leaves here, or none.
    ScheduleRecord record;
    if (!detail::read_schedule_record(params, partition_idx, record)) return;

    SharedStorage& storage = *reinterpret_cast<SharedStorage*>(shared_memory);
    const int tidx = threadIdx.x;
    const int warpgroup_idx = __shfl_sync(0xffffffff, tidx / 128, 0);
    const int wg_tidx = tidx % 128;
    const uint32_t cluster_size = arch::cluster_nctarank();

    if (tidx == 0) {
        detail::panel_ring(storage).init(8 * cluster_size);  // both consumers' warps per block of the cluster
        detail::query_ring_v3(storage).init(8);               // both consumers' warps
        arch::fence_mbarrier_init();
    }
    arch::cluster_sync();  // every barrier of the cluster is initialised before any peer uses it

    const int thread = detail::opaque(wg_tidx);
    if (warpgroup_idx == 2) {
        arch::setmaxnreg_dec<pp::kProducerRegs>();
        if (wg_tidx / 32 == 0 && arch::elect_one_sync()) {
            detail::run_producer_v3<Kernel_traits>(wp, storage, record, m_block, bidh, partition_idx);
        }
        __syncwarp();  // the elected lane rejoins its warp before the aligned cluster barrier
    } else {
        arch::setmaxnreg_inc<pp::kConsumerRegs>();
        if (warpgroup_idx == 0) {
            detail::run_consumer_v3<Kernel_traits, Is_causal, 0>(params, storage, record, m_block, bidh, thread);
        } else {
            detail::run_consumer_v3<Kernel_traits, Is_causal, 1>(params, storage, record, m_block, bidh, thread);
        }
    }
    // No block leaves while a peer may still multicast into it or arrive on its barriers.
    arch::cluster_sync();
}

}  // namespace velko

// ---------------------------------------------------------------------------------------------
// Launcher: the tensor maps, the cluster shape, the attention launch, then the shared combine.
template <typename T, bool Is_causal>
void run_mla_v3(Velko_fwd_mla_params& params, cudaStream_t stream) {
    using Kernel_traits = velko::detail::MlaTraits<T>;
    using Element = typename Kernel_traits::Element;
    using SharedStorage = velko::SharedStorageMLAv3<Kernel_traits>;
    velko::check_built_geometry<Kernel_traits>(params);
    const int num_m_block = velko::num_m_blocks<Kernel_traits>(params);
    const int cluster = num_m_block <= velko::pp::kMaxCluster ? num_m_block : 1;
    const Velko_fwd_mla_ws_params wp = velko::make_ws_params<Element>(params);
    const dim3 grid(num_m_block, params.num_heads, params.num_sm_parts);
    velko::launch_attention<&velko::velko_fwd_splitkv_mla_v3_kernel<Kernel_traits, Is_causal, SharedStorage>, T, true>(
        params, grid, dim3(velko::pp::kThreads, 1, 1), dim3(cluster, 1, 1), velko::kSmemBytesV3<Kernel_traits>, stream,
        wp);
}
