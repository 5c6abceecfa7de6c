#pragma once
// The device primitives only the test kernels use, beside the kernels' own in velko_mla/arch.h and
// in the same namespace: each with its GPU form (the instruction the SASS checks look for) and its
// simulator form, picked per build as arch.h picks its own. No product source includes this header.

#include <cstdint>
#include <type_traits>

#include "velko_mla/arch.h"

namespace velko {
namespace arch {

// The 16-byte global-to-shared cp.async that fills the bytes past src-size with zeros.
#if defined(VELKO_SIM)
using CpAsync16Zfill = ::sim::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t, cute::uint128_t>;
#else
using CpAsync16Zfill = cute::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t, cute::uint128_t>;
#endif

// ---------------------------------------------------------------------------------------------
// mbarriers, clusters and distributed shared memory, volatile polls. As in arch.h, arrives are
// release, waits acquire, and every asm carries a memory clobber.
#if defined(VELKO_SIM)
__forceinline__ __device__ void mbarrier_expect_tx(uint64_t* bar, uint32_t bytes) { ::sim::mbarrier_expect_tx(bar, bytes); }
__forceinline__ __device__ bool mbarrier_test_wait_parity(uint64_t* bar, uint32_t parity) {
    return ::sim::mbarrier_test_wait_parity(bar, parity);
}
// complete_tx on the own block's barrier by a thread (what TMA does when its bytes land).
__forceinline__ __device__ void mbarrier_complete_tx(uint64_t* bar, uint32_t bytes) {
    ::sim::mbarrier_complete_tx(::sim::cluster_rank_of_current_block(), ::sim::smem_offset(bar), bytes,
                                "mbarrier.complete_tx.relaxed.cta.shared::cta.b64");
}
// The cluster-scope form of the remote arrive (arch.h's mbarrier_arrive_cluster releases at CTA
// scope only, enough to free a stage but not to publish data to another block).
__forceinline__ __device__ void mbarrier_arrive_cluster_release(uint64_t* bar, uint32_t cta_rank) {
    ::sim::mbarrier_arrive_cluster(bar, cta_rank, ::sim::Scope::cluster);
}
// The calling thread's register limit (simulator only: for tests of setmaxnreg).
__forceinline__ __device__ uint32_t current_max_registers() { return ::sim::current_max_registers(); }

__forceinline__ __device__ dim3 cluster_ctaid() { return ::sim::cluster_ctaid(); }
__forceinline__ __device__ dim3 cluster_nctaid() { return ::sim::cluster_nctaid(); }
__forceinline__ __device__ dim3 cluster_id() { return ::sim::cluster_id(); }
// The two halves of arch.h's cluster_sync, and the relaxed arrive.
__forceinline__ __device__ void cluster_arrive_release() { ::sim::cluster_arrive_release(); }
__forceinline__ __device__ void cluster_arrive_relaxed() { ::sim::cluster_arrive_relaxed(); }
__forceinline__ __device__ void cluster_wait_acquire() { ::sim::cluster_wait_acquire(); }
template <class T> __forceinline__ __device__ T* map_shared_rank(T* p, uint32_t cta_rank) {
    return static_cast<T*>(::sim::map_shared_rank(p, cta_rank));
}

// ld.volatile / st.volatile of a flag another thread (or block) writes: a poll that reads the
// same value again is a scheduling point for the simulator.
template <class T> __forceinline__ __device__ T ld_volatile(const T* p) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "ld_volatile of a value wider than 64 bits");
    T v = *static_cast<const volatile T*>(p);
    ::sim::poll_volatile_load(p, &v, sizeof(T));
    return v;
}
template <class T> __forceinline__ __device__ void st_volatile(T* p, T v) {
    *static_cast<volatile T*>(p) = v;
    ::sim::note_volatile_store(p);
}
#else
__forceinline__ __device__ void mbarrier_expect_tx(uint64_t* bar, uint32_t bytes) {
    asm volatile("mbarrier.expect_tx.relaxed.cta.shared::cta.b64 [%0], %1;" ::"r"(smem_u32(bar)), "r"(bytes) : "memory");
}
__forceinline__ __device__ bool mbarrier_test_wait_parity(uint64_t* bar, uint32_t parity) {
    uint32_t done;
    asm volatile(
        "{\n\t.reg .pred p;\n\t"
        "mbarrier.test_wait.parity.acquire.cta.shared::cta.b64 p, [%1], %2;\n\t"
        "selp.u32 %0, 1, 0, p;\n\t}"
        : "=r"(done)
        : "r"(smem_u32(bar)), "r"(parity)
        : "memory");
    return done != 0;
}
__forceinline__ __device__ void mbarrier_complete_tx(uint64_t* bar, uint32_t bytes) {
    asm volatile("mbarrier.complete_tx.relaxed.cta.shared::cta.b64 [%0], %1;" ::"r"(smem_u32(bar)), "r"(bytes)
                 : "memory");
}
// mapa + mbarrier.arrive.release.cluster.shared::cluster.b64: one arrival on the barrier at bar's
// offset in cluster block cta_rank, after the block's earlier writes (global memory, a peer's
// window) are visible to every thread of the cluster. ptxas emits MEMBAR.ALL.GPU before it.
__forceinline__ __device__ void mbarrier_arrive_cluster_release(uint64_t* bar, uint32_t cta_rank) {
    asm volatile(
        "{\n\t.reg .b32 remote;\n\t"
        "mapa.shared::cluster.u32 remote, %0, %1;\n\t"
        "mbarrier.arrive.release.cluster.shared::cluster.b64 _, [remote];\n\t}" ::"r"(smem_u32(bar)),
        "r"(cta_rank)
        : "memory");
}
// No such register: the limit is not observable on the device.
__forceinline__ __device__ uint32_t current_max_registers() { return 0; }

// The .x/.y/.z of a vector special register of the cluster.
#define VELKO_ARCH_SREG_DIM3(fn, reg)                                                                   \
    __forceinline__ __device__ dim3 fn() {                                                              \
        uint32_t x, y, z;                                                                               \
        asm volatile("mov.u32 %0, %%" reg ".x;\n\tmov.u32 %1, %%" reg ".y;\n\tmov.u32 %2, %%" reg ".z;" \
                     : "=r"(x), "=r"(y), "=r"(z));                                                      \
        return dim3(x, y, z);                                                                           \
    }
VELKO_ARCH_SREG_DIM3(cluster_ctaid, "cluster_ctaid")
VELKO_ARCH_SREG_DIM3(cluster_nctaid, "cluster_nctaid")
VELKO_ARCH_SREG_DIM3(cluster_id, "clusterid")
#undef VELKO_ARCH_SREG_DIM3
__forceinline__ __device__ void cluster_arrive_release() {
    asm volatile("barrier.cluster.arrive.release.aligned;" ::: "memory");
}
__forceinline__ __device__ void cluster_arrive_relaxed() {
    asm volatile("barrier.cluster.arrive.relaxed.aligned;" ::: "memory");
}
__forceinline__ __device__ void cluster_wait_acquire() {
    asm volatile("barrier.cluster.wait.acquire.aligned;" ::: "memory");
}
template <class T> __forceinline__ __device__ T* map_shared_rank(T* p, uint32_t cta_rank) {
    uint64_t out;
    asm volatile("mapa.u64 %0, %1, %2;" : "=l"(out) : "l"(reinterpret_cast<uint64_t>(p)), "r"(cta_rank));
    return reinterpret_cast<T*>(out);
}

template <class T> __forceinline__ __device__ T ld_volatile(const T* p) { return *static_cast<const volatile T*>(p); }
template <class T> __forceinline__ __device__ void st_volatile(T* p, T v) { *static_cast<volatile T*>(p) = v; }
#endif

// Global memory beyond arch.h's plain loads and stores: a volatile load of a global flag (never
// from L1), acquire loads, release stores and release atomic adds (the relaxed atomic add and the
// device-scope fence, which the kernels use too, are arch.h's). In the simulator each is checked and ordered as the weak model of sim/global_memory.h says.
#if defined(VELKO_SIM)
__forceinline__ __device__ int ld_volatile_global(const int* ptr) {
    return ::sim::global_load(ptr, ::sim::GlobalOp::load_volatile, "ld.volatile.global.s32");
}
__forceinline__ __device__ int ld_acquire(const int* ptr) {
    return ::sim::global_load(ptr, ::sim::GlobalOp::load_acquire, "ld.acquire.gpu.global.s32");
}
__forceinline__ __device__ void st_release(int* ptr, int value) {
    ::sim::global_store(ptr, value, ::sim::GlobalOp::store_release, "st.release.gpu.global.s32");
}
__forceinline__ __device__ int atomic_add_release(int* ptr, int value) { return ::sim::global_atomic_add(ptr, value, true); }
#else
__forceinline__ __device__ int ld_volatile_global(const int* ptr) { return *static_cast<const volatile int*>(ptr); }
__forceinline__ __device__ int ld_acquire(const int* ptr) {
    int v;
    asm volatile("ld.acquire.gpu.global.s32 %0, [%1];" : "=r"(v) : "l"(ptr) : "memory");
    return v;
}
__forceinline__ __device__ void st_release(int* ptr, int value) {
    asm volatile("st.release.gpu.global.s32 [%0], %1;" ::"l"(ptr), "r"(value) : "memory");
}
__forceinline__ __device__ int atomic_add_release(int* ptr, int value) {
    int old;
    asm volatile("atom.add.release.gpu.global.s32 %0, [%1], %2;" : "=r"(old) : "l"(ptr), "r"(value) : "memory");
    return old;
}
#endif

// ---------------------------------------------------------------------------------------------
// TMA loads of ranks 1-3 (arch.h has 4 and 5), the multicast load of a 2-d box, and the L2 prefetch of a box
// (cp.async.bulk.prefetch.tensor), with the operands and rules of arch.h's tma_load_4d and
// tma_load_multicast_4d.
#if defined(VELKO_SIM)
__forceinline__ __device__ void tma_load_1d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0) {
    const int32_t c[] = {c0};
    ::sim::tma_load(map, bar, smem_dst, c, 1, false, 0);
}
__forceinline__ __device__ void tma_load_2d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0, int c1) {
    const int32_t c[] = {c0, c1};
    ::sim::tma_load(map, bar, smem_dst, c, 2, false, 0);
}
__forceinline__ __device__ void tma_load_3d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0, int c1,
                                            int c2) {
    const int32_t c[] = {c0, c1, c2};
    ::sim::tma_load(map, bar, smem_dst, c, 3, false, 0);
}
__forceinline__ __device__ void tma_load_multicast_2d(const CUtensorMap* map, uint64_t* bar, uint16_t cta_mask,
                                                      void* smem_dst, int c0, int c1) {
    const int32_t c[] = {c0, c1};
    ::sim::tma_load(map, bar, smem_dst, c, 2, true, cta_mask);
}
__forceinline__ __device__ void tma_prefetch_1d(const CUtensorMap* map, int c0) {
    const int32_t c[] = {c0};
    ::sim::tma_prefetch(map, c, 1);
}
__forceinline__ __device__ void tma_prefetch_2d(const CUtensorMap* map, int c0, int c1) {
    const int32_t c[] = {c0, c1};
    ::sim::tma_prefetch(map, c, 2);
}
__forceinline__ __device__ void tma_prefetch_3d(const CUtensorMap* map, int c0, int c1, int c2) {
    const int32_t c[] = {c0, c1, c2};
    ::sim::tma_prefetch(map, c, 3);
}
__forceinline__ __device__ void tma_prefetch_4d(const CUtensorMap* map, int c0, int c1, int c2, int c3) {
    const int32_t c[] = {c0, c1, c2, c3};
    ::sim::tma_prefetch(map, c, 4);
}
__forceinline__ __device__ void tma_prefetch_5d(const CUtensorMap* map, int c0, int c1, int c2, int c3, int c4) {
    const int32_t c[] = {c0, c1, c2, c3, c4};
    ::sim::tma_prefetch(map, c, 5);
}
#else
#define VELKO_TMA_LOAD(RANK, COORDS, ...)                                                                      \
    asm volatile("cp.async.bulk.tensor." #RANK "d.shared::cluster.global.mbarrier::complete_tx::bytes"        \
                 " [%0], [%1, {" COORDS "}], [%2];" ::"r"(uint32_t(__cvta_generic_to_shared(smem_dst))),      \
                 "l"(reinterpret_cast<uint64_t>(map)), "r"(uint32_t(__cvta_generic_to_shared(bar))), __VA_ARGS__ \
                 : "memory")
#define VELKO_TMA_PREFETCH(RANK, COORDS, ...)                                                                  \
    asm volatile("cp.async.bulk.prefetch.tensor." #RANK "d.L2.global [%0, {" COORDS "}];" ::"l"(               \
                     reinterpret_cast<uint64_t>(map)),                                                         \
                 __VA_ARGS__                                                                                   \
                 : "memory")
__forceinline__ __device__ void tma_load_1d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0) {
    VELKO_TMA_LOAD(1, "%3", "r"(c0));
}
__forceinline__ __device__ void tma_load_2d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0, int c1) {
    VELKO_TMA_LOAD(2, "%3, %4", "r"(c0), "r"(c1));
}
__forceinline__ __device__ void tma_load_3d(const CUtensorMap* map, uint64_t* bar, void* smem_dst, int c0, int c1,
                                            int c2) {
    VELKO_TMA_LOAD(3, "%3, %4, %5", "r"(c0), "r"(c1), "r"(c2));
}
__forceinline__ __device__ void tma_load_multicast_2d(const CUtensorMap* map, uint64_t* bar, uint16_t cta_mask,
                                                      void* smem_dst, int c0, int c1) {
    asm volatile(
        "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster"
        " [%0], [%1, {%4, %5}], [%2], %3;" ::"r"(uint32_t(__cvta_generic_to_shared(smem_dst))),
        "l"(reinterpret_cast<uint64_t>(map)), "r"(uint32_t(__cvta_generic_to_shared(bar))), "h"(cta_mask), "r"(c0),
        "r"(c1)
        : "memory");
}
__forceinline__ __device__ void tma_prefetch_1d(const CUtensorMap* map, int c0) { VELKO_TMA_PREFETCH(1, "%1", "r"(c0)); }
__forceinline__ __device__ void tma_prefetch_2d(const CUtensorMap* map, int c0, int c1) {
    VELKO_TMA_PREFETCH(2, "%1, %2", "r"(c0), "r"(c1));
}
__forceinline__ __device__ void tma_prefetch_3d(const CUtensorMap* map, int c0, int c1, int c2) {
    VELKO_TMA_PREFETCH(3, "%1, %2, %3", "r"(c0), "r"(c1), "r"(c2));
}
__forceinline__ __device__ void tma_prefetch_4d(const CUtensorMap* map, int c0, int c1, int c2, int c3) {
    VELKO_TMA_PREFETCH(4, "%1, %2, %3, %4", "r"(c0), "r"(c1), "r"(c2), "r"(c3));
}
__forceinline__ __device__ void tma_prefetch_5d(const CUtensorMap* map, int c0, int c1, int c2, int c3, int c4) {
    VELKO_TMA_PREFETCH(5, "%1, %2, %3, %4, %5", "r"(c0), "r"(c1), "r"(c2), "r"(c3), "r"(c4));
}
#undef VELKO_TMA_LOAD
#undef VELKO_TMA_PREFETCH
#endif

// Host: clusters of more than 8 blocks (up to 16 on H100) need this opt-in.
template <auto Kernel>
inline cudaError_t set_non_portable_cluster_size_allowed() {
    return cudaFuncSetAttribute(reinterpret_cast<const void*>(Kernel),
                                cudaFuncAttributeNonPortableClusterSizeAllowed, 1);
}

}  // namespace arch
}  // namespace velko
