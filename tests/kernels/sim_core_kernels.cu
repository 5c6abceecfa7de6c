// Test kernels for the simulator core; plain CUDA, so the GPU build compiles them as well.

#include "tests/kernels/sim_core_kernels.h"

#include "velko_mla/arch.h"

namespace velko {

__global__ void geometry_smem_kernel(const Sim_core_params p) {
    VELKO_SHARED(int, s_tag);
    const int nthreads = int(blockDim.x * blockDim.y * blockDim.z);
    const int tid = int(threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z));
    const int blk = int(blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z));
    int* sDyn = reinterpret_cast<int*>(shared_memory);  // (nthreads)
    const int before = sDyn[tid];
    __syncthreads();  // everyone has read the window before anyone writes it
    sDyn[tid] = blk * 4096 + tid;
    if (tid == 0) s_tag = blk + 7;
    __syncthreads();
    int* out = p.out_i + 6 * (size_t(blk) * nthreads + tid);
    out[0] = sDyn[nthreads - 1 - tid];
    out[1] = s_tag;
    out[2] = int(threadIdx.x | threadIdx.y << 10 | threadIdx.z << 20);
    out[3] = int(blockIdx.x | blockIdx.y << 10 | blockIdx.z << 20);
    out[4] = int(blockDim.x | blockDim.y << 10 | blockDim.z << 20) ^ int(gridDim.x | gridDim.y << 10 | gridDim.z << 20);
    out[5] = int((reinterpret_cast<uintptr_t>(shared_memory) % 1024) == 0) | int(before != 0) << 1;
}

__global__ void block_sum_kernel(const Sim_core_params p) {
    float* sSum = reinterpret_cast<float*>(shared_memory);  // (256)
    const int tid = int(threadIdx.x);
    sSum[tid] = p.in_f[blockIdx.x * 256 + tid];
    for (int half = 128; half > 0; half /= 2) {
        __syncthreads();
        if (tid < half) sSum[tid] += sSum[tid + half];
    }
    if (tid == 0) p.out_f[blockIdx.x] = sSum[0];
}

__global__ void handoff_kernel(const Sim_core_params p) {
    int* sVal = reinterpret_cast<int*>(shared_memory);  // (32)
    const int tid = int(threadIdx.x);
    if (tid < 32) sVal[tid] = p.in_i[blockIdx.x * 32 + tid];
    if (p.mode == 0) __syncthreads();
    else __syncwarp();  // orders only this warp: not enough for warp 1
    if (tid >= 32) p.out_i[blockIdx.x * 32 + tid - 32] = sVal[tid - 32];
}

__global__ void shuffle_kernel(const Sim_core_params p) {
    const int t = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int lane = int(threadIdx.x % 32);
    int vi = p.in_i[t];
    float vf = p.in_f[t];
    double vd = double(p.in_f[t]) * (1.0 + 1.0 / 1024);  // needs all 64 bits
    int sum32 = vi;
    float max32 = vf, sum4 = vf;
    double dsum32 = vd;
    for (int m = 16; m > 0; m /= 2) {
        sum32 += __shfl_xor_sync(0xffffffffu, sum32, m);
        max32 = fmaxf(max32, __shfl_xor_sync(0xffffffffu, max32, m));
        dsum32 += __shfl_xor_sync(0xffffffffu, dsum32, m);
    }
    for (int m = 1; m < 4; m *= 2) sum4 += __shfl_xor_sync(0xffffffffu, sum4, m);
    int* oi = p.out_i + 8 * t;
    oi[0] = sum32;
    oi[1] = __shfl_sync(0xffffffffu, vi, (lane * 7) % 32);
    oi[2] = __shfl_down_sync(0xffffffffu, vi, 3, 8);
    oi[3] = __shfl_up_sync(0xffffffffu, vi, 2, 16);
    oi[4] = __shfl_xor_sync(0xffffffffu, vi, 5, 4);  // partner in a later group of 4: own value
    // Lanes 0-15 only, with a partial mask.
    oi[5] = lane < 16 ? __shfl_xor_sync(0x0000ffffu, vi, 8) : -1;
    p.out_f[2 * t] = max32;
    p.out_f[2 * t + 1] = sum4;
    p.out_d[t] = dsum32;
}

__global__ void fault_kernel(const Sim_core_params p) {
    const int tid = int(threadIdx.x);
    const int lane = tid % 32;
    switch (p.mode) {
        case kFaultTrap:
            if (blockIdx.x == 1 && tid == 5) {
                printf("Assertion failed (%s:%d): %s\n", "sim_core_kernels.cu", 77, "x == y");
                __trap();
            }
            __syncthreads();
            break;
        case kFaultDeadlock:
            if (tid < 32) arch::named_barrier_sync(1, 64);
            else __syncthreads();
            break;
        case kFaultDivergentShuffle:
            if (tid < 32) {
                if (lane < 16) p.out_i[tid] = __shfl_xor_sync(0xffffffffu, tid, 1);
                else __syncwarp();
            }
            break;
        case kFaultLaneExits:
            if (lane >= 16) return;
            p.out_i[tid] = __shfl_xor_sync(0xffffffffu, tid, 1);
            break;
        case kFaultExitedAtSync:
            if (tid == 0) return;
            __syncthreads();
            break;
        case kFaultOutsideWindow: {
            int local = tid;
            p.out_i[tid] = int(__cvta_generic_to_shared(&local));
            break;
        }
        case kFaultBarrierCount:
            arch::named_barrier_sync(1, tid < 32 ? 64 : 32);
            break;
        case kFaultBarrierLeftOpen:
            if (tid < 16) arch::named_barrier_arrive(2, 32);
            break;
        case kFaultBarrierReused:
            // Nothing keeps warp 1 from arriving for the second hand-off before warp 0 has synced
            // for the first: a hang on hardware when it does, passes when the warps alternate.
            if (tid >= 32) {
                p.out_i[tid] = 1;
                arch::named_barrier_arrive(1, 64);
                __syncwarp();
                p.out_i[64 + tid] = 2;
                arch::named_barrier_arrive(1, 64);
            } else {
                arch::named_barrier_sync(1, 64);
                arch::named_barrier_sync(1, 64);
            }
            break;
    }
}

__global__ void copy_kernel(const Sim_core_params p) {
    const int t = int(blockIdx.x * blockDim.x + threadIdx.x);
    const float v = arch::ld_global(p.in_f + t);
    __syncthreads();
    __syncthreads();
    arch::st_global(p.out_f + t, v);
}

template <int Tag> __global__ void tagged_kernel(const Sim_core_params p) {
    if (threadIdx.x == 0) p.out_i[Tag] = Tag;
}

void launch_geometry(dim3 grid, dim3 block, size_t smem, const Sim_core_params& p) {
    arch::launch<geometry_smem_kernel>(grid, block, smem, nullptr, p);
}
void launch_block_sum(int blocks, const Sim_core_params& p) {
    arch::launch<block_sum_kernel>(dim3(blocks), dim3(256), 256 * sizeof(float), nullptr, p);
}
void launch_handoff(int blocks, const Sim_core_params& p) {
    arch::launch<handoff_kernel>(dim3(blocks), dim3(64), 32 * sizeof(int), nullptr, p);
}
void launch_shuffles(int blocks, int threads, const Sim_core_params& p) {
    arch::launch<shuffle_kernel>(dim3(blocks), dim3(threads), 0, nullptr, p);
}
void launch_fault(const Sim_core_params& p) { arch::launch<fault_kernel>(dim3(2), dim3(64), 1024, nullptr, p); }
void launch_copy(int blocks, int threads, const Sim_core_params& p) {
    arch::launch<copy_kernel>(dim3(blocks), dim3(threads), 0, nullptr, p);
}
void launch_copy_raw(dim3 grid, dim3 block, size_t smem, const Sim_core_params& p) {
    arch::launch<copy_kernel>(grid, block, smem, nullptr, p);
}
cudaError_t set_copy_max_dynamic_smem(int bytes) { return arch::set_max_dynamic_smem<copy_kernel>(bytes); }
const void* copy_kernel_handle() { return reinterpret_cast<const void*>(copy_kernel); }
void launch_tagged(const Sim_core_params& p) {
    arch::launch<tagged_kernel<2>>(dim3(1), dim3(32), 0, nullptr, p);
    arch::launch<tagged_kernel<1>>(dim3(1), dim3(32), 0, nullptr, p);
}

}  // namespace velko
