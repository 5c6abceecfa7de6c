// Test kernels for the SM90 instructions (warpgroup MMA, cp.async, stmatrix, named barriers,
// proxy fences), written with the CuTe idioms of the attention kernel. One source for both
// builds: the GPU build's SASS is inspected by tests/test_sm90_sass.py, the simulator runs them
// in tests/cpp/test_sim_sm90.cpp. Each kernel takes a Sm90Fault and injects that misuse.

#include "tests/kernels/sm90_test_kernels.h"

#include "tests/kernels/test_arch.h"

namespace velko_test {

using namespace cute;
namespace arch = velko::arch;
using velko::arch::GMMA_Major;

template <Elem E> struct elem_type;
template <> struct elem_type<Elem::bf16> { using type = cutlass::bfloat16_t; };
template <> struct elem_type<Elem::f16> { using type = cutlass::half_t; };

template <Major M> inline constexpr GMMA_Major gmma_major = M == Major::K ? GMMA_Major::K : GMMA_Major::MN;

// 128-byte swizzled operand tile (Rows, Cols), Cols the K dimension; atoms tiled rows first, so a
// K-major (64, 576) tile is 9 panels of 64 x 64 at 8192-byte steps.
template <class T, GMMA_Major M> struct Sw128Atom { using type = GMMA::Layout_K_SW128_Atom<T>; };
template <class T> struct Sw128Atom<T, GMMA_Major::MN> { using type = GMMA::Layout_MN_SW128_Atom<T>; };
template <class T, GMMA_Major M, int Rows, int Cols>
using Sw128Tile = decltype(tile_to_shape(typename Sw128Atom<T, M>::type{}, Shape<Int<Rows>, Int<Cols>>{}));

// The global operand (Rows, Cols): row-major for K-major tiles, column-major (rows contiguous)
// for MN-major ones, so both copy in 16-byte pieces. ld is the leading dimension in elements.
template <GMMA_Major M, int Rows, int Cols, class T> __device__ auto make_gmem_operand(const T* ptr, int ld) {
    if constexpr (M == GMMA_Major::K) {
        return make_tensor(make_gmem_ptr(ptr), make_shape(Int<Rows>{}, Int<Cols>{}), make_stride(ld, _1{}));
    } else {
        return make_tensor(make_gmem_ptr(ptr), make_shape(Int<Rows>{}, Int<Cols>{}), make_stride(_1{}, ld));
    }
}

// Tiled 16-byte copy over kThreads threads, 16 bytes (E = 16 / sizeof(T) elements) per copy along
// the contiguous dimension. K-major: threads side by side over min(kCols, 64) columns, the rest
// over rows (16-bit: thread t copies rows t/8 + (kThreads/8) i, columns 8 (t%8) + 64 j).
template <class Op, class T, GMMA_Major M, int kThreads, int kCols = 64> __device__ auto make_operand_copy() {
    constexpr int E = 16 / int(sizeof(T));
    constexpr int kAcross = (kCols < 64 ? kCols : 64) / E;  // threads along K
    if constexpr (M == GMMA_Major::K) {
        return make_tiled_copy(Copy_Atom<Op, T>{},
                               Layout<Shape<Int<kThreads / kAcross>, Int<kAcross>>, Stride<Int<kAcross>, _1>>{},
                               Layout<Shape<_1, Int<E>>>{});
    } else {
        return make_tiled_copy(Copy_Atom<Op, T>{}, Layout<Shape<_8, Int<kThreads / 8>>, Stride<_1, _8>>{},
                               Layout<Shape<_8, _1>>{});
    }
}

template <class T, GMMA_Major M, int kThreads, class GTensor, class STensor>
__device__ void copy_operand_async(const GTensor& g, STensor& s, int tid) {
    auto tiled_copy = make_operand_copy<arch::CpAsync16, T, M, kThreads, decltype(size<1>(g))::value>();
    auto thr_copy = tiled_copy.get_thread_slice(tid);
    Tensor tXgX = thr_copy.partition_S(g);  // (CPY, CPY_R, CPY_C)
    Tensor tXsX = thr_copy.partition_D(s);  // (CPY, CPY_R, CPY_C)
    copy(tiled_copy, tXgX, tXsX);
}

// The (kM, kN) accumulator fragment of thread tid to a row-major f32 matrix.
template <int kM, int kN, class TiledMma, class Frag>
__device__ void store_accumulators(const TiledMma& tiled_mma, int tid, const Frag& tCrC, float* out, int ld) {
    Tensor gC = make_tensor(make_gmem_ptr(out), make_shape(Int<kM>{}, Int<kN>{}), make_stride(ld, _1{}));  // (M, N)
    Tensor tCgC = tiled_mma.get_thread_slice(tid).partition_C(gC);  // (MMA, 1, 1)
    copy(tCrC, tCgC);
}

// ---------------------------------------------------------------------------------------------
// SS: D (64, 64) = A (64, kK) B (64, kK)^T, one warpgroup, kK/16 chained MMAs.

template <class T, int kK, GMMA_Major MajA, GMMA_Major MajB, class Atom>
__global__ void __launch_bounds__(128) mma_ss_kernel(const MmaSsParams p) {
    constexpr int kTileBytes = 64 * kK * int(sizeof(T));
    const int tid = int(threadIdx.x);
    float* gD = p.d + size_t(blockIdx.x) * 64 * 64;
    char* smem = velko::shared_memory;
    const int a_offset = p.fault == Sm90Fault::misaligned_tile ? 512 : 0;
    Tensor sA = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem + a_offset)), Sw128Tile<T, MajA, 64, kK>{});  // (64, kK)
    Tensor sB = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem + kTileBytes + 1024)),
                            Sw128Tile<T, MajB, 64, kK>{});  // (64, kK)
    Tensor gA = make_gmem_operand<MajA, 64, kK>(static_cast<const T*>(p.a), MajA == GMMA_Major::K ? kK : 64);
    Tensor gB = make_gmem_operand<MajB, 64, kK>(static_cast<const T*>(p.b), MajB == GMMA_Major::K ? kK : 64);

    if (p.fault == Sm90Fault::missing_proxy_fence) arch::fence_proxy_async();  // too early
    // The fence count is kept in 16 bits per copy record: a wrap must neither revive a fenced copy
    // nor cover an unfenced one.
    if (p.fault == Sm90Fault::unfenced_after_wrap && tid == 5)
        for (int i = 0; i < 65536; ++i) arch::fence_proxy_async();
    copy_operand_async<T, MajA, 128>(gA, sA, tid);
    copy_operand_async<T, MajB, 128>(gB, sB, tid);
    arch::cp_async_fence();
    if (p.fault != Sm90Fault::missing_cp_async_wait) arch::cp_async_wait<0>();
    const bool skip_fence = p.fault == Sm90Fault::missing_proxy_fence ||
                            ((p.fault == Sm90Fault::one_copier_unfenced || p.fault == Sm90Fault::unfenced_after_wrap) && tid == 5);
    if (!skip_fence) arch::fence_proxy_async();
    if (p.fault == Sm90Fault::fences_wrap)
        for (int i = 0; i < 65535; ++i) arch::fence_proxy_async();
    if (p.fault == Sm90Fault::store_after_fence) {
        __syncthreads();  // every other thread's fence comes after this store
        if (tid == 6) sA(7, 3) = T(2.0f);
        if (tid != 6) arch::fence_proxy_async();
    }
    __syncthreads();

    TiledMMA tiled_mma = make_tiled_mma(Atom{});
    ThrMMA thr_mma = tiled_mma.get_thread_slice(tid);
    Tensor tSrA = thr_mma.partition_fragment_A(sA);                       // (MMA, 1, kK/16) descriptors
    Tensor tSrB = thr_mma.partition_fragment_B(sB);                       // (MMA, 1, kK/16) descriptors
    Tensor tSrS_packed = partition_fragment_C(tiled_mma, Shape<_64, _64>{});  // (MMA, 1, 1) 32 floats
    // The same fragment spread over every other float of a 64-float array: the MMA model must
    // take registers that are not one ascending array.
    float spread[64];
    Tensor tSrS_spread = make_tensor(make_rmem_ptr(spread),
                                     make_layout(shape(tSrS_packed.layout()),
                                                 transform_leaf(stride(tSrS_packed.layout()), [](auto st) { return st * _2{}; })));
    constexpr int kBlocks = kK / 16;
    const auto run = [&](auto& tSrS) {
        fill(tSrS, __int_as_float(0x7fffffff));  // scale-d = 0 must ignore whatever the registers hold

        tiled_mma.accumulate_ = GMMA::ScaleOut::Zero;
        if (p.fault != Sm90Fault::missing_wgmma_fence) arch::warpgroup_arrive();
        for (int k = 0; k < kBlocks; ++k) {
            const int kb = (p.fault == Sm90Fault::descriptors_differ && tid == 5) ? (k + 1) % kBlocks : k;
            cute::gemm(tiled_mma, tSrA(_, _, k), tSrB(_, _, kb), tSrS);
            tiled_mma.accumulate_ = GMMA::ScaleOut::One;
            if (p.batches == 2 && k == kBlocks / 2 - 1) {
                arch::warpgroup_commit_batch();
                // The next MMA accumulates into registers the first batch still owns.
                if (p.fault == Sm90Fault::acc_written_between_batches) tSrS(3) = 0.0f;
            }
        }
        arch::warpgroup_commit_batch();

        if (p.fault == Sm90Fault::acc_written_before_wait) tSrS(3) = 0.0f;
        if (p.fault == Sm90Fault::operand_overwritten) {  // the next tile's data into the pending B operand
            copy_operand_async<T, MajB, 128>(make_gmem_operand<MajB, 64, kK>(static_cast<const T*>(p.a), MajB == GMMA_Major::K ? kK : 64),
                                             sB, tid);
            arch::cp_async_fence();
            arch::cp_async_wait<0>();
        }
        if (p.fault == Sm90Fault::acc_read_before_wait) store_accumulators<64, 64>(tiled_mma, tid, tSrS, gD, 64);
        if (p.fault != Sm90Fault::missing_wgmma_wait) {
            if (p.batches == 2) arch::warpgroup_wait<1>();
            arch::warpgroup_wait<0>();
        }
        if (p.fault != Sm90Fault::acc_read_before_wait) store_accumulators<64, 64>(tiled_mma, tid, tSrS, gD, 64);
    };
    if (p.spread_acc) run(tSrS_spread);
    else run(tSrS_packed);
}

template <class T, int kK, Major A, Major B, class Atom> bool launch_mma_ss(const MmaSsParams& p) {
    constexpr auto kernel = mma_ss_kernel<T, kK, gmma_major<A>, gmma_major<B>, Atom>;
    constexpr int smem = 2 * 64 * kK * int(sizeof(T)) + 1024;
    arch::set_max_dynamic_smem<kernel>(smem);
    arch::launch<kernel>(dim3(p.blocks), dim3(128), smem, nullptr, p);
    return true;
}
template <class T, int kK, Major A, Major B> bool launch_mma_ss(const MmaSsParams& p) {
    if (p.fault == Sm90Fault::real_atom) {
        if constexpr (std::is_same_v<T, cutlass::bfloat16_t> && A == Major::K && B == Major::K)
            return launch_mma_ss<T, kK, A, B, cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<GMMA_Major::K, GMMA_Major::K>>(p);
        return false;
    }
    return launch_mma_ss<T, kK, A, B, arch::MMA_64x64x16_SS<T, gmma_major<A>, gmma_major<B>>>(p);
}

bool run_mma_ss(Elem e, int k, Major a, Major b, const MmaSsParams& p) {
    using bf16 = cutlass::bfloat16_t;
    using f16 = cutlass::half_t;
    constexpr Major K = Major::K, MN = Major::MN;
    if (e == Elem::bf16 && a == K && b == K && k == 64) return launch_mma_ss<bf16, 64, K, K>(p);
    if (e == Elem::bf16 && a == K && b == K && k == 576) return launch_mma_ss<bf16, 576, K, K>(p);
    if (e == Elem::f16 && a == K && b == K && k == 576) return launch_mma_ss<f16, 576, K, K>(p);
    if (e == Elem::bf16 && a == MN && b == MN && k == 64) return launch_mma_ss<bf16, 64, MN, MN>(p);
    if (e == Elem::f16 && a == MN && b == K && k == 128) return launch_mma_ss<f16, 128, MN, K>(p);
    if (e == Elem::bf16 && a == K && b == MN && k == 192) return launch_mma_ss<bf16, 192, K, MN>(p);
    return false;
}

// ---------------------------------------------------------------------------------------------
// RS: O (64, 512) = P (64, 64) V (64, 512); warpgroup g computes columns 256g .. 256g+255 from
// the shared V with the value column contiguous (B N-major).

template <class T, class SV> __device__ void pv_product(const MmaRsParams& p, int tid, SV sV) {
    const int g = tid / 128;
    TiledMMA tiled_mma = make_tiled_mma(arch::MMA_64x256x16_RS<T, GMMA_Major::K, GMMA_Major::MN>{});
    ThrMMA thr_mma = tiled_mma.get_thread_slice(tid % 128);
    Tensor gP = make_tensor(make_gmem_ptr(static_cast<const T*>(p.p)), Shape<_64, _64>{}, Stride<_64, _1>{});  // (64, 64)
    Tensor tOrP = thr_mma.partition_fragment_A(gP);                    // (MMA, 1, 4) registers
    copy(thr_mma.partition_A(gP), tOrP);
    Tensor tOrV = thr_mma.partition_fragment_B(sV);                    // (MMA, 1, 4) descriptors
    Tensor tOrO = partition_fragment_C(tiled_mma, Shape<_64, _256>{});  // (MMA, 1, 1) 128 floats
    fill(tOrO, __int_as_float(0x7fffffff));

    tiled_mma.accumulate_ = GMMA::ScaleOut::Zero;
    arch::warpgroup_arrive();
    for (int k = 0; k < 4; ++k) {
        cute::gemm(tiled_mma, tOrP(_, _, k), tOrV(_, _, k), tOrO);
        tiled_mma.accumulate_ = GMMA::ScaleOut::One;
    }
    arch::warpgroup_commit_batch();
    if (p.fault == Sm90Fault::a_written_before_wait) tOrP(0, 0, 1) = T(0.5f);
    if (p.fault == Sm90Fault::acc_written_before_wait) tOrO(100) = 0.0f;
    arch::warpgroup_wait<0>();
    store_accumulators<64, 256>(tiled_mma, tid % 128, tOrO, p.o + 256 * g, 512);
}

template <class T, VTile V> __global__ void __launch_bounds__(256) mma_rs_kernel(const MmaRsParams p) {
    const int tid = int(threadIdx.x);
    const int g = tid / 128;
    T* smem = reinterpret_cast<T*>(velko::shared_memory);
    if constexpr (V == VTile::transposed_k_major) {
        // The attention kernel's key tile: K-major (64 keys, 576 dims), read as V through its
        // transposed view, dims contiguous.
        Tensor sK = make_tensor(make_smem_ptr(smem), Sw128Tile<T, GMMA_Major::K, 64, 576>{});  // (64, 576)
        copy_operand_async<T, GMMA_Major::K, 256>(make_gmem_operand<GMMA_Major::K, 64, 576>(static_cast<const T*>(p.v), 576),
                                                  sK, tid);
        arch::cp_async_fence();
        arch::cp_async_wait<0>();
        arch::fence_proxy_async();
        __syncthreads();
        Tensor sVt = make_tensor(sK.data(), select<1, 0>(sK.layout()));             // (576, 64)
        pv_product<T>(p, tid, local_tile(sVt, Shape<_256, _64>{}, make_coord(g, 0)));  // (256, 64)
    } else {
        Tensor sV = make_tensor(make_smem_ptr(smem), Sw128Tile<T, GMMA_Major::MN, 512, 64>{});  // (512, 64)
        copy_operand_async<T, GMMA_Major::MN, 256>(
            make_gmem_operand<GMMA_Major::MN, 512, 64>(static_cast<const T*>(p.v), 576), sV, tid);
        arch::cp_async_fence();
        arch::cp_async_wait<0>();
        arch::fence_proxy_async();
        __syncthreads();
        pv_product<T>(p, tid, local_tile(sV, Shape<_256, _64>{}, make_coord(g, 0)));  // (256, 64)
    }
}

template <class T, VTile V> bool launch_mma_rs(const MmaRsParams& p) {
    constexpr auto kernel = mma_rs_kernel<T, V>;
    constexpr int smem = 64 * 576 * int(sizeof(T));
    arch::set_max_dynamic_smem<kernel>(smem);
    arch::launch<kernel>(dim3(1), dim3(256), smem, nullptr, p);
    return true;
}

bool run_mma_rs(Elem e, VTile v, const MmaRsParams& p) {
    using bf16 = cutlass::bfloat16_t;
    using f16 = cutlass::half_t;
    if (e == Elem::bf16 && v == VTile::transposed_k_major) return launch_mma_rs<bf16, VTile::transposed_k_major>(p);
    if (e == Elem::f16 && v == VTile::transposed_k_major) return launch_mma_rs<f16, VTile::transposed_k_major>(p);
    if (e == Elem::bf16 && v == VTile::n_major) return launch_mma_rs<bf16, VTile::n_major>(p);
    if (e == Elem::f16 && v == VTile::n_major) return launch_mma_rs<f16, VTile::n_major>(p);
    return false;
}

// ---------------------------------------------------------------------------------------------
// FP8: D (64, N) = A (64, K) B (N, K)^T over e4m3, K-major operands, one warpgroup, K/32 chained
// MMAs. SS reads A through descriptors, RS from registers (loaded from global memory straight
// into CuTe's A fragment of the RS atom).

using e4m3 = cutlass::float_e4m3_t;

// The widest K-major swizzle atom whose width divides the K extent (8 rows x 128, 64 or 32 bytes).
template <int kK>
using E4m3KAtom = std::conditional_t<kK % 128 == 0, GMMA::Layout_K_SW128_Atom<e4m3>,
                                     std::conditional_t<kK % 64 == 0, GMMA::Layout_K_SW64_Atom<e4m3>, GMMA::Layout_K_SW32_Atom<e4m3>>>;
template <int kRows, int kK> using E4m3KTile = decltype(tile_to_shape(E4m3KAtom<kK>{}, Shape<Int<kRows>, Int<kK>>{}));

template <int kN, int kK, bool kRS, class Atom> __global__ void __launch_bounds__(128) mma_e4m3_kernel(const MmaE4m3Params p) {
    constexpr int kTileA = kRS ? 0 : (64 * kK + 1023) / 1024 * 1024;
    const int tid = int(threadIdx.x);
    char* smem = velko::shared_memory;
    Tensor sA = make_tensor(make_smem_ptr(reinterpret_cast<e4m3*>(smem)), E4m3KTile<64, kK>{});          // (64, kK)
    Tensor sB = make_tensor(make_smem_ptr(reinterpret_cast<e4m3*>(smem + kTileA)), E4m3KTile<kN, kK>{});  // (kN, kK)
    Tensor gA = make_gmem_operand<GMMA_Major::K, 64, kK>(reinterpret_cast<const e4m3*>(p.a), kK);         // (64, kK)
    Tensor gB = make_gmem_operand<GMMA_Major::K, kN, kK>(reinterpret_cast<const e4m3*>(p.b), kK);         // (kN, kK)

    if constexpr (!kRS) copy_operand_async<e4m3, GMMA_Major::K, 128>(gA, sA, tid);
    copy_operand_async<e4m3, GMMA_Major::K, 128>(gB, sB, tid);
    arch::cp_async_fence();
    arch::cp_async_wait<0>();
    if (p.fault != Sm90Fault::missing_proxy_fence) arch::fence_proxy_async();
    __syncthreads();

    TiledMMA tiled_mma = make_tiled_mma(Atom{});
    ThrMMA thr_mma = tiled_mma.get_thread_slice(tid);
    Tensor tSrB = thr_mma.partition_fragment_B(sB);                          // (MMA, 1, kK/32) descriptors
    Tensor tSrS = partition_fragment_C(tiled_mma, Shape<_64, Int<kN>>{});    // (MMA, 1, 1) kN/2 floats
    fill(tSrS, __int_as_float(0x7fffffff));  // scale-d = 0 must ignore whatever the registers hold
    // A: descriptors (SS), or 16 e4m3 values per thread and k32 step in four registers (RS).
    auto tSrA = [&] {
        if constexpr (kRS) {
            Tensor r = thr_mma.partition_fragment_A(gA);  // (MMA, 1, kK/32) registers
            copy(thr_mma.partition_A(gA), r);
            return r;
        } else {
            return thr_mma.partition_fragment_A(sA);      // (MMA, 1, kK/32) descriptors
        }
    }();
    constexpr int kSteps = kK / 32;
    tiled_mma.accumulate_ = GMMA::ScaleOut::Zero;
    if (p.fault != Sm90Fault::missing_wgmma_fence) arch::warpgroup_arrive();
    for (int k = 0; k < kSteps; ++k) {
        cute::gemm(tiled_mma, tSrA(_, _, k), tSrB(_, _, k), tSrS);
        tiled_mma.accumulate_ = GMMA::ScaleOut::One;
        if (p.batches == 2 && k == kSteps / 2 - 1) arch::warpgroup_commit_batch();
    }
    arch::warpgroup_commit_batch();
    if constexpr (kRS)
        if (p.fault == Sm90Fault::a_written_before_wait) tSrA(0, 0, kSteps - 1) = e4m3(0.5f);
    if (p.fault == Sm90Fault::acc_written_before_wait) tSrS(3) = 0.0f;
    if (p.fault == Sm90Fault::acc_read_before_wait) store_accumulators<64, kN>(tiled_mma, tid, tSrS, p.d, kN);
    if (p.fault != Sm90Fault::missing_wgmma_wait) {
        if (p.batches == 2) arch::warpgroup_wait<1>();
        arch::warpgroup_wait<0>();
    }
    if (p.fault != Sm90Fault::acc_read_before_wait) store_accumulators<64, kN>(tiled_mma, tid, tSrS, p.d, kN);
}

template <int kN, int kK, bool kRS, bool kNegA> bool launch_mma_e4m3(const MmaE4m3Params& p) {
    constexpr GMMA::ScaleIn SA = kNegA ? GMMA::ScaleIn::Neg : GMMA::ScaleIn::One;
    using Atom = std::conditional_t<kRS, arch::MMA_64xNx32_E4M3_RS<kN, SA>, arch::MMA_64xNx32_E4M3_SS<kN, SA>>;
    constexpr auto kernel = mma_e4m3_kernel<kN, kK, kRS, Atom>;
    constexpr int smem = (kRS ? 0 : (64 * kK + 1023) / 1024 * 1024) + kN * kK;
    arch::set_max_dynamic_smem<kernel>(smem);
    arch::launch<kernel>(dim3(1), dim3(128), smem, nullptr, p);
    return true;
}

bool run_mma_e4m3(E4m3Form form, int n, int k, bool negate_a, const MmaE4m3Params& p) {
    const bool rs = form == E4m3Form::rs;
    if (!rs && n == 64 && k == 128 && !negate_a) return launch_mma_e4m3<64, 128, false, false>(p);
    if (!rs && n == 64 && k == 128 && negate_a) return launch_mma_e4m3<64, 128, false, true>(p);
    if (!rs && n == 128 && k == 512 && !negate_a) return launch_mma_e4m3<128, 512, false, false>(p);
    if (!rs && n == 256 && k == 64 && !negate_a) return launch_mma_e4m3<256, 64, false, false>(p);
    if (!rs && n == 96 && k == 64 && !negate_a) return launch_mma_e4m3<96, 64, false, false>(p);
    if (!rs && n == 128 && k == 32 && !negate_a) return launch_mma_e4m3<128, 32, false, false>(p);
    if (rs && n == 64 && k == 128 && !negate_a) return launch_mma_e4m3<64, 128, true, false>(p);
    if (rs && n == 256 && k == 64 && !negate_a) return launch_mma_e4m3<256, 64, true, false>(p);
    if (rs && n == 256 && k == 64 && negate_a) return launch_mma_e4m3<256, 64, true, true>(p);
    return false;
}

// ---------------------------------------------------------------------------------------------
// cp.async of a (64, 576) tile into the swizzled K-major panels; rows >= valid_rows zero-filled.

template <class T, bool kZfill> __global__ void __launch_bounds__(128) copy_tile_kernel(const CopyTileParams p) {
    const int tid = int(threadIdx.x);
    char* smem = velko::shared_memory;
    Tensor sT = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem)), Sw128Tile<T, GMMA_Major::K, 64, 576>{});  // (64, 576)
    Tensor gT = make_gmem_operand<GMMA_Major::K, 64, 576>(static_cast<const T*>(p.src), 576);                // (64, 576)
    if constexpr (kZfill) {
        auto tiled_copy = make_operand_copy<arch::CpAsync16Zfill, T, GMMA_Major::K, 128>();
        auto thr_copy = tiled_copy.get_thread_slice(tid);
        Tensor tTgT = thr_copy.partition_S(gT);                                  // (CPY, 4, 9)
        Tensor tTsT = thr_copy.partition_D(sT);                                  // (CPY, 4, 9)
        Tensor tTcT = thr_copy.partition_S(make_identity_tensor(Shape<_64, Int<576>>{}));  // (CPY, 4, 9) (row, col)
        for (int m = 0; m < size<1>(tTsT); ++m)
            for (int k = 0; k < size<2>(tTsT); ++k)
                copy(tiled_copy.with(get<0>(tTcT(0, m, k)) < p.valid_rows), tTgT(_, m, k), tTsT(_, m, k));
    } else {
        copy_operand_async<T, GMMA_Major::K, 128>(gT, sT, tid);
    }
    arch::cp_async_fence();
    arch::cp_async_wait<0>();
    __syncthreads();
    const uint4* s = reinterpret_cast<const uint4*>(smem);
    uint4* raw = static_cast<uint4*>(p.raw);
    for (int i = tid; i < 64 * 576 * int(sizeof(T)) / 16; i += 128) raw[i] = s[i];
}

template <class T, bool kZfill> bool launch_copy_tile(const CopyTileParams& p) {
    constexpr auto kernel = copy_tile_kernel<T, kZfill>;
    constexpr int smem = 64 * 576 * int(sizeof(T));
    arch::set_max_dynamic_smem<kernel>(smem);
    arch::launch<kernel>(dim3(1), dim3(128), smem, nullptr, p);
    return true;
}

bool run_copy_tile(Elem e, const CopyTileParams& p) {
    if (e == Elem::bf16) return p.zfill ? launch_copy_tile<cutlass::bfloat16_t, true>(p) : launch_copy_tile<cutlass::bfloat16_t, false>(p);
    return p.zfill ? launch_copy_tile<cutlass::half_t, true>(p) : launch_copy_tile<cutlass::half_t, false>(p);
}

// ---------------------------------------------------------------------------------------------
// stmatrix of a (64, 64) accumulator fragment into a swizzled K-major tile.

template <class T> __global__ void __launch_bounds__(128) stmatrix_kernel(const StmatrixParams p) {
    const int tid = int(threadIdx.x);
    char* smem = velko::shared_memory;
    TiledMMA tiled_mma = make_tiled_mma(arch::MMA_64x64x16_SS<T, GMMA_Major::K, GMMA_Major::K>{});
    ThrMMA thr_mma = tiled_mma.get_thread_slice(tid);
    Tensor gIn = make_tensor(make_gmem_ptr(p.in), Shape<_64, _64>{}, Stride<_64, _1>{});  // (64, 64)
    Tensor tCrC = partition_fragment_C(tiled_mma, Shape<_64, _64>{});                    // (MMA, 1, 1) 32 floats
    copy(thr_mma.partition_C(gIn), tCrC);
    Tensor tCrT = make_tensor_like<T>(tCrC);
    for (int i = 0; i < size(tCrC); ++i) tCrT(i) = T(tCrC(i));

    Tensor sC = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem)), Sw128Tile<T, GMMA_Major::K, 64, 64>{});  // (64, 64)
    auto smem_tiled_copy = make_tiled_copy_C(Copy_Atom<arch::StMatrix_x4, T>{}, tiled_mma);
    auto smem_thr_copy = smem_tiled_copy.get_thread_slice(tid);
    Tensor tSrC = smem_thr_copy.retile_S(tCrT);    // (CPY, CPY_M, CPY_N)
    Tensor tSsC = smem_thr_copy.partition_D(sC);   // (CPY, CPY_M, CPY_N)
    if (!(p.fault == Sm90Fault::stsm_divergent && tid % 32 >= 16)) copy(smem_tiled_copy, tSrC, tSsC);
    __syncthreads();
    const uint4* s = reinterpret_cast<const uint4*>(smem);
    uint4* raw = static_cast<uint4*>(p.raw);
    for (int i = tid; i < 64 * 64 * int(sizeof(T)) / 16; i += 128) raw[i] = s[i];
}

bool run_stmatrix(Elem e, const StmatrixParams& p) {
    if (e == Elem::bf16) arch::launch<stmatrix_kernel<cutlass::bfloat16_t>>(dim3(1), dim3(128), 8192, nullptr, p);
    else arch::launch<stmatrix_kernel<cutlass::half_t>>(dim3(1), dim3(128), 8192, nullptr, p);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Named barriers: producer warpgroup 0 / consumer warpgroup 1 through two barriers.

__global__ void __launch_bounds__(256) named_barrier_kernel(const BarrierParams p) {
    constexpr uint32_t kFull = 1, kEmpty = 2;  // hardware ids
    const int tid = int(threadIdx.x);
    int* sData = reinterpret_cast<int*>(velko::shared_memory);  // (128)
    const uint32_t consumer_count = p.fault == Sm90Fault::barrier_count_mismatch ? 128 : 256;
    for (int r = 0; r < p.rounds; ++r) {
        if (tid < 128) {
            if (r > 0) arch::named_barrier_sync(kEmpty, 256);
            sData[127 - tid] = r * 1000 + tid;
            if (p.fault == Sm90Fault::barrier_deadlock) arch::named_barrier_sync(3, 256);
            arch::named_barrier_arrive(kFull, 256);
        } else {
            arch::named_barrier_sync(kFull, consumer_count);
            p.out[r * 128 + (tid - 128)] = sData[tid - 128];
            if (r + 1 < p.rounds) arch::named_barrier_arrive(kEmpty, 256);
        }
    }
}

void run_named_barriers(const BarrierParams& p) {
    arch::launch<named_barrier_kernel>(dim3(1), dim3(256), 128 * sizeof(int), nullptr, p);
}

// ---------------------------------------------------------------------------------------------
// The softmax's base-2 exponential.

__global__ void __launch_bounds__(32) fast_exp2_kernel(const FastExp2Params p) {
    p.out[threadIdx.x] = arch::fast_exp2(p.in[threadIdx.x]);
}

void run_fast_exp2(const FastExp2Params& p) { arch::launch<fast_exp2_kernel>(dim3(1), dim3(32), 0, nullptr, p); }

// ---------------------------------------------------------------------------------------------
// The FP8 conversions of the FP8-cache kernel.

__global__ void __launch_bounds__(32) fp8_convert_kernel(const Fp8ConvertParams p) {
    for (int i = int(threadIdx.x); i < p.count; i += 32) {
        p.widened[i] = arch::cvt_f16x2_e4m3x2(p.e4m3_pairs[i]);
        p.narrowed[i] = arch::cvt_e4m3x2_f32(p.hi[i], p.lo[i]);
        p.narrowed_f16[i] = arch::cvt_e4m3x2_f16x2(p.f16_pairs[i]);
    }
}

void run_fp8_convert(const Fp8ConvertParams& p) { arch::launch<fp8_convert_kernel>(dim3(1), dim3(32), 0, nullptr, p); }

// ---------------------------------------------------------------------------------------------
// Descriptors: CuTe's fragments and element addresses for a table of tiles.

// A case: the element type, the operand (A of a 64xN atom or B), its major mode, the layout
// atom, the tile shape and its byte offset in the window; Transposed: the tile is the (Rows,
// Cols) corner of the transposed view of a K-major (Cols, 576) tile.
template <class T, bool kIsB, int kN, GMMA_Major M, class Atom, int kRows, int kCols, int kOffset,
          bool kTransposed = false>
struct DescTile {
    static constexpr int rows = kRows, cols = kCols, block_rows = kIsB ? kN : 64, offset = kOffset;
    static constexpr bool mn_major = M == GMMA_Major::MN;
    static constexpr int bytes = (kTransposed ? kCols * 576 : kRows * kCols) * int(sizeof(T));
    __device__ static auto tile(char* smem) {
        T* base = reinterpret_cast<T*>(smem + kOffset);
        if constexpr (kTransposed) {
            Tensor sK = make_tensor(make_smem_ptr(base), Sw128Tile<T, GMMA_Major::K, kCols, 576>{});  // (kCols, 576)
            Tensor sKt = make_tensor(sK.data(), select<1, 0>(sK.layout()));                          // (576, kCols)
            return local_tile(sKt, Shape<Int<kRows>, Int<kCols>>{}, make_coord(0, 0));               // (kRows, kCols)
        } else {
            return make_tensor(make_smem_ptr(base), tile_to_shape(Atom{}, Shape<Int<kRows>, Int<kCols>>{}));
        }
    }
    __device__ static auto fragment(char* smem) {
        if constexpr (kIsB) {
            if constexpr (kN == 256) {
                TiledMMA mma = make_tiled_mma(arch::MMA_64x256x16_RS<T, GMMA_Major::K, M>{});
                return mma.get_thread_slice(0).partition_fragment_B(tile(smem));
            } else {
                TiledMMA mma = make_tiled_mma(arch::MMA_64x64x16_SS<T, GMMA_Major::K, M>{});
                return mma.get_thread_slice(0).partition_fragment_B(tile(smem));
            }
        } else {
            TiledMMA mma = make_tiled_mma(arch::MMA_64x64x16_SS<T, M, GMMA_Major::K>{});
            return mma.get_thread_slice(0).partition_fragment_A(tile(smem));
        }
    }
};

template <class Case> __global__ void desc_kernel(const DescOut out) {
    char* smem = velko::shared_memory;
    Tensor s = Case::tile(smem);                 // (rows, cols)
    Tensor frag = Case::fragment(smem);          // (MMA, rows / block_rows, cols / 16) descriptors
    for (int b = 0; b < size<1>(frag); ++b)
        for (int k = 0; k < size<2>(frag); ++k) out.desc[b * size<2>(frag) + k] = uint64_t(frag(0, b, k));
    for (int r = 0; r < Case::rows; ++r)
        for (int c = 0; c < Case::cols; ++c) out.offset[r * Case::cols + c] = cute::cast_smem_ptr_to_uint(&s(r, c));
}

using bf16 = cutlass::bfloat16_t;
using f16 = cutlass::half_t;
constexpr GMMA_Major kK = GMMA_Major::K, kMN = GMMA_Major::MN;

#define VELKO_DESC_CASES(X)                                                                                       \
    X("A K-major SW128 64x64 at 0", DescTile<bf16, false, 64, kK, GMMA::Layout_K_SW128_Atom<bf16>, 64, 64, 0>)     \
    X("A K-major SW128 64x576 at 73728", DescTile<bf16, false, 64, kK, GMMA::Layout_K_SW128_Atom<bf16>, 64, 576, 73728>) \
    X("A K-major SW128 f16 128x128 at 8192", DescTile<f16, false, 64, kK, GMMA::Layout_K_SW128_Atom<f16>, 128, 128, 8192>) \
    X("A K-major SW64 64x32 at 1024", DescTile<bf16, false, 64, kK, GMMA::Layout_K_SW64_Atom<bf16>, 64, 32, 1024>) \
    X("A K-major SW32 64x16 at 512", DescTile<bf16, false, 64, kK, GMMA::Layout_K_SW32_Atom<bf16>, 64, 16, 512>)   \
    X("A K-major interleave 64x32 at 128", DescTile<bf16, false, 64, kK, GMMA::Layout_K_INTER_Atom<bf16>, 64, 32, 128>) \
    X("A MN-major SW128 64x64 at 16384", DescTile<bf16, false, 64, kMN, GMMA::Layout_MN_SW128_Atom<bf16>, 64, 64, 16384>) \
    X("B K-major SW128 N64 128x64 at 2048", DescTile<bf16, true, 64, kK, GMMA::Layout_K_SW128_Atom<bf16>, 128, 64, 2048>) \
    X("B MN-major SW128 N256 256x64 at 0", DescTile<bf16, true, 256, kMN, GMMA::Layout_MN_SW128_Atom<bf16>, 256, 64, 0>) \
    X("B MN-major SW128 N256 transposed K-major 512x64 at 73728",                                                 \
      DescTile<bf16, true, 256, kMN, void, 512, 64, 73728, true>)                                                 \
    X("B MN-major SW64 N64 64x32 at 4096", DescTile<bf16, true, 64, kMN, GMMA::Layout_MN_SW64_Atom<bf16>, 64, 32, 4096>) \
    X("B MN-major SW32 N64 64x32 at 256", DescTile<f16, true, 64, kMN, GMMA::Layout_MN_SW32_Atom<f16>, 64, 32, 256>) \
    X("B MN-major interleave N64 64x32 at 0", DescTile<bf16, true, 64, kMN, GMMA::Layout_MN_INTER_Atom<bf16>, 64, 32, 0>)

#define VELKO_DESC_NAME(name, ...) name,
#define VELKO_DESC_INFO(name, ...) DescCase{name, __VA_ARGS__::rows, __VA_ARGS__::cols, __VA_ARGS__::block_rows, __VA_ARGS__::mn_major},
#define VELKO_DESC_RUN(name, ...)                                                                          \
    if (i == n++) {                                                                                        \
        constexpr int smem = __VA_ARGS__::offset + __VA_ARGS__::bytes;                                     \
        arch::set_max_dynamic_smem<desc_kernel<__VA_ARGS__>>(smem);                                        \
        arch::launch<desc_kernel<__VA_ARGS__>>(dim3(1), dim3(1), smem, nullptr, out);                      \
    }

int desc_case_count() {
    static const char* const names[] = {VELKO_DESC_CASES(VELKO_DESC_NAME)};
    return int(sizeof(names) / sizeof(names[0]));
}
DescCase desc_case(int i) {
    static const DescCase cases[] = {VELKO_DESC_CASES(VELKO_DESC_INFO)};
    return cases[i];
}
void run_desc_case(int i, const DescOut& out) {
    int n = 0;
    VELKO_DESC_CASES(VELKO_DESC_RUN)
}

}  // namespace velko_test
