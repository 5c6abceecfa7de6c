#pragma once
// Host side of the TMA test kernels (tma_test_kernels.cu): CuTe's own swizzle functors and
// shared-memory layouts for the simulator's address computation to be checked against. This
// header includes no CuTe.

#include <cstdint>

namespace velko_test {

// cute::Swizzle<B, 4, 3> applied to a byte offset (B = 1, 2, 3: the 32-, 64- and 128-byte modes).
uint32_t cute_swizzle(int b, uint32_t offset);

// Byte offsets of every element (r, c) of tile_to_shape(GMMA::Layout_K_SW<span>_Atom<T>, (rows,
// cols)) for a 1-byte (elem_bytes 1), 16-bit or 32-bit element type, row-major into out[rows * cols].
// Returns false for a combination that is not compiled in.
bool cute_k_major_offsets(int span, int elem_bytes, int rows, int cols, uint32_t* out);

}  // namespace velko_test
