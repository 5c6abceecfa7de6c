// TMA test kernels and the CuTe layouts they load into. One source for both builds: the GPU
// build's SASS is inspected by tests/test_sm90_sass.py, the simulator runs them in
// tests/cpp/test_sim_tma.cpp.

#include "tests/kernels/tma_test_kernels.h"

#include "velko_mla/arch.h"

namespace velko_test {

using namespace cute;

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

}  // namespace velko_test
