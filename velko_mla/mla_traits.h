#pragma once
// Compile-time geometry shared by the attention kernels: the tile sizes, the warpgroup MMA atoms,
// the CuTe layouts of the shared-memory tiles the MMAs read (and of the output staging and the
// probability hand-off), and the copy atoms. Each kernel's own shared storage lays these out in
// its header.

#include <cstdint>

#include <cute/tensor.hpp>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "velko_mla/arch.h"

// Compile-time geometry of the attention kernels.
template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_, int kHeadDimV_>
struct Velko_fwd_kernel_traits_mla {
    using Element = Element_;
    using ElementAccum = float;
    using index_t = int64_t;

    static constexpr int kHeadDim = kHeadDim_;    // query/key row: 512 value columns + 64 more
    static constexpr int kBlockM = kBlockM_;      // query rows per block
    static constexpr int kBlockN = kBlockN_;      // keys per tile = tokens per cache page
    static constexpr int kNWarps = kNWarps_;
    static constexpr int kNThreads = kNWarps * 32;
    static constexpr int kNThreadsPerWarpgroup = 128;
    static constexpr int kHeadDimV = kHeadDimV_;  // output columns; each warpgroup owns half
    static constexpr int kHeadDimVPerWarpgroup = kHeadDimV / 2;

    static_assert(kNThreads == 2 * kNThreadsPerWarpgroup, "the block is exactly two warpgroups");
    static_assert(kBlockM == 64 && kBlockN == 64, "one warpgroup MMA row block per tile, 64 keys per page");
    static_assert(kHeadDim % 64 == 0 && kHeadDimV % 64 == 0 && kHeadDimV <= kHeadDim,
                  "tiles are whole 64-column panels and V is a prefix of K");
    static_assert(kHeadDimVPerWarpgroup == 256, "each warpgroup's output is one 64x256 MMA accumulator");

    // Scores S = Q·Kᵀ (both operands K-major in shared memory) and outputs O += P·V (P in
    // registers, V = the key tile read with the value column contiguous).
    using TiledMmaS = decltype(cute::make_tiled_mma(
        velko::arch::MMA_64x64x16_SS<Element, cute::GMMA::Major::K, cute::GMMA::Major::K>{}));
    using TiledMmaO = decltype(cute::make_tiled_mma(
        velko::arch::MMA_64x256x16_RS<Element, cute::GMMA::Major::K, cute::GMMA::Major::MN>{}));

    // 64-column panels of 128-byte rows, 16-byte pieces swizzled by the row: what the MMA reads.
    using SmemLayoutAtom = decltype(cute::GMMA::Layout_K_SW128_Atom<Element>{});  // (8, 64)
    using SmemLayoutQ = decltype(cute::tile_to_shape(
        SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDim>>{}));  // (64, 576)
    using SmemLayoutKStages = decltype(cute::tile_to_shape(
        SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockN>, cute::Int<kHeadDim>, cute::_2>{}));  // (64, 576, 2)
    // One warpgroup's 256 value columns of both key buffers, transposed: (value column, key, buffer).
    using SmemLayoutVtStages = decltype(cute::composition(
        SmemLayoutKStages{},
        cute::make_layout(cute::Shape<cute::Int<kHeadDimVPerWarpgroup>, cute::Int<kBlockN>, cute::_2>{},
                          cute::Stride<cute::Int<kBlockN>, cute::_1, cute::Int<kBlockN * kHeadDim>>{})));  // (256, 64, 2)
    // Output staging in the element type: the same panels, 8 of them.
    using SmemLayoutO = decltype(cute::tile_to_shape(
        SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{}));  // (64, 512)
    // Output staging in float: panels of 64 rows x 64 floats, 32-byte groups swizzled by the row.
    using SmemLayoutOaccum = decltype(cute::tile_to_shape(
        cute::composition(cute::Swizzle<3, 3, 3>{},
                          cute::Layout<cute::Shape<cute::_8, cute::_64>, cute::Stride<cute::_64, cute::_1>>{}),
        cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{}));  // (64, 512)
    // Probabilities handed from warpgroup 0 to warpgroup 1: 8 bytes (4 values of one column
    // group) per thread position, one 1024-byte slot per column group.
    using SmemLayoutP = cute::Layout<cute::Shape<cute::Int<kNThreadsPerWarpgroup>, cute::_8>,
                                     cute::Stride<cute::_1, cute::Int<kNThreadsPerWarpgroup>>>;  // (thread, group) of uint2

    // Thread t of a warpgroup moves rows t/8 + 16i and the 16-byte pieces at columns 8(t%8) + 64j.
    using GmemCopyThreads = cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>;
    using GmemTiledCopyQK = decltype(cute::make_tiled_copy(cute::Copy_Atom<velko::arch::CpAsync16, Element>{},
                                                           GmemCopyThreads{},
                                                           cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
    using GmemTiledCopyO = decltype(cute::make_tiled_copy(
        cute::Copy_Atom<velko::arch::GmemStore16, Element>{}, GmemCopyThreads{},
        cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
    // Thread t moves rows t/16 + 8i and the 16-byte pieces at float columns 4(t%16) + 64j.
    using GmemTiledCopyOaccum = decltype(cute::make_tiled_copy(
        cute::Copy_Atom<velko::arch::GmemStore16, ElementAccum>{},
        cute::Layout<cute::Shape<cute::_8, cute::_16>, cute::Stride<cute::_16, cute::_1>>{},
        cute::Layout<cute::Shape<cute::_1, cute::_4>>{}));
    using SmemCopyAtomO = cute::Copy_Atom<velko::arch::StMatrix_x4, Element>;
};

namespace velko::detail {
// The one geometry that is built: 576-column keys, 64-row query tiles, 64-key pages.
template <typename Element>
using MlaTraits = Velko_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
using Traits_bf16 = MlaTraits<cutlass::bfloat16_t>;
}  // namespace velko::detail
