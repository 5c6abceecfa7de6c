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

// CuTe advances a GMMA descriptor iterator by writing the two 32-bit halves of a new descriptor
// and then copying it as one 64-bit word: on the host, a load that spans two narrower stores
// stalls on store forwarding, in the loop that issues the MMAs. The same value (low half advanced
// modulo 2^32, high half kept) computed in one 64-bit register, for the index type of cute's
// tensor slicing.
template <>
inline cute::SM90::GMMA::DescriptorIterator cute::SM90::GMMA::DescriptorIterator::operator+ <int>(int const& offset) const {
    const uint64_t d = desc_.desc_;
    return {GmmaDescriptor((d & 0xffffffff00000000ull) | uint32_t(uint32_t(d) + uint32_t(offset)))};
}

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

    __attribute__((no_sanitize("address"))) static void fma(uint64_t const& desc_a, uint64_t const& desc_b,
                                                           always_t<I, float&>... d, GMMA::ScaleOut const scale_d) {
        float* regs[] = {&d...};
        wgmma_issue(Cfg::op, desc_a, nullptr, nullptr, desc_b, regs[0], regs, int(scale_d));
    }
};
template <class Cfg, class Seq> struct WgmmaRS;
template <class Cfg, std::size_t... I> struct WgmmaRS<Cfg, std::index_sequence<I...>> {
    using DRegisters = void;
    using ARegisters = uint32_t[4];
    using BRegisters = uint64_t[1];
    using CRegisters = float[sizeof...(I)];

    __attribute__((no_sanitize("address"))) static void fma(uint32_t const& a0, uint32_t const& a1,
                                                           uint32_t const& a2, uint32_t const& a3,
                                                           uint64_t const& desc_b, always_t<I, float&>... d,
                                                           GMMA::ScaleOut const scale_d) {
        const uint32_t* a[] = {&a0, &a1, &a2, &a3};
        float* regs[] = {&d...};
        wgmma_issue(Cfg::op, 0, nullptr, a, desc_b, regs[0], regs, int(scale_d));
    }
};

// A fragment layout that maps index i to offset i (a CuTe register fragment, or a slice of one, in
// its natural order), decided at compile time.
template <class Layout> constexpr bool ascending_layout() {
    if constexpr (!cute::is_static<Layout>::value) {
        return false;
    } else {
        constexpr Layout l{};
        for (int i = 0; i < int(cute::size(l)); ++i)
            if (int(l(i)) != i) return false;
        return true;
    }
}

// The 64-bit descriptor a tensor of GMMA descriptors yields at index 0, read as the two 32-bit
// halves the iterator keeps (its advance rewrites the low half only): a 64-bit read right after
// two 32-bit stores would stall on store forwarding.
template <class Engine, class Layout> inline uint64_t gmma_desc_at0(cute::Tensor<Engine, Layout> const& t) {
    const cute::GMMA::DescriptorIterator& it = t.data();
    const uint32_t lo = it.desc_.reg32_[0] + uint32_t(t.layout()(0));
    return uint64_t(it.desc_.reg32_[1]) << 32 | lo;
}

// The register address arrays of a fragment that is not one ascending array: the model's
// bookkeeping, out of the kernel units' store instrumentation.
template <int R, class Tensor> __attribute__((no_sanitize("address"), noinline)) void fragment_addresses(Tensor& t, float** out) {
    for (int i = 0; i < R; ++i) out[i] = &t(i);
}
template <class Tensor> __attribute__((no_sanitize("address"), noinline)) void a_fragment_addresses(Tensor const& t, const uint32_t** out) {
    for (int i = 0; i < 4; ++i) out[i] = &t(i);
}

// cute::gemm's unpacking of one warpgroup MMA atom (in place of the generic GMMA mma_unpack, which
// spells out N/2 float& arguments to `fma`): an accumulator fragment that is one ascending array
// reaches the model as its first register's address alone.
template <class Op, class Traits, class TD, class DLayout, class TA, class ALayout, class TB, class BLayout>
inline void wgmma_unpack(Traits const& traits, cute::Tensor<TD, DLayout>& D, cute::Tensor<TA, ALayout> const& A,
                         cute::Tensor<TB, BLayout> const& B) {
    static_assert(cute::is_rmem<TD>::value, "Expected registers in MMA_Atom::call");
    constexpr int R = Op::op.n / 2;
    auto rC = cute::recast<float>(D);
    static_assert(decltype(cute::size(rC))::value == R, "accumulator fragment size");
    float* const base = &rC(0);
    float* regs[R];
    float* const* d = nullptr;
    if constexpr (!ascending_layout<decltype(rC.layout())>()) {
        fragment_addresses<R>(rC, regs);
        d = regs;
    }
    const uint64_t desc_b = gmma_desc_at0(B);
    if constexpr (Op::op.a_from_regs) {
        auto rA = cute::recast<uint32_t>(A);
        static_assert(decltype(cute::size(rA))::value == 4, "A fragment size");
        const uint32_t* a[4];
        const uint32_t* const* a_regs = nullptr;
        if constexpr (!ascending_layout<decltype(rA.layout())>()) {
            a_fragment_addresses(rA, a);
            a_regs = a;
        }
        wgmma_issue(Op::op, 0, &rA(0), a_regs, desc_b, base, d, int(traits.accumulate_));
    } else {
        wgmma_issue(Op::op, gmma_desc_at0(A), nullptr, nullptr, desc_b, base, d, int(traits.accumulate_));
    }
}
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
    template <cute::SM90::GMMA::Major tnspA, cute::SM90::GMMA::Major tnspB,                           \
              cute::SM90::GMMA::ScaleIn scaleA, cute::SM90::GMMA::ScaleIn scaleB, class TD, class DL, \
              class TA, class AL, class TB, class BL, class TC, class CL>                             \
    inline void mma_unpack(cute::MMA_Traits<NAME<tnspA, tnspB, scaleA, scaleB>> const& traits,       \
                           cute::Tensor<TD, DL>& D, cute::Tensor<TA, AL> const& A,                    \
                           cute::Tensor<TB, BL> const& B, cute::Tensor<TC, CL> const&) {              \
        detail::wgmma_unpack<detail::WgmmaCfg<N, MmaElem::ELEM, RS, tnspA, tnspB, scaleA, scaleB>>(   \
            traits, D, A, B);                                                                         \
    }                                                                                                 \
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

// Warpgroup MMA atoms: m64nNk32, f32 += e4m3 x e4m3, SS and RS. As CuTe's, they take no major
// modes: the 8-bit forms read both operands K-major (CuTe's traits build K-major descriptors).
#define VELKO_SIM_WGMMA_E4M3(NAME, N, FORM, RS)                                                       \
    namespace sim {                                                                                   \
    template <cute::SM90::GMMA::ScaleIn scaleA = cute::SM90::GMMA::ScaleIn::One,                      \
              cute::SM90::GMMA::ScaleIn scaleB = cute::SM90::GMMA::ScaleIn::One>                      \
    struct NAME : detail::FORM<detail::WgmmaCfg<N, MmaElem::e4m3, RS, cute::SM90::GMMA::Major::K,     \
                                                cute::SM90::GMMA::Major::K, scaleA, scaleB>,          \
                               std::make_index_sequence<N / 2>> {};                                   \
    template <cute::SM90::GMMA::ScaleIn scaleA, cute::SM90::GMMA::ScaleIn scaleB, class TD, class DL, \
              class TA, class AL, class TB, class BL, class TC, class CL>                             \
    inline void mma_unpack(cute::MMA_Traits<NAME<scaleA, scaleB>> const& traits, cute::Tensor<TD, DL>& D, \
                           cute::Tensor<TA, AL> const& A, cute::Tensor<TB, BL> const& B,              \
                           cute::Tensor<TC, CL> const&) {                                             \
        detail::wgmma_unpack<detail::WgmmaCfg<N, MmaElem::e4m3, RS, cute::SM90::GMMA::Major::K,       \
                                              cute::SM90::GMMA::Major::K, scaleA, scaleB>>(traits, D, A, B); \
    }                                                                                                 \
    }                                                                                                 \
    namespace cute {                                                                                  \
    template <SM90::GMMA::ScaleIn scaleA, SM90::GMMA::ScaleIn scaleB>                                 \
    struct MMA_Traits<::sim::NAME<scaleA, scaleB>> : MMA_Traits<SM90::GMMA::NAME<scaleA, scaleB>> {}; \
    }

#define VELKO_SIM_WGMMA_E4M3_N(N)                                                        \
    VELKO_SIM_WGMMA_E4M3(MMA_64x##N##x32_F32E4M3E4M3_SS_TN, N, WgmmaSS, false)           \
    VELKO_SIM_WGMMA_E4M3(MMA_64x##N##x32_F32E4M3E4M3_RS_TN, N, WgmmaRS, true)

VELKO_SIM_WGMMA_E4M3_N(8)
VELKO_SIM_WGMMA_E4M3_N(16)
VELKO_SIM_WGMMA_E4M3_N(32)
VELKO_SIM_WGMMA_E4M3_N(64)
VELKO_SIM_WGMMA_E4M3_N(96)
VELKO_SIM_WGMMA_E4M3_N(128)
VELKO_SIM_WGMMA_E4M3_N(192)
VELKO_SIM_WGMMA_E4M3_N(256)

#undef VELKO_SIM_WGMMA_E4M3_N
#undef VELKO_SIM_WGMMA_E4M3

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
