#pragma once
// v2: split-KV MLA decode attention on SM 9.0a, warp-specialised: a producer warp loads, two
// consumer warpgroups compute, the query tiles of one SM part share every key tile in a cluster.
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
// combine kernel is mla_combine.h's, or with the fused merge the tile's last piece merges its
// partials after its epilogue (mla_merge.h).
// The roles below read as three functions: run_producer (the stage ring's producer side),
// run_consumer0 and run_consumer1 (its consumer side, and the two ends of the P hand-off);
// barriers: full/empty of each stage and of the query tile (TmaStageRing), ProbsReady /
// ProbsFree (ProbsHandoff), TailZeroed, RowSumReady / RowSumRead (the end of a piece).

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
#include "velko_mla/mla_merge.h"
#include "velko_mla/mla_piece.h"
#include "velko_mla/mla_pipeline.h"
#include "velko_mla/mla_tile_steps.h"
#include "velko_mla/mla_traits.h"
#include "velko_mla/velko_fwd_mla.h"
#include "velko_mla/velko_mla_params.h"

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

// Named barriers of the consumers (0 is __syncthreads, unused here).
enum Barrier : uint32_t {
    ProbsReady = 1,   // warpgroup 0 wrote sP/sScaleO of tile i; warpgroup 1 waits
    ProbsFree = 2,    // warpgroup 1 read them; warpgroup 0 waits before writing tile i + 1's
    TailZeroed = 3,   // both consumers zeroed the rows past the sequence of the first tile
    RowSumReady = 4,  // warpgroup 0 wrote sRowSum of the piece
    RowSumRead = 5,   // warpgroup 1 read it
    MergeCount = 6,   // the fused merge of a split piece (mla_merge.h)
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
using KeyRing = pipeline::TmaStageRing<ws::kStages>;
using KeyPos = pipeline::PipelineState<ws::kStages>;
using QueryRing = pipeline::TmaStageRing<1>;  // the query tile: one stage, released by warpgroup 0
using QueryPos = pipeline::PipelineState<1>;

template <typename SharedStorage>
__forceinline__ __device__ KeyRing key_ring(SharedStorage& storage) { return {storage.full, storage.empty}; }
template <typename SharedStorage>
__forceinline__ __device__ QueryRing query_ring(SharedStorage& storage) { return {&storage.q_full, &storage.q_empty}; }

// P(i) and the rescale factors, consumer 0 to consumer 1; ProbsFree lets consumer 0 write tile
// i + 1's only after consumer 1 has read tile i's.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ auto probs_handoff(SharedStorage& storage) {
    auto sP = cute::make_tensor(cute::make_smem_ptr(storage.sP), typename Kernel_traits::SmemLayoutP{});  // (128, 8)
    return pipeline::make_probs_handoff<ws::ProbsReady, ws::ProbsFree, ws::kConsumerThreads>(sP, storage.sScaleO);
}

// The producer thread: per piece the query tile, then the piece's key tiles, last to first.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ void run_producer(const Velko_fwd_mla_ws_params& wp, SharedStorage& storage,
                                             const ScheduleRecord& record, int m_block, int bidh,
                                             int partition_idx) {
    const Velko_fwd_mla_params& params = wp.p;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    constexpr int kBoxElems = 64 * ws::kBoxCols;
    const uint32_t cluster_size = arch::cluster_nctarank();
    const uint32_t rank = arch::cluster_ctarank();
    const uint16_t mask = uint16_t((1u << cluster_size) - 1u);
    arch::prefetch_tensormap(&wp.tma_q);
    arch::prefetch_tensormap(&wp.tma_k);
    const KeyRing keys = key_ring(storage);
    const QueryRing query = query_ring(storage);
    KeyPos pos;
    QueryPos q_pos;
    for_each_piece<kBlockN>(params, record, [&](const PieceInfo& piece) {
        // The schedule's checks, once per block: every thread walks the same pieces.
        check_piece(params, record, piece, partition_idx, kBlockN);
        // The consumers' accumulator slot of a split piece (checked here: the check in the
        // consumers' epilogue would cost ptxas the registers of their MMA pipeline).
        if (!piece.no_split) (void)checks::split_slot(params, piece.batch_idx, piece.n_split_idx);
        if (piece.n_block_max <= piece.n_block_min) return;
        query.producer_acquire(q_pos, ws::kTileBytes);
        for (int j = 0; j < ws::kBoxes; ++j) {
            arch::tma_load_4d(&wp.tma_q, query.producer_barrier(q_pos), storage.sQ + j * kBoxElems,
                              j * ws::kBoxCols, bidh, m_block * Kernel_traits::kBlockM, piece.batch_idx);
        }
        q_pos.advance();
        const int* block_table = params.block_table_ptr + piece.batch_idx * params.block_table_batch_stride;
        for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block) {
            const int page = arch::ld_global(block_table + n_block);
            checks::check_page(page, params.num_pages);  // the tensor map would zero-fill it silently
            keys.producer_acquire(pos, ws::kTileBytes);
            for (int j = int(rank); j < ws::kBoxes; j += int(cluster_size)) {
                auto* dst = storage.sK[pos.index] + j * kBoxElems;
                if (cluster_size == 1) {
                    arch::tma_load_4d(&wp.tma_k, keys.producer_barrier(pos), dst, j * ws::kBoxCols, bidh, 0, page);
                } else {
                    arch::tma_load_multicast_4d(&wp.tma_k, keys.producer_barrier(pos), mask, dst,
                                                j * ws::kBoxCols, bidh, 0, page);
                }
            }
            pos.advance();
        }
    });
    // After the loop, not in it: inside, the producer's 24 registers would spill.
    check_handover(params, record, partition_idx, kBlockN);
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

// Both consumers, per key tile: wait for the stage; on a piece's first tile zero its rows past
// the sequence (k_rows of them exist) in this block's copy.
template <int kBlockN, typename SharedStorage>
__forceinline__ __device__ void consumer_wait_tile(const KeyRing& keys, const KeyPos& pos, SharedStorage& storage,
                                                   int i, int k_rows, int consumer_tidx) {
    keys.consumer_wait(pos);
    if (i == 0 && k_rows < kBlockN) {
        zero_tail_rows(reinterpret_cast<char*>(storage.sK[pos.index]), k_rows, consumer_tidx);
    }
}

// Both consumers, after a split piece's epilogue when the merge is fused: count the piece on its
// tile and merge the tile in the block of its last piece. The flag lives in sRowSum, which
// consumer 1 has read (RowSumRead) and consumer 0 writes again only at the next piece's end.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ void merge_after_piece(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                                  const PieceInfo& piece, int m_block, int bidh, int consumer_tidx) {
    merge_if_last<typename Kernel_traits::Element, ws::kConsumerThreads, ws::MergeCount>(
        params, piece.batch_idx, bidh, m_block, consumer_tidx, reinterpret_cast<int*>(storage.sRowSum));
}

// Consumer 0 (warpgroup 0): scores, mask, online softmax and value columns 0-255, over the pieces
// of the block's record.
template <typename Kernel_traits, bool Is_causal, bool kFusedMerge, typename SharedStorage>
__forceinline__ __device__ void run_consumer0(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                              const ScheduleRecord& record, int m_block, int bidh, int tidx) {
    using namespace cute;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    const int lane = tidx % 32;
    const uint32_t cluster_size = arch::cluster_nctarank();

    auto s_mma = make_score_mma<Kernel_traits>(storage.sQ, storage.sK[0], tidx);
    auto o_mma = make_output_mma<Kernel_traits, 0>(storage.sK[0], tidx);
    Tensor tSrS_rc = s_mma.rowcol();       // (2, 16)
    Tensor tOrP_pairs = o_mma.p_pairs();  // 8 column groups
    const auto probs = probs_handoff<Kernel_traits>(storage);
    const KeyRing keys = key_ring(storage);
    const QueryRing query = query_ring(storage);
    const float scale_log2 = params.softmax_scale_log2;

    KeyPos pos;
    QueryPos q_pos;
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
                consumer_wait_tile<kBlockN>(keys, pos, storage, i, k_rows, tidx);
                s_mma.template compute<Is_causal>(pos.index, key_ends, n_block * kBlockN, masking_step);
                if (i + 1 == n_tiles) query.consumer_release_local(q_pos, lane);  // the piece's last score MMA completed
                float scale_o[2];
                online_softmax<Is_causal, Exp2Ftz>(tSrS_rc, row_max, row_sum, scale_o, i == 0, masking_step,
                                                   scale_log2);

                o_mma.set_p(s_mma.tSrS);
                if (i > 0) probs.wait_free();
                probs.publish(tidx, tOrP_pairs, scale_o[0], scale_o[1]);

                o_mma.rescale(scale_o[0], scale_o[1]);
                o_mma.accumulate(pos.index);
                keys.consumer_release_cluster(pos, lane, cluster_size);
                pos.advance();
            }
            q_pos.advance();
        }

        reinterpret_cast<float2*>(storage.sRowSum)[tidx] = make_float2(row_sum[0], row_sum[1]);
        arch::named_barrier_sync(ws::RowSumReady, ws::kConsumerThreads);
        arch::named_barrier_sync(ws::RowSumRead, ws::kConsumerThreads);
        epilogue_from_registers<Kernel_traits, 0>(params, piece, o_mma.tOrO, row_max, row_sum, m_block, bidh, tidx);
        if constexpr (kFusedMerge) {
            if (!piece.no_split) merge_after_piece<Kernel_traits>(params, storage, piece, m_block, bidh, tidx);
        }
    });
}

// Consumer 1 (warpgroup 1): value columns 256-511 with the probabilities consumer 0 publishes.
template <typename Kernel_traits, bool kFusedMerge, typename SharedStorage>
__forceinline__ __device__ void run_consumer1(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                              const ScheduleRecord& record, int m_block, int bidh, int tidx) {
    using namespace cute;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    const int lane = tidx % 32;
    const uint32_t cluster_size = arch::cluster_nctarank();

    auto o_mma = make_output_mma<Kernel_traits, 1>(storage.sK[0], tidx);
    Tensor tOrP_pairs = o_mma.p_pairs();
    const auto probs = probs_handoff<Kernel_traits>(storage);
    const KeyRing keys = key_ring(storage);

    KeyPos pos;
    for_each_piece<kBlockN>(params, record, [&](const PieceInfo& piece) {
        const int n_tiles = piece.n_block_max - piece.n_block_min;
        clear(o_mma.tOrO);
        if (n_tiles > 0) {
            const int k_rows = piece.seqlen_k - (piece.n_block_max - 1) * kBlockN;
            for (int i = 0; i < n_tiles; ++i) {
                consumer_wait_tile<kBlockN>(keys, pos, storage, i, k_rows, tidx + 128);
                probs.wait_ready();
                const float2 scale_o = probs.read(tidx, tOrP_pairs);
                if (i + 1 < n_tiles) probs.release();
                o_mma.rescale(scale_o.x, scale_o.y);
                o_mma.accumulate(pos.index);
                keys.consumer_release_cluster(pos, lane, cluster_size);
                pos.advance();
            }
        }

        arch::named_barrier_sync(ws::RowSumReady, ws::kConsumerThreads);
        const float2 sums = reinterpret_cast<const float2*>(storage.sRowSum)[tidx];
        arch::named_barrier_sync(ws::RowSumRead, ws::kConsumerThreads);
        const float row_max[2] = {0.0f, 0.0f};  // the LSE is consumer 0's
        const float row_sum[2] = {sums.x, sums.y};
        epilogue_from_registers<Kernel_traits, 1>(params, piece, o_mma.tOrO, row_max, row_sum, m_block, bidh, tidx);
        if constexpr (kFusedMerge) {
            if (!piece.no_split) merge_after_piece<Kernel_traits>(params, storage, piece, m_block, bidh, tidx + 128);
        }
    });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Block (query tile, head, SM part) of a cluster of the query tiles of one (head, SM part).
// kFusedMerge: the tile's last piece merges a split sequence (mla_merge.h), no combine launch; an
// instantiation of its own, so that the two-launch kernel's code is what it was.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage, bool kFusedMerge = false>
__global__ void __launch_bounds__(ws::kThreads, 1)
velko_fwd_splitkv_mla_ws_kernel(const __grid_constant__ Velko_fwd_mla_ws_params wp) {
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
        detail::key_ring(storage).init(8 * cluster_size);  // 8 consumer warps per block of the cluster
        detail::query_ring(storage).init(4);               // warpgroup 0's warps
        arch::fence_mbarrier_init();
    }
    arch::cluster_sync();  // every barrier of the cluster is initialised before any peer uses it

    const int thread = detail::opaque(wg_tidx);
    if (warpgroup_idx == 2) {
        arch::setmaxnreg_dec<ws::kProducerRegs>();
        if (wg_tidx / 32 == 0 && arch::elect_one_sync()) {
            detail::run_producer<Kernel_traits>(wp, storage, record, m_block, bidh, partition_idx);
        }
        __syncwarp();  // the elected lane rejoins its warp before the aligned cluster barrier
    } else {
        arch::setmaxnreg_inc<ws::kConsumerRegs>();
        if (warpgroup_idx == 0) {
            detail::run_consumer0<Kernel_traits, Is_causal, kFusedMerge>(params, storage, record, m_block, bidh, thread);
        } else {
            detail::run_consumer1<Kernel_traits, kFusedMerge>(params, storage, record, m_block, bidh, thread);
        }
    }
    // No block leaves while a peer may still multicast into it or arrive on its barriers.
    arch::cluster_sync();
}

}  // namespace velko

// ---------------------------------------------------------------------------------------------
// Launcher: the tensor maps, the cluster shape, the attention launch, then the shared combine.
template <typename T, bool Is_causal>
void run_mla_v2(Velko_fwd_mla_params& params, cudaStream_t stream) {
    using Kernel_traits = velko::detail::MlaTraits<T>;
    using Element = typename Kernel_traits::Element;
    using SharedStorage = velko::SharedStorageMLAWs<Kernel_traits>;
    velko::check_built_geometry<Kernel_traits>(params);
    const int num_m_block = velko::num_m_blocks<Kernel_traits>(params);
    const int cluster = num_m_block <= velko::ws::kMaxCluster ? num_m_block : 1;

    const Velko_fwd_mla_ws_params wp = velko::make_ws_params<Element>(params);

    const dim3 grid(num_m_block, params.num_heads, params.num_sm_parts);
    if (params.merge_counters_ptr != nullptr) {
        velko::launch_attention<&velko::velko_fwd_splitkv_mla_ws_kernel<Kernel_traits, Is_causal, SharedStorage, true>, T,
                                true>(params, grid, dim3(velko::ws::kThreads, 1, 1), dim3(cluster, 1, 1),
                                      velko::kSmemBytesWs<Kernel_traits>, stream, wp);
    } else {
        velko::launch_attention<&velko::velko_fwd_splitkv_mla_ws_kernel<Kernel_traits, Is_causal, SharedStorage>, T, true>(
            params, grid, dim3(velko::ws::kThreads, 1, 1), dim3(cluster, 1, 1), velko::kSmemBytesWs<Kernel_traits>, stream,
            wp);
    }
}
