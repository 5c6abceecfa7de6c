#pragma once
// sparse: MLA decode attention in which every query position attends to its own k cached tokens,
// named by token slot (page * 64 + row, or -1 for none), over an fp8_656 cache, bf16 math.
//
// Grid (head tiles, positions, batch): a block is one 64-head query tile of one position; the
// head tiles of a position form one cluster (up to 8 tiles, 512 heads) and share its gathered
// rows. Positions have their own index sets, so nothing is shared between them. Work per block is
// fixed (k / 64 key tiles): no schedule, no splits, no combine; the block writes its rows of out
// and lse itself.
//
// Block = 3 warpgroups (384 threads), one block per SM. Warpgroup 2 is the producer (40
// registers: a whole warp gathers, each lane with its entries, the row mask and the ring
// position, which spill in 24); its first warp gathers. Lane 0 issues the query tile (9 TMA boxes of 64 heads x 64
// columns, 128-byte swizzle). Per key tile of 64 index entries each lane reads two entries (lane,
// lane + 32; one coalesced 128-byte load each), checks them (a slot outside the cache stops the
// launch: MLA_DEVICE_REQUIRE), and the warp ORs the rows that hold a token into a 64-bit mask and
// adds their count by shuffles. Every lane waits for the raw stage to be free, lane 0 stores the
// mask beside the stage and arms its full barrier with count x 656 bytes, and each lane then
// issues the rows it owns: row j belongs to the cluster rank j % cluster size, which loads it with
// one TMA load of a one-row box (656 bytes, through a tensor map over the cache's bytes as
// [pages][64][heads_k][41][16]), multicast to every block of the cluster. So the cluster reads
// each gathered row from memory once, spread over its ranks' TMA units. A tiled load of a one-row
// box is the bulk copy of one row with the address formed by the TMA unit from (page, row); it
// completes on the stage's mbarrier like the tile loads, and multicasts. Rows land at a stride of
// 768 bytes (the load's destination must be 128-byte aligned).
// Warpgroups 0 and 1 (232 registers) consume. Per key tile: wait for the raw stage and (past the
// first tile) at KeyFree for both warpgroups to have finished P·V of the tile before (the 16-bit
// tile has one buffer), read the stage's mask, dequantise 18 16-byte pieces each into the 16-bit
// tile (mla_fp8_rows.h; rows without a token become zeros, so 0 x stale bytes stays out of P·V),
// release the raw stage to every producer of the cluster, fence the generic writes for the async
// proxy and meet at KeyReady. Then warpgroup 0 runs S = Q·Kᵀ (36 m64n64k16 SS, the shared tile
// steps of mla_tile_steps.h), masks the columns without a token to -inf, runs the online softmax
// (its empty-row form: a row that has seen no token keeps a zero factor), hands P and the factors
// to warpgroup 1 (ProbsReady / ProbsFree), and both run their half of P·V (4 m64n256k16 RS
// each). The end is the dense operator's: normalised rows in the element type, natural-log LSE,
// +inf and a zero row where no entry names a token.
// Overlap: the gather of tile i + 1 runs under the score and value MMAs of tile i (the stage is
// released once it is dequantised); the dequantisation is on the chain, as is the softmax.
// Barriers: raw full (1 arrival + the tile's bytes) / empty (every consumer warp of the cluster),
// q_full (single use), KeyFree, KeyReady, ProbsReady / ProbsFree, RowSumReady / RowSumRead.
// Shared memory: query tile 73728 + 16-bit key tile 73728 + one raw stage 64 x 768 = 49152 +
// hand-off 10240 + mask and barriers = 206880 bytes of the 232448; a second raw stage does not fit
// beside the 16-bit tile. Registers: 2 x 128 x 232 + 128 x 40 = 64512, the block's 384 x 168;
// the consumers hold what the dense kernels' do (O half 128 + S 32 + P 16 + softmax state) and
// dequantise (a loop, not unrolled) where S and P are dead; 0 spills.
// The fast form would drop the 16-bit tile (the 73728 bytes written and read back per tile, on the
// shared-memory port the SS score MMAs already fill): keys as the register A operand of the swapped
// product Sᵀ = K·Qᵀ, e4m3 bytes expanded by byte permutes, the softmax reduced across the warps
// of a warpgroup through shared memory, Oᵀ = Vᵀ·Pᵀ with Pᵀ stored for the B operand; the freed
// space holds 3 more raw stages, so the gather runs several tiles ahead. This kernel is the simple
// correct form.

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
#include "velko_mla/mla_fp8_rows.h"
#include "velko_mla/mla_piece.h"
#include "velko_mla/mla_pipeline.h"
#include "velko_mla/mla_tile_steps.h"
#include "velko_mla/mla_traits.h"
#include "velko_mla/velko_mla_params.h"
#include "velko_mla/velko_sparse_mla.h"

// The record of one sparse launch: the common record in the epilogue's terms (a block's rows are
// heads: p.seqlen_q = heads, p.num_heads = positions, p.o_row_stride = out's head stride,
// p.o_head_stride = out's position stride, lse dense [batch][positions][heads]), the index set,
// and the two tensor maps (in parameter space, where TMA may read them).
struct Velko_sparse_mla_kernel_params {
    Velko_fwd_mla_params p;
    Velko_sparse_args a;
    CUtensorMap tma_q;  // q [batch][positions][heads][576], box 64 columns x 64 heads x 1 x 1
    CUtensorMap tma_k;  // kcache bytes [pages][64][41][16], box of one row
};

namespace velko {

namespace sparse {
constexpr int kConsumerThreads = 256;  // warpgroups 0 and 1
constexpr int kThreads = 384;          // + the producer warpgroup
constexpr int kConsumerRegs = 232;
constexpr int kProducerRegs = 40;
constexpr int kMaxCluster = 8;          // head tiles of one position
constexpr int kQBoxCols = 64;
constexpr int kQBoxes = 576 / kQBoxCols;
constexpr uint32_t kQTileBytes = 64 * 576 * 2;
constexpr int kRowBytes = fp8_rows::kRow656Bytes;
constexpr int kRowStride = 768;         // a one-row load lands 128-byte aligned
constexpr int kStages = 1;              // 2 do not fit beside the 16-bit tile
static_assert(kConsumerThreads == 4 * 64 && kConsumerThreads == 2 * 64 * 2,
              "a consumer thread dequantises 16 latent and 2 rope pieces of the tile");
static_assert(kRowStride % 128 == 0 && kRowStride >= kRowBytes, "rows land whole and 128-byte aligned");

enum Barrier : uint32_t {
    ProbsReady = 1,   // warpgroup 0 wrote sP/sScaleO of tile i; warpgroup 1 waits
    ProbsFree = 2,    // warpgroup 1 read them; warpgroup 0 waits before writing tile i + 1's
    RowSumReady = 4,  // warpgroup 0 wrote sRowSum
    RowSumRead = 5,   // warpgroup 1 read it
    KeyFree = 6,      // both warpgroups finished P·V of tile i - 1: the 16-bit tile may be rewritten
    KeyReady = 7,     // both warpgroups dequantised their pieces of it and fenced them
};
}  // namespace sparse

template <typename Kernel_traits>
struct SharedStorageMLASparse {
    using Element = typename Kernel_traits::Element;
    alignas(1024) Element sQ[Kernel_traits::kBlockM * Kernel_traits::kHeadDim];  // (64, 576)
    alignas(1024) Element sK[Kernel_traits::kBlockN * Kernel_traits::kHeadDim];  // (64, 576), the MMAs' keys
    alignas(1024) uint8_t sRaw[sparse::kStages][64 * sparse::kRowStride];       // gathered rows
    alignas(16) uint2 sP[8 * 128];
    alignas(16) float sScaleO[2 * 128];
    alignas(16) float sRowSum[2 * 128];
    alignas(8) uint64_t valid[sparse::kStages];  // bit j: row j of the stage holds a token
    uint64_t full[sparse::kStages];
    uint64_t empty[sparse::kStages];
    uint64_t q_full;
};

template <typename Kernel_traits, typename Storage = SharedStorageMLASparse<Kernel_traits>>
constexpr size_t kSmemBytesSparse = offsetof(Storage, q_full) + sizeof(uint64_t);

namespace detail {
static_assert(kSmemBytesSparse<Traits_bf16> == 206880, "query tile, key tile, 1 raw stage, hand-off, mask, barriers");

template <typename SharedStorage>
__forceinline__ __device__ pipeline::TmaStageRing<sparse::kStages> sparse_key_ring(SharedStorage& s) {
    return {s.full, s.empty};
}

// Warp 0 of the producer warpgroup: the query tile, then every key tile's gather.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ void sparse_run_producer(const Velko_sparse_mla_kernel_params& sp, SharedStorage& storage,
                                                    int m_block, int position, int batch, int lane) {
    const uint32_t cluster_size = arch::cluster_nctarank();
    const uint32_t rank = arch::cluster_ctarank();
    const uint16_t mask = uint16_t((1u << cluster_size) - 1u);
    if (lane == 0) {
        arch::prefetch_tensormap(&sp.tma_q);
        arch::prefetch_tensormap(&sp.tma_k);
        arch::mbarrier_arrive_expect_tx(&storage.q_full, sparse::kQTileBytes);
        for (int j = 0; j < sparse::kQBoxes; ++j) {
            arch::tma_load_4d(&sp.tma_q, &storage.q_full, storage.sQ + j * 64 * sparse::kQBoxCols,
                              j * sparse::kQBoxCols, m_block * Kernel_traits::kBlockM, position, batch);
        }
    }
    const auto keys = sparse_key_ring(storage);
    const int* entries = sp.a.indices + batch * sp.a.indices_batch_stride + position * sp.a.indices_row_stride;
    const int n_tiles = sp.a.topk / Kernel_traits::kBlockN;
    pipeline::PipelineState<sparse::kStages> pos;
    for (int t = 0; t < n_tiles; ++t) {
        int slot[2];
        uint64_t rows = 0;
        int count = 0;
        CUTE_UNROLL
        for (int h = 0; h < 2; ++h) {
            slot[h] = arch::ld_global(entries + t * 64 + h * 32 + lane);
            // -1 names no token; anything else must be a slot of the cache (the tensor map would
            // zero-fill a row past it silently).
            MLA_DEVICE_REQUIRE(slot[h] == -1 || static_cast<uint32_t>(slot[h]) < static_cast<uint32_t>(sp.a.num_slots));
            if (slot[h] >= 0) {
                rows |= uint64_t(1) << (h * 32 + lane);
                ++count;
            }
        }
        CUTE_UNROLL
        for (int o = 16; o > 0; o /= 2) {
            rows |= __shfl_xor_sync(0xffffffff, rows, o);
            count += __shfl_xor_sync(0xffffffff, count, o);
        }
        arch::mbarrier_wait_parity(&storage.empty[pos.index], pos.phase ^ 1u);  // every lane writes the stage
        if (lane == 0) {
            storage.valid[pos.index] = rows;  // published by the arrival below
            arch::mbarrier_arrive_expect_tx(keys.producer_barrier(pos), uint32_t(count) * sparse::kRowBytes);
        }
        __syncwarp();  // the barrier is armed before any of this block's rows can land
        CUTE_UNROLL
        for (int h = 0; h < 2; ++h) {
            const int row = h * 32 + lane;
            if (slot[h] >= 0 && uint32_t(row) % cluster_size == rank) {
                uint8_t* dst = storage.sRaw[pos.index] + row * sparse::kRowStride;
                const int page = slot[h] / 64, in_page = slot[h] % 64;
                if (cluster_size == 1) {
                    arch::tma_load_4d(&sp.tma_k, keys.producer_barrier(pos), dst, 0, 0, in_page, page);
                } else {
                    arch::tma_load_multicast_4d(&sp.tma_k, keys.producer_barrier(pos), mask, dst, 0, 0, in_page, page);
                }
            }
        }
        pos.advance();
    }
}

// Both consumers, per key tile: this thread's 18 pieces of the 16-bit tile from the gathered
// rows (piece = 8 columns of one row; rows without a token become zeros), in the 128-byte
// swizzled K-major panels the MMAs read, then fenced for the async proxy. Thread t owns latent
// column group t % 64 (so one block scale and one panel column) in rows t / 64 + 4k, k < 16, and
// rope column group t % 8 in rows t / 8 + 32k, k < 2: no division and no branch per piece, and the
// swizzle of a row (row % 8) takes two values.
template <class Element>
__forceinline__ __device__ void sparse_dequantize_tile(const uint8_t* raw, uint64_t rows, Element* tile, int tidx) {
    uint8_t* dst = reinterpret_cast<uint8_t*>(tile);
    constexpr int kPanelBytes = 64 * 128;  // one 64-column panel of 64 rows
    {
        const int group = tidx % 64, first = tidx / 64;  // 4 threads per column group
        const uint8_t* src = raw + first * sparse::kRowStride + group * 8;
        const int scale_at = fp8_rows::kRow656ScaleCol + (group / 16) * 4;
        uint8_t* out = dst + (group / 8) * kPanelBytes + first * 128;
        const int swizzle[2] = {((group % 8) ^ first) * 16, ((group % 8) ^ (first + 4)) * 16};
        const uint64_t mine = rows >> first;
        // Two pieces per pass: their loads, conversions and stores interleave.
#pragma unroll 2
        for (int k = 0; k < 16; ++k) {
            uint4 v = make_uint4(0, 0, 0, 0);
            if ((mine >> (4 * k)) & 1) {
                const uint8_t* row = src + 4 * k * sparse::kRowStride;
                v = fp8_rows::latent8<Element>(*reinterpret_cast<const uint2*>(row),
                                               *reinterpret_cast<const float*>(row - group * 8 + scale_at));
            }
            *reinterpret_cast<uint4*>(out + 4 * k * 128 + swizzle[k % 2]) = v;
        }
    }
    CUTE_UNROLL
    for (int k = 0; k < 2; ++k) {
        const int group = tidx % 8, row = tidx / 8 + 32 * k;
        uint4 v = make_uint4(0, 0, 0, 0);
        if ((rows >> row) & 1) {
            v = fp8_rows::rope8<Element>(*reinterpret_cast<const uint4*>(
                raw + row * sparse::kRowStride + fp8_rows::kRow656RopeCol + group * 16));
        }
        *reinterpret_cast<uint4*>(dst + 8 * kPanelBytes + row * 128 + ((group ^ (row % 8)) * 16)) = v;
    }
    arch::fence_proxy_async();  // generic-proxy writes, read by the MMAs (async proxy)
}

// Both consumers, per key tile i: wait for the gathered rows and (i > 0) for the 16-bit tile to be
// free, dequantise into it, release the raw stage, meet once every piece is in. Returns the mask.
template <class Ring, class Pos, typename SharedStorage>
__forceinline__ __device__ uint64_t sparse_fill_tile(const Ring& keys, const Pos& pos, SharedStorage& storage, int i,
                                                     int consumer_tidx, int lane, uint32_t cluster_size) {
    keys.consumer_wait(pos);
    if (i > 0) arch::named_barrier_sync(sparse::KeyFree, sparse::kConsumerThreads);
    const uint64_t rows = storage.valid[pos.index];
    sparse_dequantize_tile<typename SharedStorage::Element>(storage.sRaw[pos.index], rows, storage.sK, consumer_tidx);
    __syncwarp();  // every lane's reads of the stage are done
    keys.consumer_release_cluster(pos, lane, cluster_size);
    arch::named_barrier_sync(sparse::KeyReady, sparse::kConsumerThreads);
    return rows;
}

// Scores of columns whose row holds no token become -inf.
template <class TensorS, class TensorC>
__forceinline__ __device__ void mask_empty_columns(TensorS& tSrS_rc, TensorC const& tScS_rc, uint64_t rows) {
    using namespace cute;
    CUTE_UNROLL
    for (int ni = 0; ni < size<1>(tSrS_rc); ++ni) {
        if (!((rows >> get<1>(tScS_rc(0, ni))) & 1)) {
            CUTE_UNROLL
            for (int mi = 0; mi < 2; ++mi) { tSrS_rc(mi, ni) = -INFINITY; }
        }
    }
}

// Consumer 0 (warpgroup 0): scores, mask, online softmax and value columns 0-255.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ void sparse_run_consumer0(const Velko_sparse_mla_kernel_params& sp, SharedStorage& storage,
                                                     const PieceInfo& piece, int m_block, int position, int tidx) {
    using namespace cute;
    const Velko_fwd_mla_params& params = sp.p;
    const int lane = tidx % 32;
    const uint32_t cluster_size = arch::cluster_nctarank();

    auto s_mma = make_score_mma<Kernel_traits>(storage.sQ, storage.sK, tidx);
    auto o_mma = make_output_mma<Kernel_traits, 0>(storage.sK, tidx);
    Tensor tSrS_rc = s_mma.rowcol();
    Tensor tOrP_pairs = o_mma.p_pairs();
    auto sP = make_tensor(make_smem_ptr(storage.sP), typename Kernel_traits::SmemLayoutP{});
    const auto probs = pipeline::make_probs_handoff<sparse::ProbsReady, sparse::ProbsFree, sparse::kConsumerThreads>(
        sP, storage.sScaleO);
    const auto keys = sparse_key_ring(storage);
    const RowKeyEnds no_ends{};  // the mask is the tile's token rows, applied below

    clear(o_mma.tOrO);
    float row_max[2] = {0.0f, 0.0f}, row_sum[2] = {0.0f, 0.0f};
    pipeline::PipelineState<sparse::kStages> pos;
    arch::mbarrier_wait_parity(&storage.q_full, 0);
    const int n_tiles = sp.a.topk / Kernel_traits::kBlockN;
    for (int i = 0; i < n_tiles; ++i) {
        const uint64_t rows = sparse_fill_tile(keys, pos, storage, i, tidx, lane, cluster_size);
        s_mma.template compute<false>(0, no_ends, 0, 0);
        mask_empty_columns(tSrS_rc, s_mma.tScS_rc, rows);
        float scale_o[2];
        // The empty-row form: a row whose tokens so far are all missing keeps a zero factor.
        online_softmax<true, Exp2Ftz>(tSrS_rc, row_max, row_sum, scale_o, i == 0, 1, params.softmax_scale_log2);
        o_mma.set_p(s_mma.tSrS);
        if (i > 0) probs.wait_free();
        probs.publish(tidx, tOrP_pairs, scale_o[0], scale_o[1]);
        o_mma.rescale(scale_o[0], scale_o[1]);
        o_mma.accumulate(0);
        pos.advance();
    }
    reinterpret_cast<float2*>(storage.sRowSum)[tidx] = make_float2(row_sum[0], row_sum[1]);
    arch::named_barrier_sync(sparse::RowSumReady, sparse::kConsumerThreads);
    arch::named_barrier_sync(sparse::RowSumRead, sparse::kConsumerThreads);
    epilogue_from_registers<Kernel_traits, 0>(params, piece, o_mma.tOrO, row_max, row_sum, m_block, position, tidx);
}

// Consumer 1 (warpgroup 1): value columns 256-511 with the probabilities consumer 0 publishes.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ void sparse_run_consumer1(const Velko_sparse_mla_kernel_params& sp, SharedStorage& storage,
                                                     const PieceInfo& piece, int m_block, int position, int tidx) {
    using namespace cute;
    const Velko_fwd_mla_params& params = sp.p;
    const int lane = tidx % 32;
    const uint32_t cluster_size = arch::cluster_nctarank();

    auto o_mma = make_output_mma<Kernel_traits, 1>(storage.sK, tidx);
    Tensor tOrP_pairs = o_mma.p_pairs();
    auto sP = make_tensor(make_smem_ptr(storage.sP), typename Kernel_traits::SmemLayoutP{});
    const auto probs = pipeline::make_probs_handoff<sparse::ProbsReady, sparse::ProbsFree, sparse::kConsumerThreads>(
        sP, storage.sScaleO);
    const auto keys = sparse_key_ring(storage);

    clear(o_mma.tOrO);
    pipeline::PipelineState<sparse::kStages> pos;
    const int n_tiles = sp.a.topk / Kernel_traits::kBlockN;
    for (int i = 0; i < n_tiles; ++i) {
        (void)sparse_fill_tile(keys, pos, storage, i, tidx + 128, lane, cluster_size);
        probs.wait_ready();
        const float2 scale_o = probs.read(tidx, tOrP_pairs);
        if (i + 1 < n_tiles) probs.release();
        o_mma.rescale(scale_o.x, scale_o.y);
        o_mma.accumulate(0);
        pos.advance();
    }
    arch::named_barrier_sync(sparse::RowSumReady, sparse::kConsumerThreads);
    const float2 sums = reinterpret_cast<const float2*>(storage.sRowSum)[tidx];
    arch::named_barrier_sync(sparse::RowSumRead, sparse::kConsumerThreads);
    const float row_max[2] = {0.0f, 0.0f};
    const float row_sum[2] = {sums.x, sums.y};
    epilogue_from_registers<Kernel_traits, 1>(params, piece, o_mma.tOrO, row_max, row_sum, m_block, position, tidx);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
template <typename Kernel_traits>
__global__ void __launch_bounds__(sparse::kThreads, 1)
velko_sparse_mla_kernel(const __grid_constant__ Velko_sparse_mla_kernel_params sp) {
    using SharedStorage = SharedStorageMLASparse<Kernel_traits>;
    const int m_block = blockIdx.x;   // head tile
    const int position = blockIdx.y;  // query position
    const int batch = blockIdx.z;

    SharedStorage& storage = *reinterpret_cast<SharedStorage*>(shared_memory);
    const int tidx = threadIdx.x;
    const int warpgroup_idx = __shfl_sync(0xffffffff, tidx / 128, 0);
    const int wg_tidx = tidx % 128;
    const uint32_t cluster_size = arch::cluster_nctarank();

    if (tidx == 0) {
        detail::sparse_key_ring(storage).init(8 * cluster_size);  // every consumer warp of the cluster
        arch::mbarrier_init(&storage.q_full, 1);
        arch::fence_mbarrier_init();
    }
    arch::cluster_sync();

    // The epilogue's piece: the whole index set of (batch, position), never split.
    PieceInfo piece;
    piece.batch_idx = batch;
    piece.seqlen_k = sp.a.topk;
    piece.n_block_min = 0;
    piece.n_block_max = sp.a.topk / Kernel_traits::kBlockN;
    piece.n_split_idx = 0;
    piece.no_split = true;

    const int thread = detail::opaque(wg_tidx);
    if (warpgroup_idx == 2) {
        arch::setmaxnreg_dec<sparse::kProducerRegs>();
        if (wg_tidx / 32 == 0) {
            detail::sparse_run_producer<Kernel_traits>(sp, storage, m_block, position, batch, thread % 32);
        }
    } else {
        arch::setmaxnreg_inc<sparse::kConsumerRegs>();
        if (warpgroup_idx == 0) {
            detail::sparse_run_consumer0<Kernel_traits>(sp, storage, piece, m_block, position, thread);
        } else {
            detail::sparse_run_consumer1<Kernel_traits>(sp, storage, piece, m_block, position, thread);
        }
    }
    arch::cluster_sync();
}

}  // namespace velko

// ---------------------------------------------------------------------------------------------
// Launcher: the two tensor maps, the cluster of a position's head tiles, the launch.
template <typename T>
void run_mla_sparse(const Velko_fwd_mla_params& params, const Velko_sparse_args& args, cudaStream_t stream) {
    using Kernel_traits = velko::detail::MlaTraits<T>;
    using Element = typename Kernel_traits::Element;
    // params' geometry in the epilogue's terms: rows = heads, "heads" = positions.
    const int heads = params.seqlen_q, positions = params.num_heads;
    MLA_HOST_CHECK(params.d_qk == 576 && params.d_v == 512 && params.kv_layout == kKvFp8_656);
    MLA_HOST_CHECK(args.topk > 0 && args.topk % Kernel_traits::kBlockN == 0);
    MLA_HOST_CHECK(params.num_pages > 0 && args.num_slots == params.num_pages * 64);
    MLA_HOST_CHECK(params.batch_size > 0 && positions > 0 && heads > 0);
    const int num_m_block = (heads + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
    MLA_HOST_CHECK(num_m_block <= velko::sparse::kMaxCluster);

    Velko_sparse_mla_kernel_params sp;
    std::memset(&sp, 0, sizeof(sp));
    sp.p = params;
    sp.a = args;
    const cuuint32_t unit[4] = {1, 1, 1, 1};
    {
        const CUtensorMapDataType dtype = std::is_same_v<Element, cutlass::bfloat16_t> ? CU_TENSOR_MAP_DATA_TYPE_BFLOAT16
                                                                                         : CU_TENSOR_MAP_DATA_TYPE_FLOAT16;
        constexpr cuuint64_t kElem = sizeof(Element);
        const cuuint32_t box[4] = {velko::sparse::kQBoxCols, 64, 1, 1};
        const cuuint64_t dims[4] = {576, cuuint64_t(heads), cuuint64_t(positions), cuuint64_t(params.batch_size)};
        const cuuint64_t strides[3] = {cuuint64_t(params.q_head_stride) * kElem, cuuint64_t(params.q_row_stride) * kElem,
                                       cuuint64_t(params.q_batch_stride) * kElem};
        MLA_HOST_CHECK(velko::arch::encode_tensor_map_tiled(
                           &sp.tma_q, dtype, 4, params.q_ptr, dims, strides, box, unit, CU_TENSOR_MAP_INTERLEAVE_NONE,
                           CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                           CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS);
    }
    {
        // The cache's bytes as [pages][64][41][16]; a box is one whole row.
        constexpr int kChunks = velko::sparse::kRowBytes / 16;
        const cuuint32_t box[4] = {16, kChunks, 1, 1};
        const cuuint64_t dims[4] = {16, kChunks, 64, cuuint64_t(params.num_pages)};
        const cuuint64_t strides[3] = {16, cuuint64_t(params.k_row_stride), cuuint64_t(params.k_batch_stride)};
        MLA_HOST_CHECK(velko::arch::encode_tensor_map_tiled(
                           &sp.tma_k, CU_TENSOR_MAP_DATA_TYPE_UINT8, 4, params.k_ptr, dims, strides, box, unit,
                           CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_NONE,
                           CU_TENSOR_MAP_L2_PROMOTION_L2_256B, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS);
    }
    constexpr auto kKernel = &velko::velko_sparse_mla_kernel<Kernel_traits>;
    constexpr size_t kSmem = velko::kSmemBytesSparse<Kernel_traits>;
    MLA_CUDA_OK(velko::arch::set_max_dynamic_smem<kKernel>(int(kSmem)));
    velko::arch::launch_cluster<kKernel>(dim3(num_m_block, positions, params.batch_size),
                                         dim3(velko::sparse::kThreads, 1, 1), dim3(num_m_block, 1, 1), kSmem, stream,
                                         sp);
    MLA_CUDA_OK(cudaGetLastError());
}
