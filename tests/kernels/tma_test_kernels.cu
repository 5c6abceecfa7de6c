// TMA test kernels and the CuTe layouts they load into. One source for both builds: the GPU
// build's SASS is inspected by tests/test_sm90_sass.py, the simulator runs them in
// tests/cpp/test_sim_tma.cpp.

#include "tests/kernels/tma_test_kernels.h"

#include "tests/kernels/test_arch.h"

namespace velko_test {

using namespace cute;
namespace arch = velko::arch;
using velko::arch::GMMA_Major;

uint32_t cute_swizzle(int b, uint32_t offset) {
    switch (b) {
        case 1: return uint32_t(Swizzle<1, 4, 3>{}(int(offset)));
        case 2: return uint32_t(Swizzle<2, 4, 3>{}(int(offset)));
        case 3: return uint32_t(Swizzle<3, 4, 3>{}(int(offset)));
        default: return offset;
    }
}

namespace {
// Through a shared-memory tensor, as a kernel addresses the tile: CuTe applies the layout's swizzle
// to the pointer's byte address, so the base must sit on a 1024-byte boundary.
template <class Atom, class T, int kRows, int kCols> void k_major_offsets(uint32_t* out) {
    alignas(1024) static char base[1024];
    Tensor s = make_tensor(make_smem_ptr(reinterpret_cast<T*>(base)),
                           tile_to_shape(Atom{}, Shape<Int<kRows>, Int<kCols>>{}));  // (kRows, kCols)
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c)
            out[r * kCols + c] = uint32_t(reinterpret_cast<const char*>(&s(r, c)) - base);
}
}  // namespace

bool cute_k_major_offsets(int span, int elem_bytes, int rows, int cols, uint32_t* out) {
    using bf16 = cutlass::bfloat16_t;
    if (span == 128 && elem_bytes == 2 && rows == 64 && cols == 576)
        return k_major_offsets<GMMA::Layout_K_SW128_Atom<bf16>, bf16, 64, 576>(out), true;
    if (span == 64 && elem_bytes == 2 && rows == 64 && cols == 64)
        return k_major_offsets<GMMA::Layout_K_SW64_Atom<bf16>, bf16, 64, 64>(out), true;
    if (span == 32 && elem_bytes == 2 && rows == 32 && cols == 64)
        return k_major_offsets<GMMA::Layout_K_SW32_Atom<bf16>, bf16, 32, 64>(out), true;
    if (span == 128 && elem_bytes == 1 && rows == 64 && cols == 256)
        return k_major_offsets<GMMA::Layout_K_SW128_Atom<uint8_t>, uint8_t, 64, 256>(out), true;
    if (span == 128 && elem_bytes == 4 && rows == 16 && cols == 64)
        return k_major_offsets<GMMA::Layout_K_SW128_Atom<float>, float, 16, 64>(out), true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Kernels. Each loads through maps in its parameter record (__grid_constant__, so the address of
// the record's map is the parameter itself), one elected thread issuing the loads and arming the
// barrier with the bytes that will land.

namespace {

template <class T> inline constexpr CUtensorMapDataType kMapType = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
template <> inline constexpr CUtensorMapDataType kMapType<cutlass::half_t> = CU_TENSOR_MAP_DATA_TYPE_FLOAT16;

template <class T, int kRows, int kCols>
using KSw128Tile = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<Int<kRows>, Int<kCols>>{}));

constexpr int kPanelBytes = 64 * 128;  // one 64 x 64 box of a 16-bit type: a column of the tile's atoms

// A (rows, 576) row-major operand as 64 x 64 boxes with 128-byte swizzle.
template <class T> bool encode_operand(CUtensorMap* map, const void* ptr, int rows) {
    const cuuint64_t dim[2] = {576, cuuint64_t(rows)};
    const cuuint64_t stride[1] = {576 * sizeof(T)};
    const cuuint32_t box[2] = {64, 64};
    const cuuint32_t elem_stride[2] = {1, 1};
    return arch::encode_tensor_map_tiled(map, kMapType<T>, 2, const_cast<void*>(ptr), dim, stride, box, elem_stride,
                                         CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B,
                                         CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                                         CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS;
}

template <class T> struct TmaMmaArgs {
    CUtensorMap a, b;
    TmaMmaParams p;
};

}  // namespace

// ---- TMA into the MMA layout, then the SS product ---------------------------------------------------

template <class T> __global__ void __launch_bounds__(128) tma_mma_kernel(const __grid_constant__ TmaMmaArgs<T> args) {
    constexpr int kTileBytes = 64 * 576 * int(sizeof(T));
    const int tid = int(threadIdx.x);
    char* smem = velko::shared_memory;
    uint64_t* bar = reinterpret_cast<uint64_t*>(smem + 2 * kTileBytes);
    Tensor sA = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem)), KSw128Tile<T, 64, 576>{});               // (64, 576)
    Tensor sB = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem + kTileBytes)), KSw128Tile<T, 64, 576>{});  // (64, 576)

    if (tid == 0) {
        arch::mbarrier_init(bar, 1);
        arch::fence_mbarrier_init();
    }
    __syncthreads();
    if (tid / 32 == 0 && arch::elect_one_sync()) {
        arch::prefetch_tensormap(&args.a);
        arch::prefetch_tensormap(&args.b);
        arch::mbarrier_arrive_expect_tx(bar, 2 * kTileBytes);
        for (int j = 0; j < 9; ++j) {  // box j: columns 64j.., panel j of the tile
            arch::tma_load_2d(&args.a, bar, smem + j * kPanelBytes, 64 * j, args.p.a_row0);
            arch::tma_load_2d(&args.b, bar, smem + kTileBytes + j * kPanelBytes, 64 * j, args.p.b_row0);
        }
    }
    arch::mbarrier_wait_parity(bar, 0);  // the async proxy wrote the tiles: no proxy fence before the MMA

    TiledMMA tiled_mma = make_tiled_mma(arch::MMA_64x64x16_SS<T, GMMA_Major::K, GMMA_Major::K>{});
    ThrMMA thr_mma = tiled_mma.get_thread_slice(tid);
    Tensor tSrA = thr_mma.partition_fragment_A(sA);                    // (MMA, 1, 36) descriptors
    Tensor tSrB = thr_mma.partition_fragment_B(sB);                    // (MMA, 1, 36) descriptors
    Tensor tSrS = partition_fragment_C(tiled_mma, Shape<_64, _64>{});  // (MMA, 1, 1) 32 floats
    tiled_mma.accumulate_ = GMMA::ScaleOut::Zero;
    arch::warpgroup_arrive();
    for (int k = 0; k < size<2>(tSrA); ++k) {
        cute::gemm(tiled_mma, tSrA(_, _, k), tSrB(_, _, k), tSrS);
        tiled_mma.accumulate_ = GMMA::ScaleOut::One;
    }
    arch::warpgroup_commit_batch();
    arch::warpgroup_wait<0>();
    Tensor gD = make_tensor(make_gmem_ptr(args.p.d), Shape<_64, _64>{}, Stride<_64, _1>{});  // (64, 64)
    copy(tSrS, thr_mma.partition_C(gD));
}

template <class T> bool launch_tma_mma(const TmaMmaParams& p) {
    TmaMmaArgs<T> args{};
    if (!encode_operand<T>(&args.a, p.a, p.a_rows) || !encode_operand<T>(&args.b, p.b, p.b_rows)) return false;
    args.p = p;
    constexpr auto kernel = tma_mma_kernel<T>;
    constexpr int smem = 2 * 64 * 576 * int(sizeof(T)) + 8;
    arch::set_max_dynamic_smem<kernel>(smem);
    arch::launch<kernel>(dim3(1), dim3(128), smem, nullptr, args);
    return true;
}

bool run_tma_mma(TmaElem e, const TmaMmaParams& p) {
    return e == TmaElem::bf16 ? launch_tma_mma<cutlass::bfloat16_t>(p) : launch_tma_mma<cutlass::half_t>(p);
}

// ---- multicast to the blocks of a cluster -------------------------------------------------------------

namespace {
struct TmaMulticastArgs {
    CUtensorMap map;
    TmaMulticastParams p;
};
}  // namespace

__global__ void __launch_bounds__(128) tma_multicast_kernel(const __grid_constant__ TmaMulticastArgs args) {
    constexpr int kTileBytes = 64 * 576 * 2;
    char* smem = velko::shared_memory;
    uint64_t* bar = reinterpret_cast<uint64_t*>(smem + kTileBytes);
    const uint32_t rank = arch::cluster_ctarank(), blocks = arch::cluster_nctarank();
    if (threadIdx.x == 0) {
        arch::mbarrier_init(bar, 1);
        arch::fence_mbarrier_init();
    }
    arch::cluster_sync();  // every block's barrier is initialised before any box lands in it
    if (threadIdx.x / 32 == 0 && arch::elect_one_sync()) {
        arch::mbarrier_arrive_expect_tx(bar, kTileBytes);  // the whole tile lands here, a share from each block
        const uint16_t everyone = uint16_t((1u << blocks) - 1);
        for (int j = int(rank); j < 9; j += int(blocks))
            arch::tma_load_multicast_2d(&args.map, bar, everyone, smem + j * kPanelBytes, 64 * j, 0);
    }
    const MulticastEnd end = args.p.end;
    if (end == MulticastEnd::skip_barrier_wait) {
        arch::cluster_sync();  // orders the issues, not the landings
        return;
    }
    if (end == MulticastEnd::arrive_then_wait) arch::cluster_arrive_release();
    arch::mbarrier_wait_parity(bar, 0);
    const uint4* s = reinterpret_cast<const uint4*>(smem);
    uint4* raw = static_cast<uint4*>(args.p.raw) + size_t(rank) * (kTileBytes / 16);
    for (int i = int(threadIdx.x); i < kTileBytes / 16; i += 128) raw[i] = s[i];
    if (end == MulticastEnd::skip_final_sync) return;
    // No block leaves while a peer may still multicast into it.
    if (end == MulticastEnd::arrive_then_wait) arch::cluster_wait_acquire();
    else arch::cluster_sync();
}

void run_tma_multicast(const TmaMulticastParams& p) {
    TmaMulticastArgs args{};
    if (!encode_operand<cutlass::bfloat16_t>(&args.map, p.src, 64)) return;
    args.p = p;
    constexpr int smem = 64 * 576 * 2 + 8;
    arch::set_max_dynamic_smem<tma_multicast_kernel>(smem);
    arch::launch_cluster<tma_multicast_kernel>(dim3(unsigned(p.cluster)), dim3(128), dim3(unsigned(p.cluster)), smem,
                                               nullptr, args);
}

// ---- one box of any rank, and the misuses -------------------------------------------------------------

namespace {
struct TmaBoxArgs {
    CUtensorMap map;
    TmaBoxParams p;
};

__device__ void load_box(const CUtensorMap* map, uint64_t* bar, void* dst, int rank, const int* c, TmaFault fault) {
    if (fault == TmaFault::mask_outside_cluster || fault == TmaFault::mask_zero) {
        arch::tma_load_multicast_2d(map, bar, fault == TmaFault::mask_zero ? 0 : 0x3, dst, c[0], c[1]);
        return;
    }
    switch (fault == TmaFault::rank_mismatch ? rank + 1 : rank) {
        case 1: arch::tma_load_1d(map, bar, dst, c[0]); break;
        case 2: arch::tma_load_2d(map, bar, dst, c[0], c[1]); break;
        case 3: arch::tma_load_3d(map, bar, dst, c[0], c[1], c[2]); break;
        case 4: arch::tma_load_4d(map, bar, dst, c[0], c[1], c[2], c[3]); break;
        default: arch::tma_load_5d(map, bar, dst, c[0], c[1], c[2], c[3], c[4]); break;
    }
}

__device__ void prefetch_box(const CUtensorMap* map, int rank, const int* c) {
    switch (rank) {
        case 1: arch::tma_prefetch_1d(map, c[0]); break;
        case 2: arch::tma_prefetch_2d(map, c[0], c[1]); break;
        case 3: arch::tma_prefetch_3d(map, c[0], c[1], c[2]); break;
        case 4: arch::tma_prefetch_4d(map, c[0], c[1], c[2], c[3]); break;
        default: arch::tma_prefetch_5d(map, c[0], c[1], c[2], c[3], c[4]); break;
    }
}

// The first raw_bytes of the window to raw, by threads first, first + step, ...
__device__ void copy_window(const TmaBoxParams& p, const char* smem, int first, int step) {
    const uint4* s = reinterpret_cast<const uint4*>(smem);
    uint4* raw = static_cast<uint4*>(p.raw);
    for (uint32_t i = uint32_t(first); i < p.raw_bytes / 16; i += uint32_t(step)) raw[i] = s[i];
}
}  // namespace

// One warp: the barrier in the window's last 8 bytes, the box at p.dst.
__global__ void __launch_bounds__(32) tma_box_kernel(const __grid_constant__ TmaBoxArgs args) {
    const TmaBoxParams& p = args.p;
    char* smem = velko::shared_memory;
    uint64_t* bar = reinterpret_cast<uint64_t*>(smem + p.window - 8);
    const CUtensorMap* map = p.map_ptr ? p.map_ptr : &args.map;
    if (p.fault == TmaFault::map_in_shared) {
        CUtensorMap* copy = reinterpret_cast<CUtensorMap*>(smem + p.window - 256);
        if (threadIdx.x == 0) *copy = args.map;
        __syncwarp();
        map = copy;
    }
    if (threadIdx.x == 0 && p.fault != TmaFault::bar_not_initialised) {
        arch::mbarrier_init(bar, 1);
        arch::fence_mbarrier_init();
    }
    __syncwarp();
    if (arch::elect_one_sync()) {
        if (p.fault != TmaFault::map_not_encoded) {
            arch::prefetch_tensormap(map);
            if (p.fault != TmaFault::load_past_buffers) prefetch_box(map, p.rank, p.coords);
        }
        if (p.fault != TmaFault::bar_not_initialised)
            arch::mbarrier_arrive_expect_tx(bar, p.fault == TmaFault::expect_too_few ? p.box_bytes / 2 : p.box_bytes);
        uint64_t* operand = bar;
        if (p.fault == TmaFault::bar_in_global) operand = static_cast<uint64_t*>(p.raw);
        if (p.fault == TmaFault::bar_misaligned) operand = reinterpret_cast<uint64_t*>(smem + p.window - 12);
        load_box(map, operand, smem + p.dst, p.rank, p.coords, p.fault);
        if (p.fault == TmaFault::read_before_wait) copy_window(p, smem, 0, 1);  // right after the issue
    }
    if (p.fault == TmaFault::bar_not_initialised) return;  // only the load's completion meets the barrier
    arch::mbarrier_wait_parity(bar, 0);
    __syncwarp();
    if (p.fault != TmaFault::read_before_wait) copy_window(p, smem, int(threadIdx.x), 32);
}

void run_tma_box(const CUtensorMap& map, const TmaBoxParams& p) {
    TmaBoxArgs args{};
    args.map = map;
    args.p = p;
    arch::set_max_dynamic_smem<tma_box_kernel>(int(p.window));
    arch::launch<tma_box_kernel>(dim3(1), dim3(32), p.window, nullptr, args);
}

// ---- a stage released to the producer's refill ------------------------------------------------------

namespace {
struct TmaReleaseArgs {
    CUtensorMap map;
    TmaReleaseParams p;
};
}  // namespace

// The stage at shared offset 0, its full and empty barriers at 512 and 520.
__global__ void __launch_bounds__(64) tma_release_kernel(const __grid_constant__ TmaReleaseArgs args) {
    const TmaReleaseParams& p = args.p;
    char* smem = velko::shared_memory;
    uint64_t* full = reinterpret_cast<uint64_t*>(smem + 512);
    uint64_t* empty = full + 1;
    const int tid = int(threadIdx.x), lane = tid % 32;
    if (tid == 0) {
        arch::mbarrier_init(full, 1);
        arch::mbarrier_init(empty, 1);
        arch::fence_mbarrier_init();
    }
    __syncthreads();
    if (tid >= 32) {
        if (arch::elect_one_sync())
            for (int r = 0; r < p.rounds; ++r) {
                arch::mbarrier_wait_parity(empty, uint32_t(r & 1) ^ 1u);  // the first wait passes at once
                arch::mbarrier_arrive_expect_tx(full, 512);
                arch::tma_load_2d(&args.map, full, smem, 0, r);
            }
        return;
    }
    const bool leader = arch::elect_one_sync();
    const uint4* stage = reinterpret_cast<const uint4*>(smem);
    uint4* out = reinterpret_cast<uint4*>(p.out);
    for (int r = 0; r < p.rounds; ++r) {
        if (leader) arch::mbarrier_wait_parity(full, uint32_t(r & 1));
        __syncwarp();
        out[r * 32 + lane] = stage[lane];
        if (p.fault != TmaReleaseFault::release_before_reads) __syncwarp();  // every lane's read before the release
        if (leader) arch::mbarrier_arrive(empty);
    }
}

bool run_tma_release(const TmaReleaseParams& p) {
    TmaReleaseArgs args{};
    const cuuint64_t dim[2] = {256, cuuint64_t(p.rounds)};
    const cuuint64_t stride[1] = {512};
    const cuuint32_t box[2] = {256, 1};
    const cuuint32_t elem_stride[2] = {1, 1};
    if (arch::encode_tensor_map_tiled(&args.map, CU_TENSOR_MAP_DATA_TYPE_UINT16, 2, const_cast<void*>(p.src), dim,
                                      stride, box, elem_stride, CU_TENSOR_MAP_INTERLEAVE_NONE,
                                      CU_TENSOR_MAP_SWIZZLE_NONE, CU_TENSOR_MAP_L2_PROMOTION_NONE,
                                      CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) != CUDA_SUCCESS)
        return false;
    args.p = p;
    arch::launch<tma_release_kernel>(dim3(1), dim3(64), 528, nullptr, args);
    return true;
}

}  // namespace velko_test
