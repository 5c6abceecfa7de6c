#pragma once
// v1: split-KV MLA decode attention on SM 9.0a with cp.async loads behind block barriers.
//
// Block = 2 warpgroups (256 threads), one block per SM; block (query tile, head, SM part) walks
// the pieces of its SM part's schedule record. Who loads: warpgroup 1's threads, with 16-byte
// cp.async (36 per thread per key tile) into a double buffer of key tiles, the query tile once
// per piece; they also look up the pages. Who computes: warpgroup 0 runs S = Q·Kᵀ (36 m64n64k16
// MMAs from shared memory), the mask, the online softmax (IEEE exp2f) and P·V for value columns
// 0-255; warpgroup 1 runs P·V for columns 256-511 with the P warpgroup 0 hands over through
// shared memory. What overlaps: the load of tile i - 1 with the compute of tile i, and the two
// halves of P·V with each other. Which barrier guards what: the block barrier at the top of each
// tile (after warpgroup 1's cp.async wait and proxy fence) publishes key tile i to both
// warpgroups and tells warpgroup 1 that tile i + 1's buffer is free (warpgroup 0's MMAs of tile
// i - 1 completed before it arrived); the named barrier ProbsReady hands P(i) and the rescale
// factors to warpgroup 1, which reads them before the next block barrier, so warpgroup 0 cannot
// overwrite them early; RowStatsReady hands over the piece's row max and sums. The epilogue
// stages through the bytes of the query tile and the first key buffer (mla_epilogue.h).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <cute/tensor.hpp>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "velko_mla/arch.h"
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
static_assert(sizeof(SharedStorageMLA<MlaTraits<cutlass::half_t>>) == 230400,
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
    MergeCount = 3,     // the fused merge of a split piece (mla_merge.h)
};

namespace detail {

// P and the rescale factors of a key tile, warpgroup 0 to warpgroup 1. No free barrier: warpgroup
// 1 reads them before it arrives at the next tile's block barrier, which warpgroup 0 passes before
// it writes the next ones.
template <typename Kernel_traits, typename SharedStorage>
__forceinline__ __device__ auto make_probs_handoff(SharedStorage& storage) {
    auto sP = cute::make_tensor(cute::make_smem_ptr(reinterpret_cast<uint2*>(storage.loop.sP)),
                                typename Kernel_traits::SmemLayoutP{});  // (128, 8)
    return pipeline::make_probs_handoff<static_cast<uint32_t>(NamedBarrier::ProbsReady), 0,
                                        Kernel_traits::kNThreads>(sP, storage.loop.sScaleO);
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

// Warpgroup 0: scores, mask, online softmax, its output half (value columns 0-255).
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__forceinline__ __device__ void compute_attn_warpgroup0(const Velko_fwd_mla_params& params, SharedStorage& storage,
                                                        const PieceInfo& piece, int m_block, int bidh, int tidx) {
    using namespace cute;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    constexpr int kBlockN = Kernel_traits::kBlockN;
    constexpr int kNThreads = Kernel_traits::kNThreads;

    auto s_mma = make_score_mma<Kernel_traits>(storage.loop.sQ, storage.loop.sK[0], tidx);
    auto o_mma = make_output_mma<Kernel_traits, 0>(storage.loop.sK[0], tidx);
    Tensor tSrS_rc = s_mma.rowcol();                                                      // (2, 16)
    Tensor tOrP_pairs = o_mma.p_pairs();                                                  // 8 column groups
    const auto probs = make_probs_handoff<Kernel_traits>(storage);

    clear(o_mma.tOrO);
    float row_max[2] = {0.0f, 0.0f}, row_sum[2] = {0.0f, 0.0f};
    const float scale_log2 = params.softmax_scale_log2;
    const int n_masking_steps = Is_causal ? causal_masking_steps(params, m_block, piece.seqlen_k, kBlockM, kBlockN) : 1;
    int masking_step = n_masking_steps;
    const RowKeyEnds key_ends = s_mma.template key_ends<Is_causal>(params, piece.seqlen_k, m_block * kBlockM);

    for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block, --masking_step) {
        const int stage = n_block % 2;
        __syncthreads();  // key tile n_block has landed in buffer `stage`

        s_mma.template compute<Is_causal>(stage, key_ends, n_block * kBlockN, masking_step);
        float scale_o[2];
        online_softmax<Is_causal, Exp2Ieee>(tSrS_rc, row_max, row_sum, scale_o, masking_step == n_masking_steps,
                                            masking_step, scale_log2);

        o_mma.set_p(s_mma.tSrS);
        probs.publish(tidx, tOrP_pairs, scale_o[0], scale_o[1]);

        o_mma.rescale(scale_o[0], scale_o[1]);
        o_mma.accumulate(stage);
    }

    reinterpret_cast<float2*>(storage.epi.sRowMax)[tidx] = make_float2(row_max[0], row_max[1]);
    reinterpret_cast<float2*>(storage.epi.sRowSum)[tidx] = make_float2(row_sum[0], row_sum[1]);
    arch::named_barrier_arrive(static_cast<uint32_t>(NamedBarrier::RowStatsReady), kNThreads);

    epilogue_staged<Kernel_traits, 0>(params, storage, piece, o_mma.tOrO, row_max, row_sum, m_block, bidh, tidx);
}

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

    typename Kernel_traits::GmemTiledCopyQK gmem_tiled_copy;
    auto gmem_thr_copy = gmem_tiled_copy.get_thread_slice(tidx);
    Tensor sQ = make_tensor(make_smem_ptr(storage.loop.sQ), typename Kernel_traits::SmemLayoutQ{});           // (64, 576)
    Tensor sK = make_tensor(make_smem_ptr(storage.loop.sK[0]), typename Kernel_traits::SmemLayoutKStages{});  // (64, 576, 2)
    Tensor tQKcQK = gmem_thr_copy.partition_S(make_identity_tensor(Shape<Int<kBlockM>, Int<kHeadDim>>{}));   // ((8, 1), 4, 9)

    auto o_mma = make_output_mma<Kernel_traits, 1>(storage.loop.sK[0], tidx);
    Tensor tOrP_pairs = o_mma.p_pairs();
    const auto probs = make_probs_handoff<Kernel_traits>(storage);
    const int* block_table = params.block_table_ptr + piece.batch_idx * params.block_table_batch_stride;
    const index_t k_head_offset = index_t(bidh) * params.k_head_stride;
    auto tile_of_page = [&](int page) {
        checks::check_page(page, params.num_pages);  // never dereference a page outside the cache
        const Element* k_ptr = static_cast<const Element*>(params.k_ptr) + page * params.k_batch_stride + k_head_offset;
        return make_tensor(make_gmem_ptr(k_ptr), Shape<Int<kBlockN>, Int<kHeadDim>>{},
                           make_stride(params.k_row_stride, _1{}));                      // (64, 576)
    };

    clear(o_mma.tOrO);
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

            probs.wait_ready();
            if (n_block - 2 >= piece.n_block_min) { page = arch::ld_global(block_table + n_block - 2); }

            const float2 scale_o = probs.read(tidx, tOrP_pairs);
            o_mma.rescale(scale_o.x, scale_o.y);
            o_mma.accumulate(stage);
        }
    }

    arch::named_barrier_sync(static_cast<uint32_t>(NamedBarrier::RowStatsReady), kNThreads);
    const float2 stats_max = reinterpret_cast<const float2*>(storage.epi.sRowMax)[tidx];
    const float2 stats_sum = reinterpret_cast<const float2*>(storage.epi.sRowSum)[tidx];
    const float row_max[2] = {stats_max.x, stats_max.y};
    const float row_sum[2] = {stats_sum.x, stats_sum.y};

    epilogue_staged<Kernel_traits, 1>(params, storage, piece, o_mma.tOrO, row_max, row_sum, m_block, bidh, tidx);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Split-KV attention: block (query tile, head, SM part) walks the sequences and key ranges of its
// SM part's schedule record.
// kFusedMerge: the tile's last piece merges a split sequence (mla_merge.h), no combine launch; an
// instantiation of its own, so that the two-launch kernel's code is what it was.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage, bool kFusedMerge = false>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
velko_fwd_splitkv_mla_kernel(Velko_fwd_mla_params params) {
    constexpr int kBlockN = Kernel_traits::kBlockN;
    const int m_block = blockIdx.x;
    const int bidh = blockIdx.y;
    const int partition_idx = blockIdx.z;

    ScheduleRecord record;
    if (!detail::read_schedule_record(params, partition_idx, record)) return;

    SharedStorage& storage = *reinterpret_cast<SharedStorage*>(shared_memory);
    const int tidx = threadIdx.x;
    const int warpgroup_idx = __shfl_sync(0xffffffff, tidx / Kernel_traits::kNThreadsPerWarpgroup, 0);
    const int wg_tidx = tidx % Kernel_traits::kNThreadsPerWarpgroup;

    detail::for_each_piece<kBlockN>(params, record, [&](const PieceInfo& piece) {
        detail::check_piece(params, record, piece, partition_idx, kBlockN);
        // The previous piece's epilogue staged its results in the bytes this piece copies into.
        if (piece.batch_idx > record.begin_idx) __syncthreads();

        const int thread = detail::opaque(wg_tidx);
        if (warpgroup_idx == 0) {
            detail::compute_attn_warpgroup0<Kernel_traits, Is_causal>(params, storage, piece, m_block, bidh, thread);
        } else {
            detail::load_and_accumulate_warpgroup1<Kernel_traits>(params, storage, piece, m_block, bidh, thread);
        }
        // The fused merge: the flag in sRowMax, which both warpgroups have read by now and which
        // the next piece overwrites only after the merge's last barrier.
        if constexpr (kFusedMerge) {
            if (!piece.no_split) {
                detail::merge_if_last<typename Kernel_traits::Element, Kernel_traits::kNThreads,
                                      static_cast<uint32_t>(NamedBarrier::MergeCount)>(
                    params, piece.batch_idx, bidh, m_block, tidx, reinterpret_cast<int*>(storage.epi.sRowMax));
            }
        }
    });
    detail::check_handover(params, record, partition_idx, kBlockN);
}

}  // namespace velko

template <typename T, bool Is_causal>
void run_mla_v1(Velko_fwd_mla_params& params, cudaStream_t stream) {
    using Kernel_traits = velko::detail::MlaTraits<T>;
    using SharedStorage = velko::SharedStorageMLA<Kernel_traits>;
    velko::check_built_geometry<Kernel_traits>(params);
    const dim3 grid(velko::num_m_blocks<Kernel_traits>(params), params.num_heads, params.num_sm_parts);
    if (params.merge_counters_ptr != nullptr) {
        velko::launch_attention<&velko::velko_fwd_splitkv_mla_kernel<Kernel_traits, Is_causal, SharedStorage, true>, T,
                                false>(params, grid, dim3(Kernel_traits::kNThreads, 1, 1), dim3(1, 1, 1),
                                       sizeof(SharedStorage), stream, params);
    } else {
        velko::launch_attention<&velko::velko_fwd_splitkv_mla_kernel<Kernel_traits, Is_causal, SharedStorage>, T, false>(
            params, grid, dim3(Kernel_traits::kNThreads, 1, 1), dim3(1, 1, 1), sizeof(SharedStorage), stream, params);
    }
}
