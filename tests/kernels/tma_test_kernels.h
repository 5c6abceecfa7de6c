#pragma once
// Host side of the TMA test kernels (tma_test_kernels.cu): launchers of the kernels, and CuTe's
// own swizzle functors and shared-memory layouts for the simulator's address computation to be
// checked against. This header includes no CuTe. Every launcher enqueues one launch on the
// default stream and leaves launch errors for cudaGetLastError.

#include <cstdint>

#include <cuda.h>  // CUtensorMap (types only)

namespace velko_test {

// cute::Swizzle<B, 4, 3> applied to a byte offset (B = 1, 2, 3: the 32-, 64- and 128-byte modes).
uint32_t cute_swizzle(int b, uint32_t offset);

// Byte offsets of every element (r, c) of tile_to_shape(GMMA::Layout_K_SW<span>_Atom<T>, (rows,
// cols)) for a 1-byte (elem_bytes 1), 16-bit or 32-bit element type, row-major into out[rows * cols].
// Returns false for a combination that is not compiled in.
bool cute_k_major_offsets(int span, int elem_bytes, int rows, int cols, uint32_t* out);

enum class TmaElem : int { bf16, f16 };

// D (64 x 64, f32) = A (64 x 576) B (64 x 576)^T, one warpgroup: both operands loaded by TMA as 9
// boxes of 64 x 64 with 128-byte swizzle into tile_to_shape(GMMA::Layout_K_SW128_Atom<T>, (64, 576))
// and multiplied with the SS warpgroup MMA. The global operands are row-major (rows, 576); rows
// a_row0.. and b_row0.. are loaded, so rows outside 0..a_rows-1 (b_rows-1) arrive as zeros.
struct TmaMmaParams {
    const void* a;
    const void* b;
    int a_rows, b_rows;
    int a_row0, b_row0;
    float* d;  // (64, 64) row-major
};
bool run_tma_mma(TmaElem e, const TmaMmaParams& p);

// How the blocks of the multicast kernel leave.
enum class MulticastEnd : int {
    wait_then_sync,       // wait for the tile, copy it out, then a cluster barrier
    arrive_then_wait,     // arrive at the final cluster barrier right after the issue (the boxes may
                          // land after it), then wait for the tile, copy, and wait at the barrier
    skip_final_sync,      // the misuse: wait and copy, then leave while peers may still multicast in
    skip_barrier_wait,    // the misuse: a cluster barrier but no wait for the tile, so a peer's box
                          // may still be in flight into the block as it leaves
};

// A (64 x 576) bf16 tile multicast to every block of a cluster of `cluster` blocks (2 or 4):
// block r issues boxes r, r + cluster, ... with the mask of the whole cluster; each block waits on
// its own barrier for the whole tile and copies its 73728 shared bytes to raw[rank].
struct TmaMulticastParams {
    const void* src;  // (64, 576) row-major
    void* raw;        // [cluster][73728]
    int cluster;
    MulticastEnd end = MulticastEnd::wait_then_sync;
};
void run_tma_multicast(const TmaMulticastParams& p);

// Misuse injected into the box kernel; each one must be reported by the simulator.
enum class TmaFault : int {
    none,
    dst_misaligned,        // destination at shared offset 64
    dst_off_swizzle,       // destination at 128 with a 128-byte swizzled map
    dst_past_window,       // box at the end of the window, running past it
    bar_in_global,         // the barrier operand points at global memory
    bar_misaligned,        // the barrier operand 4 bytes past the barrier
    map_not_encoded,       // a map of zeros (not prefetched first: the load meets it)
    map_edited,            // the map copied to global memory with one byte changed
    map_misaligned,        // the map operand 16 bytes into a copy
    map_in_shared,         // the map copied into shared memory
    rank_mismatch,         // a 3d load with the 2d map
    bar_not_initialised,   // no mbarrier.init (nor any other use) before the load completes on it
    expect_too_few,        // expect_tx of half the box
    mask_outside_cluster,  // multicast to rank 1 without a cluster launch
    mask_zero,             // multicast with an empty mask
    read_before_wait,      // the box read back by the issuing thread right after the issue (a race with the landing)
    source_past_buffers,   // the launch declares only the tensor's first 64 bytes: the box prefetch meets it
    load_past_buffers,     // likewise, without the box prefetch: the load meets it
};

// One box of `map` (a tiled map of rank 1..5 encoded by the caller through velko::arch) loaded at
// `coords` into shared offset `dst` (also prefetched: tensor map and box), waited for, and the
// first `raw_bytes` of the window copied to raw. `window` is the dynamic shared memory size.
struct TmaBoxParams {
    const CUtensorMap* map_ptr;  // the map as passed by pointer (the injected map faults use it)
    int rank;
    int coords[5];
    uint32_t box_bytes;  // what the barrier expects
    uint32_t dst;
    uint32_t window;
    void* raw;
    uint32_t raw_bytes;
    TmaFault fault;
};
// The map goes into the kernel's parameter record by value.
void run_tma_box(const CUtensorMap& map, const TmaBoxParams& p);

// A stage handed back and forth between a consumer warp and a TMA producer, 64 threads: warp 1's
// elected lane loads row r of src into the one 512-byte stage in round r, after waiting on the
// stage's empty barrier; warp 0's elected lane waits on the full barrier, a __syncwarp passes the
// completion on, each lane copies its 16-byte chunk of the stage and the elected lane releases
// the stage with one arrival on empty.
enum class TmaReleaseFault : int {
    none,                  // a __syncwarp between the lanes' reads and the release
    release_before_reads,  // the misuse: the elected lane releases right after its own read, so
                           // the refill races with the other lanes' reads (either order is reported)
};
struct TmaReleaseParams {
    const void* src;  // (rounds, 256) 16-bit elements, row-major
    uint32_t* out;    // [rounds][128]: lane l's chunk of round r at words 4l..4l+3
    int rounds;
    TmaReleaseFault fault;
};
bool run_tma_release(const TmaReleaseParams& p);

}  // namespace velko_test
