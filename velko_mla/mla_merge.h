#pragma once
// The merge of a split sequence inside the attention kernel, shared by the kernels: the combine
// kernel's work done by the last piece of each output tile to finish, so that a decode step is
// one attention launch (VELKO_MLA_COMBINE=fused; the two-launch path stays the default).
//
// Every piece of a split sequence writes its partial result (float output rows and their LSE,
// -inf for a row that saw no key) to its split slot, as for the combine kernel. Then the block's
// merging threads (the ones that wrote the partial) count the piece on the tile's counter, one
// int per (sequence, key/value head, query tile) in a zeroed buffer of the call; the block whose
// increment makes the count reach the sequence's number of pieces has every partial of the tile
// and merges them into out and softmax_lse. No block waits for another: the last to arrive does
// the work, so any order of the blocks, and blocks that are not yet resident, are fine.
//
// Memory-model argument (PTX scopes; arch.h's forms):
//   writer  - each merging thread stores its part of the partial (st.global);
//           - bar.sync over the merging threads: those stores precede the barrier in causality
//             order at CTA scope;
//           - thread 0: fence.sc.gpu, then the relaxed atom.add.gpu on the counter. The fence
//             followed by the atomic is a release pattern, and its release is cumulative: every
//             store ordered before the fence by the barrier is ordered before the atomic for
//             every thread of the device, not only thread 0's own stores.
//   merger  - thread 0's atom.add reads the count the other pieces' atomics left: the atomics of
//             one word form a chain in observation order, so the last increment observes every
//             earlier one (relaxed RMWs carry it: no atomic need be a release itself);
//           - thread 0: fence.sc.gpu after it: the acquire pattern, so each writer's release
//             pattern synchronises with it and their partials happen before what follows;
//           - thread 0 publishes "last" in shared memory, bar.sync, and the merging threads read
//             the partials: the barrier carries the acquire to them at CTA scope (causality order
//             is transitive), and since the fence also drops this SM's L1 lines, no plain load
//             is served a stale copy.
// What breaks without each step: no release fence, a piece's stores may still sit in its SM's
// write path when the merger reads (the simulator's weak mode buffers them and the merge reads
// stale floats); no barrier before it, thread 0's fence does not order the other threads'
// stores; no acquire fence, the merger's loads may be served from its L1, or run before the
// count is seen. Every partial slot a piece writes is read only after its count, and the counter
// is read-modify-written by atomics only, so no other access needs an order.
//
// Cost: the merger reads pieces x 128 KB per 64-row tile from L2, alone, where the combine kernel
// spreads the same bytes over one block per row; it pays only where a sequence has few pieces
// (the estimates are bench/run.py's). A merge spread over the pieces' own blocks would need them
// to wait for each other, which is safe only for blocks known to be resident.

#include <cmath>
#include <cstdint>

#include <cute/tensor.hpp>

#include "velko_mla/arch.h"
#include "velko_mla/mla_device_checks.h"
#include "velko_mla/velko_mla_params.h"

namespace velko::detail {

constexpr int kMergeRows = 64;  // rows of an output tile (kBlockM of every kernel)

// The tile's counter: [batch_size][num_heads][query tiles].
__forceinline__ __device__ int* merge_counter(const Velko_fwd_mla_params& params, int batch_idx, int bidh, int m_block) {
    const int m_blocks = (params.seqlen_q + kMergeRows - 1) / kMergeRows;
    return params.merge_counters_ptr + (int64_t(batch_idx) * params.num_heads + bidh) * m_blocks + m_block;
}

// Rows [unit / 4] x columns [128 * (unit % 4), + 128) of the tile, one warp per unit, over the
// units [unit_begin, unit_end): each lane merges four consecutive columns over the pieces, with
// the combine kernel's arithmetic (weights exp(lse_s - lse), lse from the largest piece LSE).
template <typename Element, int kThreads>
__forceinline__ __device__ void merge_units(const Velko_fwd_mla_params& params, int batch_idx, int bidh, int m_block,
                                            int split_offset, int n_splits, int unit_begin, int unit_end, int tid) {
    static_assert(kThreads % 32 == 0, "whole warps merge");
    constexpr int kWarps = kThreads / 32;
    const int warp = tid / 32, lane = tid % 32;
    const int64_t split_step = int64_t(params.num_heads) * params.seqlen_q;  // rows of one split slot
    const int64_t first_row = (int64_t(split_offset) * params.num_heads + bidh) * params.seqlen_q +
                              int64_t(m_block) * kMergeRows;
    const float* lse_accum = static_cast<const float*>(params.softmax_lse_accum_ptr) + first_row;
    const float* o_accum = static_cast<const float*>(params.o_accum_ptr) + first_row * params.d_v;
    for (int unit = unit_begin + warp; unit < unit_end; unit += kWarps) {
        const int row = unit / 4;
        const int col = 128 * (unit % 4) + 4 * lane;
        float max_lse = -INFINITY;
        for (int s = lane; s < n_splits; s += 32) max_lse = fmaxf(max_lse, arch::ld_global(lse_accum + s * split_step + row));
        CUTE_UNROLL
        for (int offset = 16; offset >= 1; offset /= 2) max_lse = fmaxf(max_lse, __shfl_xor_sync(0xffffffff, max_lse, offset));
        max_lse = max_lse == -INFINITY ? 0.0f : max_lse;  // every piece empty: weights all 0
        float sum = 0.0f;
        for (int s = lane; s < n_splits; s += 32) sum += expf(arch::ld_global(lse_accum + s * split_step + row) - max_lse);
        CUTE_UNROLL
        for (int offset = 16; offset >= 1; offset /= 2) sum += __shfl_xor_sync(0xffffffff, sum, offset);
        const float lse = (sum == 0.0f || sum != sum) ? INFINITY : logf(sum) + max_lse;
        float4 acc = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
        for (int s = 0; s < n_splits; ++s) {
            const float w = expf(arch::ld_global(lse_accum + s * split_step + row) - lse);
            const float4 o = arch::ld_global(
                reinterpret_cast<const float4*>(o_accum + (s * split_step + row) * params.d_v + col));
            acc.x = fmaf(o.x, w, acc.x);
            acc.y = fmaf(o.y, w, acc.y);
            acc.z = fmaf(o.z, w, acc.z);
            acc.w = fmaf(o.w, w, acc.w);
        }
        const int64_t tile_row = int64_t(m_block) * kMergeRows + row;
        Element* out = static_cast<Element*>(params.o_ptr) + batch_idx * params.o_batch_stride +
                       bidh * params.o_head_stride + tile_row * params.o_row_stride + col;
        const Element e0 = arch::to_element<Element>(acc.x), e1 = arch::to_element<Element>(acc.y);
        const Element e2 = arch::to_element<Element>(acc.z), e3 = arch::to_element<Element>(acc.w);
        uint2 packed;
        packed.x = uint32_t(e0.raw()) | (uint32_t(e1.raw()) << 16);
        packed.y = uint32_t(e2.raw()) | (uint32_t(e3.raw()) << 16);
        arch::st_global(reinterpret_cast<uint2*>(out), packed);
        if (unit % 4 == 0 && lane == 0) {
            float* gLse = static_cast<float*>(params.softmax_lse_ptr) +
                          (int64_t(batch_idx) * params.num_heads + bidh) * params.seqlen_q + tile_row;
            arch::st_global(gLse, lse);
        }
    }
}

// After a split piece's partial is stored, by every one of the kThreads merging threads (tid 0 ..
// kThreads - 1, named barrier kBarrier, which must not be in use by any of them meanwhile):
// counts the piece and, in the block of the tile's last piece, merges the tile. `flag` is an int
// of shared memory that nothing else touches between the piece's last store and the next piece's
// first write of it (the three barriers keep its own uses apart). See the top of this header for
// why each step is there.
template <typename Element, int kThreads, uint32_t kBarrier>
__forceinline__ __device__ void merge_if_last(const Velko_fwd_mla_params& params, int batch_idx, int bidh, int m_block,
                                              int tid, int* flag) {
    arch::named_barrier_sync(kBarrier, kThreads);  // every store of the partial is issued
    const int split_offset = arch::ld_global(params.num_splits_ptr + batch_idx);
    const int n_splits = arch::ld_global(params.num_splits_ptr + batch_idx + 1) - split_offset;
    if (tid == 0) {
        arch::threadfence();  // release: the partial before the count, for every block
        // No device check here (it would cost the consumers' registers): the schedule's checks
        // (piece numbers against num_splits, the hand-over between parts, the split slots) have
        // already refused a schedule whose pieces do not match the sequence's split count.
        const int arrived = arch::atomic_add(merge_counter(params, batch_idx, bidh, m_block), 1);
        const bool last = arrived + 1 == n_splits;
        if (last) arch::threadfence();  // acquire: every other piece's partial before the merge
        *flag = last;
    }
    arch::named_barrier_sync(kBarrier, kThreads);
    const bool last = *flag != 0;
    arch::named_barrier_sync(kBarrier, kThreads);  // the flag is read before anyone writes it again
    if (!last) return;
    const int rows_left = params.seqlen_q - m_block * kMergeRows;
    const int rows = rows_left < kMergeRows ? rows_left : kMergeRows;
    merge_units<Element, kThreads>(params, batch_idx, bidh, m_block, split_offset, n_splits, 0, 4 * rows, tid);
}

}  // namespace velko::detail
