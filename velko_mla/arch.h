#pragma once
// Device seam: the one place where the GPU build (nvcc, sm_90a) and the simulator build
// (host compiler + sim/) differ for kernel code. Kernels and launchers name only velko::arch.

#include <cstddef>
#include <cstdint>

#include <cute/tensor.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/copy_traits_sm90.hpp>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#if defined(VELKO_SIM)
#include "sim/sm90.h"
#else
#include <cute/arch/copy_sm80.hpp>
#include <cute/arch/copy_sm90.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cutlass/arch/barrier.h>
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

// Copy atoms: 16-byte global-to-shared asynchronous copy and the 4-matrix stmatrix.
#if defined(VELKO_SIM)
using CpAsync16 = ::sim::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t, cute::uint128_t>;
using CpAsync16Zfill = ::sim::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t, cute::uint128_t>;
using StMatrix_x4 = ::sim::SM90_U32x4_STSM_N;
#else
using CpAsync16 = cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t, cute::uint128_t>;
using CpAsync16Zfill = cute::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t, cute::uint128_t>;
using StMatrix_x4 = cute::SM90_U32x4_STSM_N;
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

// Global memory accesses outside cp.async, so the simulator can count the traffic.
template <class T> __forceinline__ __device__ T ld_global(const T* ptr) {
#if defined(VELKO_SIM)
    ::sim::count_global_read(sizeof(T));
#endif
    return *ptr;
}
template <class T> __forceinline__ __device__ void st_global(T* ptr, const T& value) {
#if defined(VELKO_SIM)
    ::sim::count_global_write(sizeof(T));
#endif
    *ptr = value;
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

}  // namespace arch
}  // namespace velko
