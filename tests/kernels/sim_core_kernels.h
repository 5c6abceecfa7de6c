#pragma once
// Small CUDA test kernels for the simulator core (launch geometry, shared memory, barriers,
// shuffles, device printf, faults, counters) and their host launchers. One source for both builds.

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

namespace velko {

struct Sim_core_params {
    int mode;
    int n;
    const int* in_i;
    const float* in_f;
    int* out_i;
    float* out_f;
    double* out_d;
};

// Shared-memory behaviours the fault table provokes, one per mode.
enum Sim_core_fault : int {
    kFaultTrap = 0,             // block 1 thread 5 prints an assertion line, then traps
    kFaultDeadlock = 1,         // warp 0 at bar.sync 1 (count 64), warp 1 at __syncthreads
    kFaultDivergentShuffle = 2, // lanes 0-15 shuffle, lanes 16-31 __syncwarp
    kFaultLaneExits = 3,        // lanes 16-31 return, lanes 0-15 shuffle with the full mask
    kFaultExitedAtSync = 4,     // thread 0 returns, the others __syncthreads
    kFaultOutsideWindow = 5,    // a local variable's address converted to a shared address
    kFaultBarrierCount = 6,     // one barrier id used with counts 64 and 32 in one phase
    kFaultBarrierLeftOpen = 7,  // lanes 0-15 arrive at barrier 2 (count 32), nobody else does
    kFaultBarrierReused = 8,    // barrier 1 for two hand-offs in a row from warp 1 to warp 0
};

// Per thread: 6 ints (neighbour's dynamic-smem value, the block's static-smem tag, packed
// threadIdx, packed blockIdx, packed blockDim/gridDim check, window alignment + garbage check).
void launch_geometry(dim3 grid, dim3 block, size_t smem, const Sim_core_params& p);
// Per block: sum of its 256 inputs by a tree over dynamic shared memory (__syncthreads per level).
void launch_block_sum(int blocks, const Sim_core_params& p);
// 64 threads: warp 0 writes 32 values, mode 0 __syncthreads / mode 1 only __syncwarp, warp 1 reads.
void launch_handoff(int blocks, const Sim_core_params& p);
// Per thread of `threads`: out_i[8*t..] and out_f[4*t..], out_d[t] (see the kernel).
void launch_shuffles(int blocks, int threads, const Sim_core_params& p);
// Two blocks of 64 threads doing p.mode's misbehaviour.
void launch_fault(const Sim_core_params& p);
// Thread t copies in_f[t] to out_f[t] through ld_global/st_global around two __syncthreads.
void launch_copy(int blocks, int threads, const Sim_core_params& p);
// Raw launch of the copy kernel with any configuration, and its dynamic-smem attribute.
void launch_copy_raw(dim3 grid, dim3 block, size_t smem, const Sim_core_params& p);
cudaError_t set_copy_max_dynamic_smem(int bytes);
const void* copy_kernel_handle();
// Two instantiations of one template kernel, registered in this order: tagged<2>, tagged<1>.
void launch_tagged(const Sim_core_params& p);

}  // namespace velko
