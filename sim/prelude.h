#pragma once
// Force-included first into every device-code TU of the simulator build: CUDA's execution-space
// keywords, builtins and intrinsics as plain host code running on the simulated device (sim/core.h).
// It must coexist with torch and CuTe/CUTLASS headers, so it defines no macro that could collide
// with them beyond CUDA's own spellings.

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// Static shared variables are declared with VELKO_SHARED (velko_mla/arch.h), which gives each
// block its own instance: a static thread_local would be shared by the blocks of a cluster (one
// OS thread runs them all) and keep the previous block's values. A plain static __shared__ does
// not compile here. (host_defines.h keeps a predefined __shared__.)
#define __shared__ static_assert(false, "declare static shared variables with VELKO_SHARED(type, name)");

// CUDA's host headers first (__host__/__device__/__global__ empty, __forceinline__, __align__): they
// use the names threadIdx/gridDim/warpSize themselves, so they must be parsed before the macros
// below. (__noinline__ stays undefined: GCC and libstdc++ spell the attribute that way.)
#include <cuda_runtime.h>
#include <device_launch_parameters.h>

#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif

// CuTe asks for shared-window offsets through this intrinsic once it is activated.
#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1

#include "sim/core.h"
#include "sim/global_memory.h"

inline size_t __cvta_generic_to_shared(const void* ptr) { return ::sim::smem_offset(ptr); }

// Safety net: a real SM90 atom, warpgroup op or NamedBarrier reached in this build would fall back
// to a silent no-op on the host; make it a loud error instead (also under -DNDEBUG).
#include <cute/config.hpp>
#include <cutlass/detail/helper_macros.hpp>
#undef CUTE_INVALID_CONTROL_PATH
#define CUTE_INVALID_CONTROL_PATH(x) ::sim::fatal(x)
#undef CUTLASS_NOT_IMPLEMENTED
#define CUTLASS_NOT_IMPLEMENTED() ::sim::fatal(__PRETTY_FUNCTION__)

// Builtin variables of the running fiber.
#define threadIdx (::sim::detail::running_thread()->thread_idx)
#define blockIdx (::sim::detail::running_block()->block_idx)
#define blockDim (::sim::detail::running_block()->block_dim)
#define gridDim (::sim::detail::running_block()->grid_dim)

// ---- synchronisation ----------------------------------------------------------------------------
inline void __syncthreads() { ::sim::bar_sync(0, unsigned(::sim::block_threads()), "__syncthreads"); }
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::sim::syncwarp(mask); }
// All threads of a block share one OS thread: ordering the compiler is all a fence has to do.
inline void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }
// A device-scope fence publishes the block's global stores (sim/global_memory.h).
inline void __threadfence() { ::sim::global_fence(); }
[[noreturn]] inline void __trap() { ::sim::trap(); }

// ---- warp shuffles (any trivially copyable value of up to 8 bytes; 64-bit as two 32-bit moves) ----
namespace sim::detail {
template <class T> inline T shfl(ShflMode mode, unsigned mask, T v, int arg, int width) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "shuffle of a value wider than 64 bits");
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    bits = ::sim::shfl_sync(mode, mask, bits, arg, width);
    T out;
    std::memcpy(&out, &bits, sizeof(T));
    return out;
}
}  // namespace sim::detail
template <class T> inline T __shfl_sync(unsigned mask, T v, int src_lane, int width = 32) {
    return ::sim::detail::shfl(::sim::ShflMode::idx, mask, v, src_lane, width);
}
template <class T> inline T __shfl_up_sync(unsigned mask, T v, unsigned delta, int width = 32) {
    return ::sim::detail::shfl(::sim::ShflMode::up, mask, v, int(delta), width);
}
template <class T> inline T __shfl_down_sync(unsigned mask, T v, unsigned delta, int width = 32) {
    return ::sim::detail::shfl(::sim::ShflMode::down, mask, v, int(delta), width);
}
template <class T> inline T __shfl_xor_sync(unsigned mask, T v, int lane_mask, int width = 32) {
    return ::sim::detail::shfl(::sim::ShflMode::bfly, mask, v, lane_mask, width);
}

// ---- float intrinsics (IEEE round-to-nearest; the build uses -ffp-contract=off) -----------------
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline unsigned __float_as_uint(float x) { return std::bit_cast<unsigned>(x); }
inline float __uint_as_float(unsigned x) { return std::bit_cast<float>(x); }
inline int __float_as_int(float x) { return std::bit_cast<int>(x); }
inline float __int_as_float(int x) { return std::bit_cast<float>(x); }

// ---- device printf: kernels live in namespace velko, so their unqualified printf finds this ----
namespace velko {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class... A> inline int printf(const char* fmt, A... args) { return ::sim::device_printf(fmt, args...); }
#pragma GCC diagnostic pop
}  // namespace velko

// ---- device image of this TU ----------------------------------------------------------------------
// Like nvcc's generated initialiser: the image registers when the TU is loaded (kernels instantiated
// here register into it while it is current) and an exit handler unregisters it.
namespace {
::sim::Image* velko_sim_image_handle_ = nullptr;
void velko_sim_unregister_image_() { ::sim::unregister_image(velko_sim_image_handle_); }
struct Velko_sim_image_registration {
    Velko_sim_image_registration() {
        velko_sim_image_handle_ = ::sim::register_image(__BASE_FILE__);
        std::atexit(&velko_sim_unregister_image_);
    }
};
const Velko_sim_image_registration velko_sim_image_registration_;
}  // namespace
