#pragma once
// The pipeline types of the attention kernels: a ring of TMA stages guarded by mbarriers (the
// producer acquires a stage and its loads complete it; the consumers wait for it and release it),
// its position, and the hand-off of a key tile's probabilities and rescale factors from the
// consumer warpgroup that computes them to the one that only multiplies. Plain records over
// velko::arch's primitives; the shared memory they point into belongs to each kernel's storage.

#include <cstdint>

#include "velko_mla/arch.h"

namespace velko::pipeline {

// A position in a ring of kStages stages: the stage index and the parity of its current phase
// (the phase flips each time the ring wraps).
template <int kStages>
struct PipelineState {
    int index = 0;
    uint32_t phase = 0;

    __forceinline__ __device__ void advance() {
        if (++index == kStages) {
            index = 0;
            phase ^= 1u;
        }
    }
};

// kStages TMA stages, each with a full barrier (one arrival, the producer's, plus the stage's
// transaction bytes, which the TMA loads complete) and an empty barrier (one arrival per releasing
// consumer). Producer and consumers keep their own PipelineState and walk the ring in the same
// order.
template <int kStages>
struct TmaStageRing {
    uint64_t* full;   // [kStages]
    uint64_t* empty;  // [kStages]

    // By one thread of the block, before any barrier is used: fence_mbarrier_init and a cluster
    // (or block) barrier must follow before a peer or another thread touches them.
    __forceinline__ __device__ void init(uint32_t empty_arrivals) const {
        for (int s = 0; s < kStages; ++s) {
            arch::mbarrier_init(&full[s], 1);
            arch::mbarrier_init(&empty[s], empty_arrivals);
        }
    }

    // Producer: wait until the consumers released the stage (on the ring's first pass the wait is
    // for the phase before the barrier's first, which counts as complete), then announce the bytes
    // its loads will bring. The TMA loads name producer_barrier(s); their completion is the commit.
    __forceinline__ __device__ void producer_acquire(const PipelineState<kStages>& s, uint32_t bytes) const {
        arch::mbarrier_wait_parity(&empty[s.index], s.phase ^ 1u);
        arch::mbarrier_arrive_expect_tx(&full[s.index], bytes);
    }
    __forceinline__ __device__ uint64_t* producer_barrier(const PipelineState<kStages>& s) const {
        return &full[s.index];
    }

    // Consumer: wait until every byte of the stage has landed.
    __forceinline__ __device__ void consumer_wait(const PipelineState<kStages>& s) const {
        arch::mbarrier_wait_parity(&full[s.index], s.phase);
    }
    // Consumer warp: one arrival on the stage's empty barrier in every block of the cluster (lane r
    // arrives at block r), after the warp's MMAs reading the stage have completed: any block's
    // producer may multicast into this block's copy of the stage.
    __forceinline__ __device__ void consumer_release_cluster(const PipelineState<kStages>& s, int lane,
                                                             uint32_t cluster_size) const {
        if (uint32_t(lane) < cluster_size) arch::mbarrier_arrive_cluster(&empty[s.index], uint32_t(lane));
    }
    // Consumer warp: one arrival on the own block's empty barrier (a stage only this block loads).
    __forceinline__ __device__ void consumer_release_local(const PipelineState<kStages>& s, int lane) const {
        if (lane == 0) arch::mbarrier_arrive(&empty[s.index]);
    }
};

// kStages key tiles of kPanels panels each (a panel: 64 keys x 64 columns, one TMA box), every
// panel a stage of its own: a full barrier (the producer's arrival plus the panel's bytes) and an
// empty barrier (one arrival per releasing consumer warp of every block of the cluster). A tile's
// panels are released one by one as their last reader finishes, so that the next tiles' panels
// load while the rest of this one is still read; the positions are per tile (PipelineState), the
// panel is named at each call.
template <int kStages, int kPanels>
struct PanelRing {
    uint64_t* full;   // [kStages * kPanels]
    uint64_t* empty;  // [kStages * kPanels]

    __forceinline__ __device__ static int slot(const PipelineState<kStages>& t, int panel) {
        return t.index * kPanels + panel;
    }
    // By one thread of the block, before any barrier is used (then fence_mbarrier_init and a
    // cluster or block barrier).
    __forceinline__ __device__ void init(uint32_t empty_arrivals) const {
        for (int k = 0; k < kStages * kPanels; ++k) {
            arch::mbarrier_init(&full[k], 1);
            arch::mbarrier_init(&empty[k], empty_arrivals);
        }
    }
    // Producer: wait until the panel's slot was released by the tile kStages before (the first
    // pass waits for the phase before the barrier's first, complete), then announce its bytes.
    __forceinline__ __device__ void producer_acquire(const PipelineState<kStages>& t, int panel, uint32_t bytes) const {
        const int k = slot(t, panel);
        arch::mbarrier_wait_parity(&empty[k], t.phase ^ 1u);
        arch::mbarrier_arrive_expect_tx(&full[k], bytes);
    }
    __forceinline__ __device__ uint64_t* producer_barrier(const PipelineState<kStages>& t, int panel) const {
        return &full[slot(t, panel)];
    }
    // Consumer: wait until the panel's bytes have landed.
    __forceinline__ __device__ void consumer_wait(const PipelineState<kStages>& t, int panel) const {
        arch::mbarrier_wait_parity(&full[slot(t, panel)], t.phase);
    }
    // Consumer warp, after its MMAs reading the panel have completed: one arrival on the panel's
    // empty barrier in every block of the cluster (lane r at block r), since any block's producer
    // may multicast into this block's copy.
    __forceinline__ __device__ void consumer_release_cluster(const PipelineState<kStages>& t, int panel, int lane,
                                                             uint32_t cluster_size) const {
        if (uint32_t(lane) < cluster_size) arch::mbarrier_arrive_cluster(&empty[slot(t, panel)], uint32_t(lane));
    }
};

// One key tile's probabilities P (element type, 8 bytes = 4 values of one column group per thread
// position) and the two rows' rescale factors of each position, handed from the warpgroup that
// computes them to the one that multiplies with them, through shared memory and two named
// barriers of kThreads threads: kReady (written: the reader waits, the writer arrives) and kFree
// (read: the writer waits before overwriting, the reader arrives). A kernel whose block barrier
// already orders the reuse, or whose two warpgroups take turns (the reader of one tile writes the
// next, after its read), passes kFree = 0 and calls neither wait_free nor release. The float pair
// beside P is the writer's choice: v2 hands the rows' rescale factors, v3 their running maxima.
template <uint32_t kReady, uint32_t kFree, uint32_t kThreads, class SmemP>
struct ProbsHandoff {
    SmemP sP;        // (128, 8) of uint2
    float2* sScale;  // [128]

    // Writer.
    __forceinline__ __device__ void wait_free() const {
        static_assert(kFree != 0, "this hand-off has no free barrier");
        arch::named_barrier_sync(kFree, kThreads);
    }
    template <class Pairs>
    __forceinline__ __device__ void publish(int tidx, Pairs const& p_pairs, float scale0, float scale1) const {
        CUTE_UNROLL
        for (int g = 0; g < cute::size(p_pairs); ++g) { sP(tidx, g) = p_pairs(g); }
        sScale[tidx] = make_float2(scale0, scale1);
        arch::named_barrier_arrive(kReady, kThreads);
    }

    // Reader.
    __forceinline__ __device__ void wait_ready() const { arch::named_barrier_sync(kReady, kThreads); }
    template <class Pairs>
    __forceinline__ __device__ float2 read(int tidx, Pairs& p_pairs) const {
        const float2 scale = sScale[tidx];
        CUTE_UNROLL
        for (int g = 0; g < cute::size(p_pairs); ++g) { p_pairs(g) = sP(tidx, g); }
        return scale;
    }
    __forceinline__ __device__ void release() const {
        static_assert(kFree != 0, "this hand-off has no free barrier");
        arch::named_barrier_arrive(kFree, kThreads);
    }
};

template <uint32_t kReady, uint32_t kFree, uint32_t kThreads, class SmemP>
__forceinline__ __device__ ProbsHandoff<kReady, kFree, kThreads, SmemP> make_probs_handoff(SmemP sP, float* sScale) {
    return {sP, reinterpret_cast<float2*>(sScale)};
}

}  // namespace velko::pipeline
