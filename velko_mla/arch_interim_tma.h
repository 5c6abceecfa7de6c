#pragma once
// Interim: the TMA names of velko::arch (tensor loads, multicast, prefetch, the tensor-map
// encoder; the fixed names of the asynchronous-machinery contract) for kernels written against
// them before the simulator's TMA model exists. The GPU build gets CuTe's forms and the driver's
// encoder through the runtime; the simulator build gets stubs that fault naming the instruction,
// and an encoder that refuses every map. When the TMA model lands with its own definitions in
// velko_mla/arch.h, this file and its #include at the end of arch.h go.

#include <cstdint>

#include <cuda.h>  // CUtensorMap and its enums (types only: the driver library is never linked)
#include <cuda_runtime_api.h>

#if !defined(VELKO_SIM)
#include <cute/arch/copy_sm90_desc.hpp>
#include <cute/arch/copy_sm90_tma.hpp>
#endif

namespace velko::arch {

#if defined(VELKO_SIM)
[[noreturn]] inline void tma_unmodelled(const char* instruction) {
    ::sim::fault(instruction, "not modelled by this simulator build");
}
template <class... C> inline void tma_load_4d(const CUtensorMap*, uint64_t*, void*, C...) {
    tma_unmodelled("cp.async.bulk.tensor.4d");
}
template <class... C> inline void tma_load_multicast_4d(const CUtensorMap*, uint64_t*, uint16_t, void*, C...) {
    tma_unmodelled("cp.async.bulk.tensor.4d.multicast::cluster");
}
template <class... C> inline void tma_prefetch_4d(const CUtensorMap*, C...) {
    tma_unmodelled("cp.async.bulk.prefetch.tensor.4d");
}
inline void prefetch_tensormap(const CUtensorMap*) { tma_unmodelled("prefetch.tensormap"); }
// The host side refuses every map, so no launch can reach the device functions above.
inline CUresult encode_tensor_map_tiled(CUtensorMap*, CUtensorMapDataType, cuuint32_t, void*, const cuuint64_t*,
                                        const cuuint64_t*, const cuuint32_t*, const cuuint32_t*,
                                        CUtensorMapInterleave, CUtensorMapSwizzle, CUtensorMapL2promotion,
                                        CUtensorMapFloatOOBfill) {
    return CUDA_ERROR_NOT_SUPPORTED;
}
#else
// No L2 cache hint (the evict-normal default), as the contract's signatures carry none.
inline constexpr uint64_t kTmaNoCacheHint = 0x1000000000000000ull;  // CacheHintSm90::EVICT_NORMAL
__forceinline__ __device__ void tma_load_2d(const CUtensorMap* map, uint64_t* bar, void* dst, int c0, int c1) {
    cute::SM90_TMA_LOAD_2D::copy(map, bar, kTmaNoCacheHint, dst, c0, c1);
}
__forceinline__ __device__ void tma_load_3d(const CUtensorMap* map, uint64_t* bar, void* dst, int c0, int c1, int c2) {
    cute::SM90_TMA_LOAD_3D::copy(map, bar, kTmaNoCacheHint, dst, c0, c1, c2);
}
__forceinline__ __device__ void tma_load_4d(const CUtensorMap* map, uint64_t* bar, void* dst, int c0, int c1, int c2,
                                            int c3) {
    cute::SM90_TMA_LOAD_4D::copy(map, bar, kTmaNoCacheHint, dst, c0, c1, c2, c3);
}
__forceinline__ __device__ void tma_load_5d(const CUtensorMap* map, uint64_t* bar, void* dst, int c0, int c1, int c2,
                                            int c3, int c4) {
    cute::SM90_TMA_LOAD_5D::copy(map, bar, kTmaNoCacheHint, dst, c0, c1, c2, c3, c4);
}
__forceinline__ __device__ void tma_load_multicast_2d(const CUtensorMap* map, uint64_t* bar, uint16_t mask, void* dst,
                                                      int c0, int c1) {
    cute::SM90_TMA_LOAD_MULTICAST_2D::copy(map, bar, mask, kTmaNoCacheHint, dst, c0, c1);
}
__forceinline__ __device__ void tma_load_multicast_3d(const CUtensorMap* map, uint64_t* bar, uint16_t mask, void* dst,
                                                      int c0, int c1, int c2) {
    cute::SM90_TMA_LOAD_MULTICAST_3D::copy(map, bar, mask, kTmaNoCacheHint, dst, c0, c1, c2);
}
__forceinline__ __device__ void tma_load_multicast_4d(const CUtensorMap* map, uint64_t* bar, uint16_t mask, void* dst,
                                                      int c0, int c1, int c2, int c3) {
    cute::SM90_TMA_LOAD_MULTICAST_4D::copy(map, bar, mask, kTmaNoCacheHint, dst, c0, c1, c2, c3);
}
__forceinline__ __device__ void tma_load_multicast_5d(const CUtensorMap* map, uint64_t* bar, uint16_t mask, void* dst,
                                                      int c0, int c1, int c2, int c3, int c4) {
    cute::SM90_TMA_LOAD_MULTICAST_5D::copy(map, bar, mask, kTmaNoCacheHint, dst, c0, c1, c2, c3, c4);
}
__forceinline__ __device__ void tma_prefetch_2d(const CUtensorMap* map, int c0, int c1) {
    cute::SM90_TMA_LOAD_2D::PREFETCH::copy(map, c0, c1);
}
__forceinline__ __device__ void tma_prefetch_3d(const CUtensorMap* map, int c0, int c1, int c2) {
    cute::SM90_TMA_LOAD_3D::PREFETCH::copy(map, c0, c1, c2);
}
__forceinline__ __device__ void tma_prefetch_4d(const CUtensorMap* map, int c0, int c1, int c2, int c3) {
    cute::SM90_TMA_LOAD_4D::PREFETCH::copy(map, c0, c1, c2, c3);
}
__forceinline__ __device__ void tma_prefetch_5d(const CUtensorMap* map, int c0, int c1, int c2, int c3, int c4) {
    cute::SM90_TMA_LOAD_5D::PREFETCH::copy(map, c0, c1, c2, c3, c4);
}
__forceinline__ __device__ void prefetch_tensormap(const CUtensorMap* map) {
    cute::prefetch_tma_descriptor(reinterpret_cast<const cute::TmaDescriptor*>(map));
}

// cuTensorMapEncodeTiled through the runtime's driver entry point (resolved once): the library
// never links the driver library itself.
using EncodeTiledFn = CUresult (*)(CUtensorMap*, CUtensorMapDataType, cuuint32_t, void*, const cuuint64_t*,
                                   const cuuint64_t*, const cuuint32_t*, const cuuint32_t*, CUtensorMapInterleave,
                                   CUtensorMapSwizzle, CUtensorMapL2promotion, CUtensorMapFloatOOBfill);
inline CUresult encode_tensor_map_tiled(CUtensorMap* map, CUtensorMapDataType dtype, cuuint32_t rank, void* address,
                                        const cuuint64_t* dims, const cuuint64_t* strides, const cuuint32_t* box,
                                        const cuuint32_t* element_strides, CUtensorMapInterleave interleave,
                                        CUtensorMapSwizzle swizzle, CUtensorMapL2promotion promotion,
                                        CUtensorMapFloatOOBfill fill) {
    static const EncodeTiledFn fn = [] {
        void* entry = nullptr;
        cudaDriverEntryPointQueryResult found{};
        if (cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &entry, 12000, cudaEnableDefault, &found) !=
                cudaSuccess ||
            found != cudaDriverEntryPointSuccess) {
            return EncodeTiledFn{nullptr};
        }
        return reinterpret_cast<EncodeTiledFn>(entry);
    }();
    if (fn == nullptr) return CUDA_ERROR_NOT_FOUND;
    return fn(map, dtype, rank, address, dims, strides, box, element_strides, interleave, swizzle, promotion, fill);
}
#endif

}  // namespace velko::arch
