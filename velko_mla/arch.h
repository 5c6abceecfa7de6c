#pragma once
// Device seam: the one place where the GPU build (nvcc, sm_90a) and the simulator build
// (host compiler + sim/) differ for kernel code. Kernels and launchers name only velko::arch. It
// holds what the kernels and launchers use; the primitives only the test kernels use (other TMA
// ranks, cluster special registers, global acquire/release forms and the like) are in
// tests/kernels/test_arch.h, in the same namespace and picked per build the same way.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <cute/tensor.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/copy_traits_sm90.hpp>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#if defined(VELKO_SIM)
#include "sim/global_memory.h"
#include "sim/sm90.h"
#include "sim/sm90_async.h"
#else
#include <cute/arch/copy_sm80.hpp>
#include <cute/arch/copy_sm90.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cutlass/arch/barrier.h>
#endif

// Tensor maps: the driver's types from <cuda.h> (header only; the driver library is never linked).
#if defined(VELKO_SIM)
#include "sim/sm90_tma.h"
#else
#include <cuda.h>
#endif

namespace velko {

#if defined(VELKO_SIM)
// The block's dynamic shared window; the simulator points it at the running block's window.
using ::sim::shared_memory;
#else
// No alignment of its own: an alignment here would round up the static shared memory of every
// kernel in the image. The window of a kernel without static shared memory starts on a 1024-byte
// boundary, which the swizzled tiles need.
extern __shared__ char shared_memory[];
#endif

namespace arch {

// A static shared variable: VELKO_SHARED(int[32], sCount); declares sCount, an int[32] in the
// block's shared memory, one per block. In the simulator a reference to the running block's
// instance (poisoned at its first use, as the dynamic window is at block start).
template <class T> using shared_type = T;
#if defined(VELKO_SIM)
#define VELKO_SHARED(Type, name)          \
    struct velko_shared_tag_##name {};    \
    ::velko::arch::shared_type<Type>& name = ::sim::static_shared<Type, velko_shared_tag_##name>()
#else
#define VELKO_SHARED(Type, name) __shared__ ::velko::arch::shared_type<Type> name
#endif

#if defined(VELKO_SIM)
namespace ops = ::sim;
#else
namespace ops = ::cute::SM90::GMMA;
#endif

using GMMA_Major = cute::SM90::GMMA::Major;

// Warpgroup MMA atoms: scores (both operands from shared memory) and outputs (A from registers).
template <class T> struct mma_ops;
template <> struct mma_ops<cutlass::bfloat16_t> {
    template <GMMA_Major A, GMMA_Major B> using SS_64x64x16 = ops::MMA_64x64x16_F32BF16BF16_SS<A, B>;
    template <GMMA_Major A, GMMA_Major B> using RS_64x256x16 = ops::MMA_64x256x16_F32BF16BF16_RS<A, B>;
};
template <> struct mma_ops<cutlass::half_t> {
    template <GMMA_Major A, GMMA_Major B> using SS_64x64x16 = ops::MMA_64x64x16_F32F16F16_SS<A, B>;
    template <GMMA_Major A, GMMA_Major B> using RS_64x256x16 = ops::MMA_64x256x16_F32F16F16_RS<A, B>;
};
template <class T, GMMA_Major A, GMMA_Major B>
using MMA_64x64x16_SS = typename mma_ops<T>::template SS_64x64x16<A, B>;
template <class T, GMMA_Major A, GMMA_Major B>
using MMA_64x256x16_RS = typename mma_ops<T>::template RS_64x256x16<A, B>;

// FP8 warpgroup MMA atoms, f32 += e4m3 x e4m3, k32, for N in 8, 16, 32, 64, 96, 128, 192, 256: SS
// (both operands through descriptors) and RS (A, 16 e4m3 values per thread in 4 registers, from
// registers). They take no major modes: the 8-bit forms read both operands K-major, so a tile whose
// K dimension is not contiguous in shared memory (the value tile of a key-major cache) needs a
// transposed copy. Their sums keep about 14 significant bits per instruction, not float's 24
// (sim/sm90_mma.cpp has the model).
using GMMA_ScaleIn = cute::SM90::GMMA::ScaleIn;
template <int N> struct e4m3_mma_ops;
#define VELKO_E4M3_MMA_OPS(N)                                                                              \
    template <> struct e4m3_mma_ops<N> {                                                                   \
        template <GMMA_ScaleIn SA, GMMA_ScaleIn SB> using SS = ops::MMA_64x##N##x32_F32E4M3E4M3_SS_TN<SA, SB>; \
        template <GMMA_ScaleIn SA, GMMA_ScaleIn SB> using RS = ops::MMA_64x##N##x32_F32E4M3E4M3_RS_TN<SA, SB>; \
    };
VELKO_E4M3_MMA_OPS(8)
VELKO_E4M3_MMA_OPS(16)
VELKO_E4M3_MMA_OPS(32)
VELKO_E4M3_MMA_OPS(64)
VELKO_E4M3_MMA_OPS(96)
VELKO_E4M3_MMA_OPS(128)
VELKO_E4M3_MMA_OPS(192)
VELKO_E4M3_MMA_OPS(256)
#undef VELKO_E4M3_MMA_OPS
template <int N, GMMA_ScaleIn SA = GMMA_ScaleIn::One, GMMA_ScaleIn SB = GMMA_ScaleIn::One>
using MMA_64xNx32_E4M3_SS = typename e4m3_mma_ops<N>::template SS<SA, SB>;
template <int N, GMMA_ScaleIn SA = GMMA_ScaleIn::One, GMMA_ScaleIn SB = GMMA_ScaleIn::One>
using MMA_64xNx32_E4M3_RS = typename e4m3_mma_ops<N>::template RS<SA, SB>;

// Copy atoms: 16-byte global-to-shared asynchronous copy, the 4-matrix stmatrix, and the 16-byte
// store to global memory (CuTe's plain copy; in the simulator a checked global store).
#if defined(VELKO_SIM)
using CpAsync16 = ::sim::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t, cute::uint128_t>;
using StMatrix_x4 = ::sim::SM90_U32x4_STSM_N;
using GmemStore16 = ::sim::GlobalStore16;
#else
using CpAsync16 = cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t, cute::uint128_t>;
using StMatrix_x4 = cute::SM90_U32x4_STSM_N;
using GmemStore16 = cute::UniversalCopy<cute::uint128_t>;
#endif

// Synchronisation. Warpgroup MMA batches: fence (arrive) before, commit after, wait<N> for all but
// the N newest batches. cp.async groups are per thread. Named barriers take a hardware id (1-15;
// 0 is __syncthreads) and a thread count that is a multiple of 32.
#if defined(VELKO_SIM)
__forceinline__ __device__ void warpgroup_arrive() { ::sim::warpgroup_arrive(); }
__forceinline__ __device__ void warpgroup_commit_batch() { ::sim::warpgroup_commit_batch(); }
template <int N> __forceinline__ __device__ void warpgroup_wait() { ::sim::warpgroup_wait<N>(); }
__forceinline__ __device__ void cp_async_fence() { ::sim::cp_async_fence(); }
template <int N> __forceinline__ __device__ void cp_async_wait() { ::sim::cp_async_wait<N>(); }
__forceinline__ __device__ void named_barrier_sync(uint32_t id, uint32_t num_threads) {
    ::sim::named_barrier_sync(id, num_threads);
}
__forceinline__ __device__ void named_barrier_arrive(uint32_t id, uint32_t num_threads) {
    ::sim::named_barrier_arrive(id, num_threads);
}
__forceinline__ __device__ void fence_proxy_async() { ::sim::fence_proxy_async(); }
// lg2.approx.f32: the hardware base-2 logarithm approximation.
__forceinline__ __device__ float fast_log2(float x) { return ::sim::lg2_approx(x); }
#else
__forceinline__ __device__ void warpgroup_arrive() { cute::warpgroup_arrive(); }
__forceinline__ __device__ void warpgroup_commit_batch() { cute::warpgroup_commit_batch(); }
template <int N> __forceinline__ __device__ void warpgroup_wait() { cute::warpgroup_wait<N>(); }
__forceinline__ __device__ void cp_async_fence() { cute::cp_async_fence(); }
template <int N> __forceinline__ __device__ void cp_async_wait() { cute::cp_async_wait<N>(); }
__forceinline__ __device__ void named_barrier_sync(uint32_t id, uint32_t num_threads) {
    asm volatile("bar.sync %0, %1;" ::"r"(id), "r"(num_threads) : "memory");
}
__forceinline__ __device__ void named_barrier_arrive(uint32_t id, uint32_t num_threads) {
    asm volatile("bar.arrive %0, %1;" ::"r"(id), "r"(num_threads) : "memory");
}
__forceinline__ __device__ void fence_proxy_async() {
    asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
}
__forceinline__ __device__ float fast_log2(float x) {
    float y;
    asm("lg2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}
#endif

// ex2.approx.ftz.f32: the hardware base-2 exponential, subnormal inputs and results flushed to 0.
#if defined(VELKO_SIM)
__forceinline__ __device__ float fast_exp2(float x) { return ::sim::ex2_approx_ftz(x); }
#else
__forceinline__ __device__ float fast_exp2(float x) {
    float y;
    asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}
#endif

// Float to the element type, rounded to nearest even (cvt.rn). The simulator build rounds float16
// with the compiler's _Float16: CUTLASS's host fallback computes (1 << 31) - 1 for results between
// 2^-45 and 2^-44, a signed overflow (UBSan reports it; probabilities and outputs reach there).
#if defined(VELKO_SIM)
template <class Element> __forceinline__ __device__ Element to_element(float x) {
    if constexpr (std::is_same_v<Element, cutlass::half_t>) {
        if (x != x) return cutlass::half_t::bitcast(0x7fff);  // the device's canonical NaN
        const _Float16 h = static_cast<_Float16>(x);
        uint16_t bits;
        __builtin_memcpy(&bits, &h, sizeof(bits));
        return cutlass::half_t::bitcast(bits);
    } else {
        return static_cast<Element>(x);
    }
}
#else
template <class Element> __forceinline__ __device__ Element to_element(float x) { return static_cast<Element>(x); }
#endif

// FP8 (OCP e4m3) conversions, two values per instruction (sim/sm90_convert.cpp models them).
// cvt_f16x2_e4m3x2: the e4m3 pair in `pair` (upper byte to the upper half) widened to an f16 pair,
// exactly: every e4m3 value is a normal f16. cvt_e4m3x2_f32: hi to the upper byte, lo to the lower,
// rounded to nearest even with .satfinite (magnitudes past 448, infinities too, become +-448; NaN
// stays NaN); the f16x2 form does the same for the halves of an f16 pair.
#if defined(VELKO_SIM)
__forceinline__ __device__ uint32_t cvt_f16x2_e4m3x2(uint16_t pair) { return ::sim::cvt_f16x2_e4m3x2(pair); }
__forceinline__ __device__ uint16_t cvt_e4m3x2_f32(float hi, float lo) { return ::sim::cvt_e4m3x2_f32_satfinite(hi, lo); }
__forceinline__ __device__ uint16_t cvt_e4m3x2_f16x2(uint32_t pair) { return ::sim::cvt_e4m3x2_f16x2_satfinite(pair); }
#else
__forceinline__ __device__ uint32_t cvt_f16x2_e4m3x2(uint16_t pair) {
    uint32_t d;
    asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(d) : "h"(pair));
    return d;
}
__forceinline__ __device__ uint16_t cvt_e4m3x2_f32(float hi, float lo) {
    uint16_t d;
    asm("cvt.rn.satfinite.e4m3x2.f32 %0, %1, %2;" : "=h"(d) : "f"(hi), "f"(lo));
    return d;
}
__forceinline__ __device__ uint16_t cvt_e4m3x2_f16x2(uint32_t pair) {
    uint16_t d;
    asm("cvt.rn.satfinite.e4m3x2.f16x2 %0, %1;" : "=h"(d) : "r"(pair));
    return d;
}
#endif

// A fresh register fragment is undefined on the hardware. The simulator fills it with NaN, so that
// a value read before the kernel writes it (an accumulator a piece forgot to clear) shows in the
// results rather than whatever the host stack happened to hold; on the GPU it stays as it is.
template <class Fragment> __forceinline__ __device__ void undefined_registers(Fragment& f) {
#if defined(VELKO_SIM)
    for (int i = 0; i < int(cute::size(f)); ++i) f(i) = __builtin_nanf("");
#else
    (void)f;
#endif
}

// ---------------------------------------------------------------------------------------------
// mbarriers (a uint64_t in the block's shared memory, 8-byte aligned), clusters and distributed
// shared memory, register reallocation and elect.sync. Arrives are release, waits
// acquire; every asm carries a memory clobber so the compiler keeps shared accesses on their side.
#if defined(VELKO_SIM)
__forceinline__ __device__ void mbarrier_init(uint64_t* bar, uint32_t arrive_count) { ::sim::mbarrier_init(bar, arrive_count); }
__forceinline__ __device__ void fence_mbarrier_init() { ::sim::fence_mbarrier_init(); }
__forceinline__ __device__ void mbarrier_arrive(uint64_t* bar) { ::sim::mbarrier_arrive(bar); }
__forceinline__ __device__ void mbarrier_arrive_cluster(uint64_t* bar, uint32_t cta_rank) {
    ::sim::mbarrier_arrive_cluster(bar, cta_rank);
}
__forceinline__ __device__ void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) {
    ::sim::mbarrier_arrive_expect_tx(bar, bytes);
}
__forceinline__ __device__ bool mbarrier_try_wait_parity(uint64_t* bar, uint32_t parity) {
    return ::sim::mbarrier_try_wait_parity(bar, parity);
}

__forceinline__ __device__ uint32_t cluster_ctarank() { return ::sim::cluster_ctarank(); }
__forceinline__ __device__ uint32_t cluster_nctarank() { return ::sim::cluster_nctarank(); }
__forceinline__ __device__ void cluster_sync() { ::sim::cluster_sync(); }

template <int N> __forceinline__ __device__ void setmaxnreg_inc() {
    static_assert(N >= 24 && N <= 256 && N % 8 == 0, "setmaxnreg: N must be a multiple of 8 in [24, 256]");
    ::sim::setmaxnreg(true, N);
}
template <int N> __forceinline__ __device__ void setmaxnreg_dec() {
    static_assert(N >= 24 && N <= 256 && N % 8 == 0, "setmaxnreg: N must be a multiple of 8 in [24, 256]");
    ::sim::setmaxnreg(false, N);
}
__forceinline__ __device__ bool elect_one_sync() { return ::sim::elect_sync(0xffffffffu); }

#else
__forceinline__ __device__ uint32_t smem_u32(const void* p) { return uint32_t(__cvta_generic_to_shared(p)); }
__forceinline__ __device__ void mbarrier_init(uint64_t* bar, uint32_t arrive_count) {
    asm volatile("mbarrier.init.shared::cta.b64 [%0], %1;" ::"r"(smem_u32(bar)), "r"(arrive_count) : "memory");
}
__forceinline__ __device__ void fence_mbarrier_init() {
    asm volatile("fence.mbarrier_init.release.cluster;" ::: "memory");
}
__forceinline__ __device__ void mbarrier_arrive(uint64_t* bar) {
    asm volatile("mbarrier.arrive.release.cta.shared::cta.b64 _, [%0];" ::"r"(smem_u32(bar)) : "memory");
}
// One arrival on the barrier at bar's offset in cluster block cta_rank (this block's too), released
// at CTA scope: the bare SYNCS.ARRIVE (.release.cluster puts MEMBAR.ALL.GPU before it). A consumer
// warp frees a stage with it, for the loading block (this one, or a peer multicasting into this
// block's copy) to refill once its wait sees the phase. That order needs no more: the warp only
// read the stage, through MMAs whose reads are complete at their wgmma.wait_group, which the arrive
// follows, so no write issued after the phase completes can reach them; its one write, the zeros of
// the first tile's rows past the sequence, goes to this block's own shared memory, is performed at
// CTA scope (the proxy fence after it) before the MMAs read it, and the release keeps it before the
// arrive. No data goes to the waiting block, so a cluster-scope release, cumulative for the threads
// of other blocks (needed when a peer must see what was written before the arrive, in its window or
// in global memory), buys nothing here. Weaker breaks: an arrive before the MMA wait lets the refill
// overwrite operands still being read; a relaxed arrive does not keep the zeros before it. The
// simulator's weak mode publishes nothing to another block through this arrive.
__forceinline__ __device__ void mbarrier_arrive_cluster(uint64_t* bar, uint32_t cta_rank) {
    asm volatile(
        "{\n\t.reg .b32 remote;\n\t"
        "mapa.shared::cluster.u32 remote, %0, %1;\n\t"
        "mbarrier.arrive.release.cta.shared::cluster.b64 _, [remote];\n\t}" ::"r"(smem_u32(bar)),
        "r"(cta_rank)
        : "memory");
}
__forceinline__ __device__ void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) {
    asm volatile("mbarrier.arrive.expect_tx.release.cta.shared::cta.b64 _, [%0], %1;" ::"r"(smem_u32(bar)), "r"(bytes)
                 : "memory");
}
__forceinline__ __device__ bool mbarrier_try_wait_parity(uint64_t* bar, uint32_t parity) {
    uint32_t done;
    asm volatile(
        "{\n\t.reg .pred p;\n\t"
        "mbarrier.try_wait.parity.acquire.cta.shared::cta.b64 p, [%1], %2;\n\t"
        "selp.u32 %0, 1, 0, p;\n\t}"
        : "=r"(done)
        : "r"(smem_u32(bar)), "r"(parity)
        : "memory");
    return done != 0;
}
// Special registers of the cluster.
#define VELKO_ARCH_SREG_U32(fn, reg)                                  \
    __forceinline__ __device__ uint32_t fn() {                        \
        uint32_t r;                                                   \
        asm volatile("mov.u32 %0, %%" reg ";" : "=r"(r));             \
        return r;                                                     \
    }
VELKO_ARCH_SREG_U32(cluster_ctarank, "cluster_ctarank")
VELKO_ARCH_SREG_U32(cluster_nctarank, "cluster_nctarank")
#undef VELKO_ARCH_SREG_U32
// barrier.cluster arrive (release) then wait (acquire): every block of the cluster has arrived.
__forceinline__ __device__ void cluster_sync() {
    asm volatile("barrier.cluster.arrive.release.aligned;" ::: "memory");
    asm volatile("barrier.cluster.wait.acquire.aligned;" ::: "memory");
}

template <int N> __forceinline__ __device__ void setmaxnreg_inc() {
    static_assert(N >= 24 && N <= 256 && N % 8 == 0, "setmaxnreg: N must be a multiple of 8 in [24, 256]");
    asm volatile("setmaxnreg.inc.sync.aligned.u32 %0;" ::"n"(N));
}
template <int N> __forceinline__ __device__ void setmaxnreg_dec() {
    static_assert(N >= 24 && N <= 256 && N % 8 == 0, "setmaxnreg: N must be a multiple of 8 in [24, 256]");
    asm volatile("setmaxnreg.dec.sync.aligned.u32 %0;" ::"n"(N));
}
__forceinline__ __device__ bool elect_one_sync() {
    uint32_t leader;
    asm volatile(
        "{\n\t.reg .pred p;\n\t"
        "elect.sync _|p, %1;\n\t"
        "selp.u32 %0, 1, 0, p;\n\t}"
        : "=r"(leader)
        : "r"(0xffffffffu));
    return leader != 0;
}
#endif

// Loop over try_wait (which itself suspends the thread for a while).
__forceinline__ __device__ void mbarrier_wait_parity(uint64_t* bar, uint32_t parity) {
    while (!mbarrier_try_wait_parity(bar, parity)) {
    }
}

// Stops the launch from a device check in a kernel that runs warpgroup MMAs. On the GPU it is a
// bare trap: a printf would be a function call, and ptxas serialises every wgmma of a function
// that makes one (advisory C7510). The simulator prints the check's report line first.
__forceinline__ __device__ void stop_launch(const char* report) {
#if defined(VELKO_SIM)
    ::sim::device_printf("%s", report);
    ::sim::trap();
#else
    (void)report;
    __trap();
#endif
}

// Global memory outside cp.async: plain loads and stores. In the simulator each is checked
// (alignment, the launch's buffers) and ordered as the weak model of sim/global_memory.h says.
#if defined(VELKO_SIM)
template <class T> __forceinline__ __device__ T ld_global(const T* ptr) { return ::sim::global_load(ptr); }
template <class T> __forceinline__ __device__ void st_global(T* ptr, const T& value) { ::sim::global_store(ptr, value); }
#else
template <class T> __forceinline__ __device__ T ld_global(const T* ptr) { return *ptr; }
template <class T> __forceinline__ __device__ void st_global(T* ptr, const T& value) { *ptr = value; }
#endif

// The hand-off of results between blocks of one launch (the merge of a split sequence's pieces,
// mla_merge.h): atom.add.gpu.s32, relaxed (the old value), and fence.sc.gpu (__threadfence),
// which orders this block's global accesses before it against those after it for every thread
// of the device. The simulator's weak mode publishes a block's buffered stores at the fence and
// drops its L1 copies; the relaxed atomic publishes nothing but its own word.
#if defined(VELKO_SIM)
__forceinline__ __device__ int atomic_add(int* ptr, int value) { return ::sim::global_atomic_add(ptr, value, false); }
__forceinline__ __device__ void threadfence() { ::sim::global_fence(); }
#else
__forceinline__ __device__ int atomic_add(int* ptr, int value) { return atomicAdd(ptr, value); }
__forceinline__ __device__ void threadfence() { __threadfence(); }
#endif

// ---------------------------------------------------------------------------------------------
// TMA: tiled loads of a box of a tensor map (CUtensorMap, 128 bytes, 64-byte aligned, in the
// kernel's parameter record or in global memory) into shared memory. One thread issues each load;
// the bytes land asynchronously and the mbarrier `bar` (in the destination's shared memory)
// receives complete_tx for the whole box, out-of-bounds elements (filled) included. Coordinates
// are element indices, c0 the innermost dimension, and may be negative or past the end. The
// multicast form writes the same box at the same shared offset of every block of the cluster
// whose bit is set in cta_mask (bit i = cluster rank i); each of those blocks' barriers at bar's
// offset receives complete_tx for its copy. The destination must be 128-byte aligned and aligned
// to the swizzle's repeat period (1024 bytes for 128-byte swizzle).
#if defined(VELKO_SIM)
__forceinline__ __device__ void tma_load_4d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0, int c1,
                                            int c2, int c3) {
    const int32_t c[] = {c0, c1, c2, c3};
    ::sim::tma_load(map, bar, smem_dst, c, 4, false, 0);
}
__forceinline__ __device__ void tma_load_multicast_4d(const CUtensorMap* map, uint64_t* bar, uint16_t cta_mask,
                                                      void* smem_dst, int c0, int c1, int c2, int c3) {
    const int32_t c[] = {c0, c1, c2, c3};
    ::sim::tma_load(map, bar, smem_dst, c, 4, true, cta_mask);
}
__forceinline__ __device__ void tma_load_5d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0, int c1,
                                            int c2, int c3, int c4) {
    const int32_t c[] = {c0, c1, c2, c3, c4};
    ::sim::tma_load(map, bar, smem_dst, c, 5, false, 0);
}
__forceinline__ __device__ void tma_load_multicast_5d(const CUtensorMap* map, uint64_t* bar, uint16_t cta_mask,
                                                      void* smem_dst, int c0, int c1, int c2, int c3, int c4) {
    const int32_t c[] = {c0, c1, c2, c3, c4};
    ::sim::tma_load(map, bar, smem_dst, c, 5, true, cta_mask);
}
__forceinline__ __device__ void prefetch_tensormap(const CUtensorMap* map) { ::sim::prefetch_tensormap(map); }
#else
// Operands: destination and barrier as 32-bit shared addresses (a shared::cta address of the
// executing block is a valid shared::cluster address), the map as a 64-bit generic address.
#define VELKO_TMA_LOAD(RANK, COORDS, ...)                                                                      \
    asm volatile("cp.async.bulk.tensor." #RANK "d.shared::cluster.global.mbarrier::complete_tx::bytes"        \
                 " [%0], [%1, {" COORDS "}], [%2];" ::"r"(uint32_t(__cvta_generic_to_shared(smem_dst))),      \
                 "l"(reinterpret_cast<uint64_t>(map)), "r"(uint32_t(__cvta_generic_to_shared(bar))), __VA_ARGS__ \
                 : "memory")
#define VELKO_TMA_LOAD_MC(RANK, COORDS, ...)                                                                    \
    asm volatile("cp.async.bulk.tensor." #RANK "d.shared::cluster.global.mbarrier::complete_tx::bytes"          \
                 ".multicast::cluster [%0], [%1, {" COORDS "}], [%2], %3;" ::"r"(                                 \
                     uint32_t(__cvta_generic_to_shared(smem_dst))),                                                \
                 "l"(reinterpret_cast<uint64_t>(map)), "r"(uint32_t(__cvta_generic_to_shared(bar))), "h"(cta_mask), \
                 __VA_ARGS__                                                                                       \
                 : "memory")
__forceinline__ __device__ void tma_load_4d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0, int c1,
                                            int c2, int c3) {
    VELKO_TMA_LOAD(4, "%3, %4, %5, %6", "r"(c0), "r"(c1), "r"(c2), "r"(c3));
}
__forceinline__ __device__ void tma_load_multicast_4d(const CUtensorMap* map, uint64_t* bar, uint16_t cta_mask,
                                                      void* smem_dst, int c0, int c1, int c2, int c3) {
    VELKO_TMA_LOAD_MC(4, "%4, %5, %6, %7", "r"(c0), "r"(c1), "r"(c2), "r"(c3));
}
__forceinline__ __device__ void tma_load_5d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0, int c1,
                                            int c2, int c3, int c4) {
    VELKO_TMA_LOAD(5, "%3, %4, %5, %6, %7", "r"(c0), "r"(c1), "r"(c2), "r"(c3), "r"(c4));
}
__forceinline__ __device__ void tma_load_multicast_5d(const CUtensorMap* map, uint64_t* bar, uint16_t cta_mask,
                                                      void* smem_dst, int c0, int c1, int c2, int c3, int c4) {
    VELKO_TMA_LOAD_MC(5, "%4, %5, %6, %7, %8", "r"(c0), "r"(c1), "r"(c2), "r"(c3), "r"(c4));
}
#undef VELKO_TMA_LOAD
#undef VELKO_TMA_LOAD_MC
__forceinline__ __device__ void prefetch_tensormap(const CUtensorMap* map) {
    asm volatile("prefetch.tensormap [%0];" ::"l"(reinterpret_cast<uint64_t>(map)) : "memory");
}
#endif

// Host: cuTensorMapEncodeTiled, same signature and results. The GPU build takes the driver's
// function from the runtime (cudaGetDriverEntryPointByVersion, resolved once), so the library
// still loads where no driver is installed; there it returns CUDA_ERROR_NOT_FOUND. The simulator
// encodes for the simulated device with the driver's validation.
inline CUresult encode_tensor_map_tiled(CUtensorMap* map, CUtensorMapDataType dtype, cuuint32_t rank,
                                        void* global_address, const cuuint64_t* global_dim,
                                        const cuuint64_t* global_strides, const cuuint32_t* box_dim,
                                        const cuuint32_t* element_strides, CUtensorMapInterleave interleave,
                                        CUtensorMapSwizzle swizzle, CUtensorMapL2promotion l2_promotion,
                                        CUtensorMapFloatOOBfill oob_fill) {
#if defined(VELKO_SIM)
    return ::sim::encode_tensor_map_tiled(map, dtype, rank, global_address, global_dim, global_strides, box_dim,
                                          element_strides, interleave, swizzle, l2_promotion, oob_fill);
#else
    // The driver's own declaration gives the type (CUTLASS includes <cudaTypedefs.h> inside its
    // namespace, so the PFN_ names are not reliably global); decltype does not reference the symbol.
    using EncodeFn = decltype(&cuTensorMapEncodeTiled);
    static const EncodeFn encode = [] {
        void* fn = nullptr;
        cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
        if (cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &fn, 12000, cudaEnableDefault, &status) !=
                cudaSuccess ||
            status != cudaDriverEntryPointSuccess) {
            (void)cudaGetLastError();  // not the next launch's error
            fn = nullptr;
        }
        return reinterpret_cast<EncodeFn>(fn);
    }();
    if (encode == nullptr) return CUDA_ERROR_NOT_FOUND;
    return encode(map, dtype, rank, global_address, global_dim, global_strides, box_dim, element_strides, interleave,
                  swizzle, l2_promotion, oob_fill);
#endif
}

// Host side: configured launches and the dynamic shared memory attribute, through the runtime
// (the real one, or the simulator's).
template <auto Kernel, class Params>
inline void launch(dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, const Params& params) {
#if defined(VELKO_SIM)
    ::sim::launch<Kernel>(grid, block, dynamic_smem, stream, params);
#else
    Kernel<<<grid, block, dynamic_smem, stream>>>(params);
#endif
}

template <auto Kernel>
inline cudaError_t set_max_dynamic_smem(int bytes) {
    return cudaFuncSetAttribute(reinterpret_cast<const void*>(Kernel),
                                cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

// A launch with a thread-block cluster shape (cudaLaunchKernelEx with the cluster dimension
// attribute, in both builds).
template <auto Kernel, class Params>
inline void launch_cluster(dim3 grid, dim3 block, dim3 cluster, size_t dynamic_smem, cudaStream_t stream,
                           const Params& params) {
#if defined(VELKO_SIM)
    (void)::sim::detail::KernelEntry<Kernel>::registered;  // what nvcc's registration does
#endif
    cudaLaunchAttribute attr[1];
    attr[0].id = cudaLaunchAttributeClusterDimension;
    attr[0].val.clusterDim.x = cluster.x;
    attr[0].val.clusterDim.y = cluster.y;
    attr[0].val.clusterDim.z = cluster.z;
    // In field order (grid, block, dynamic shared memory, stream, attributes): the simulator
    // build's builtin macros take the names gridDim and blockDim.
    cudaLaunchConfig_t cfg{grid, block, dynamic_smem, stream, attr, 1};
    (void)cudaLaunchKernelEx(&cfg, Kernel, params);
}

}  // namespace arch
}  // namespace velko
