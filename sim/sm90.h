#pragma once
// The simulated SM 9.0a instructions as CuTe atoms and sync primitives (names as in CuTe/CUTLASS,
// namespace sim). velko_mla/arch.h picks these in the simulator build. Each op type inherits its
// cute::MMA_Traits / cute::Copy_Traits from the real op, so make_tiled_mma, partition_fragment_*,
// cute::gemm (GMMA mma_unpack), make_tiled_copy and cute::copy work unchanged and end in the
// model (sim/sm90_model.h, sim/sm90_*.cpp).

#include <cstddef>
#include <cstdint>
#include <utility>

#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "sim/core.h"
#include "sim/global_memory.h"
#include "sim/sm90_model.h"

namespace sim {

namespace detail {
namespace GMMA = cute::SM90::GMMA;

template <int N, MmaElem E, bool RS, GMMA::Major A, GMMA::Major B, GMMA::ScaleIn SA, GMMA::ScaleIn SB>
struct WgmmaCfg {
    static_assert(!RS || A == GMMA::Major::K, "Register source operand A must have K major layout.");
    static constexpr WgmmaOp op{N, E, RS, A == GMMA::Major::MN, B == GMMA::Major::MN,
                                SA == GMMA::ScaleIn::Neg, SB == GMMA::ScaleIn::Neg};
};

template <std::size_t, class T> using always_t = T;

// mma_unpack passes `fma` as a function pointer: it must be one static, non-template,
// non-overloaded function. The index sequence spells out its N/2 accumulator parameters.
// Its register address arrays are the model's bookkeeping, not kernel stores: the kernel units'
// store instrumentation stays out of them.
template <class Cfg, class Seq> struct WgmmaSS;
template <class Cfg, std::size_t... I> struct WgmmaSS<Cfg, std::index_sequence<I...>> {
    using DRegisters = void;
    using ARegisters = uint64_t[1];
    using BRegisters = uint64_t[1];
    using CRegisters = float[sizeof...(I)];

    __attribute__((no_sanitize("thread"))) static void fma(uint64_t const& desc_a, uint64_t const& desc_b,
                                                           always_t<I, float&>... d, GMMA::ScaleOut const scale_d) {
        float* regs[] = {&d...};
        wgmma_issue(Cfg::op, desc_a, nullptr, desc_b, regs, int(scale_d));
    }
};
template <class Cfg, class Seq> struct WgmmaRS;
template <class Cfg, std::size_t... I> struct WgmmaRS<Cfg, std::index_sequence<I...>> {
    using DRegisters = void;
    using ARegisters = uint32_t[4];
    using BRegisters = uint64_t[1];
    using CRegisters = float[sizeof...(I)];

    __attribute__((no_sanitize("thread"))) static void fma(uint32_t const& a0, uint32_t const& a1,
                                                           uint32_t const& a2, uint32_t const& a3,
                                                           uint64_t const& desc_b, always_t<I, float&>... d,
                                                           GMMA::ScaleOut const scale_d) {
        const uint32_t* a[] = {&a0, &a1, &a2, &a3};
        float* regs[] = {&d...};
        wgmma_issue(Cfg::op, 0, a, desc_b, regs, int(scale_d));
    }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Warpgroup MMA atoms: m64nNk16, f32 += {bf16, f16} x {bf16, f16}, SS and RS.
#define VELKO_SIM_WGMMA(NAME, N, ELEM, FORM, RS)                                                      \
    namespace sim {                                                                                   \
    template <cute::SM90::GMMA::Major tnspA, cute::SM90::GMMA::Major tnspB,                           \
              cute::SM90::GMMA::ScaleIn scaleA = cute::SM90::GMMA::ScaleIn::One,                      \
              cute::SM90::GMMA::ScaleIn scaleB = cute::SM90::GMMA::ScaleIn::One>                      \
    struct NAME : detail::FORM<detail::WgmmaCfg<N, MmaElem::ELEM, RS, tnspA, tnspB, scaleA, scaleB>, \
                               std::make_index_sequence<N / 2>> {};                                   \
    }                                                                                                 \
    namespace cute {                                                                                  \
    template <SM90::GMMA::Major tnspA, SM90::GMMA::Major tnspB, SM90::GMMA::ScaleIn scaleA,           \
              SM90::GMMA::ScaleIn scaleB>                                                             \
    struct MMA_Traits<::sim::NAME<tnspA, tnspB, scaleA, scaleB>>                                      \
        : MMA_Traits<SM90::GMMA::NAME<tnspA, tnspB, scaleA, scaleB>> {};                              \
    }

#define VELKO_SIM_WGMMA_N(N)                                                               \
    VELKO_SIM_WGMMA(MMA_64x##N##x16_F32BF16BF16_SS, N, bf16, WgmmaSS, false)               \
    VELKO_SIM_WGMMA(MMA_64x##N##x16_F32BF16BF16_RS, N, bf16, WgmmaRS, true)                \
    VELKO_SIM_WGMMA(MMA_64x##N##x16_F32F16F16_SS, N, f16, WgmmaSS, false)                  \
    VELKO_SIM_WGMMA(MMA_64x##N##x16_F32F16F16_RS, N, f16, WgmmaRS, true)

}  // namespace sim

VELKO_SIM_WGMMA_N(8)
VELKO_SIM_WGMMA_N(16)
VELKO_SIM_WGMMA_N(32)
VELKO_SIM_WGMMA_N(64)
VELKO_SIM_WGMMA_N(96)
VELKO_SIM_WGMMA_N(128)
VELKO_SIM_WGMMA_N(192)
VELKO_SIM_WGMMA_N(256)

#undef VELKO_SIM_WGMMA_N
#undef VELKO_SIM_WGMMA

namespace sim {

template <int N> inline void warpgroup_wait() {
    static_assert(N >= 0 && N <= 7, "WGMMA wait: N must be in range [0, 7]");
    detail::wgmma_wait(N);
}

// ---------------------------------------------------------------------------------------------
// Copy atoms.
template <class TS, class TD = TS> struct SM80_CP_ASYNC_CACHEGLOBAL {
    using SRegisters = TS[1];
    using DRegisters = TD[1];
    static_assert(sizeof(TS) == sizeof(TD) && sizeof(TS) == 16, "cp.async.cg copies 16 bytes");
    static void copy(TS const& gmem_src, TD& smem_dst) { detail::cp_async_issue(&gmem_src, &smem_dst, 16); }
};

template <class TS, class TD = TS> struct SM80_CP_ASYNC_CACHEGLOBAL_ZFILL {
    using SRegisters = TS[1];
    using DRegisters = TD[1];
    static_assert(sizeof(TS) == sizeof(TD) && sizeof(TS) == 16, "cp.async.cg copies 16 bytes");
    static void copy(TS const& gmem_src, TD& smem_dst, bool pred) {
        detail::cp_async_issue(&gmem_src, &smem_dst, pred ? 16 : 0);
    }
};

struct SM90_U32x4_STSM_N {
    using SRegisters = uint32_t[4];
    using DRegisters = cute::uint128_t[1];
    static void copy(uint32_t const& r0, uint32_t const& r1, uint32_t const& r2, uint32_t const& r3,
                     cute::uint128_t& smem_row) {
        detail::stmatrix_x4(r0, r1, r2, r3, &smem_row);
    }
};

// A 16-byte store to global memory (CuTe's UniversalCopy<uint128_t> from shared memory or registers),
// as a checked st.global.v4.
struct GlobalStore16 {
    using SRegisters = cute::uint128_t[1];
    using DRegisters = cute::uint128_t[1];
    static void copy(cute::uint128_t const& src, cute::uint128_t& gmem_dst) { global_store(&gmem_dst, src); }
};

template <int N> inline void cp_async_wait() {
    static_assert(N >= 0, "cp.async.wait_group N must be >= 0");
    detail::cp_async_wait(N);
}

}  // namespace sim

namespace cute {

template <class S, class D>
struct Copy_Traits<::sim::SM80_CP_ASYNC_CACHEGLOBAL<S, D>> : Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL<S, D>> {};

// The zero-filling form needs a complete traits class: the real one's with() returns the real
// traits and its hidden-friend copy_unpack (the one that passes `pred`) would not be found for a
// derived class.
template <class S, class D> struct Copy_Traits<::sim::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<S, D>> {
    using ThrID = Layout<_1>;
    using SrcLayout = Layout<Shape<_1, Int<sizeof_bits<S>::value>>>;
    using DstLayout = Layout<Shape<_1, Int<sizeof_bits<D>::value>>>;
    using RefLayout = SrcLayout;

    bool pred = true;  // true = load, false = zero fill

    CUTE_HOST_DEVICE constexpr Copy_Traits with(bool p) const { return {p}; }

    template <class TS, class SLayout, class TD, class DLayout>
    CUTE_HOST_DEVICE friend constexpr void copy_unpack(Copy_Traits const& traits, Tensor<TS, SLayout> const& src,
                                                       Tensor<TD, DLayout>& dst) {
        static_assert(is_gmem<TS>::value, "Expected gmem source for cp.async.");
        static_assert(is_smem<TD>::value, "Expected smem destination for cp.async.");
        Tensor rS = recast<S>(src);
        Tensor rD = recast<D>(dst);
        CUTE_STATIC_ASSERT_V(size(rS) == Int<1>{}, "cp.async: src layout does not vectorize to 16 bytes");
        CUTE_STATIC_ASSERT_V(size(rD) == Int<1>{}, "cp.async: dst layout does not vectorize to 16 bytes");
        ::sim::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<S, D>::copy(rS[0], rD[0], traits.pred);
    }
};

template <> struct Copy_Traits<::sim::SM90_U32x4_STSM_N> : Copy_Traits<SM90_U32x4_STSM_N> {};
template <> struct Copy_Traits<::sim::GlobalStore16> : Copy_Traits<UniversalCopy<uint128_t>> {};

}  // namespace cute
