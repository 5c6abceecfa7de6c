// Test kernels for mbarriers, clusters with distributed shared memory, setmaxnreg, elect.sync and
// spin polls. One source for both builds: the GPU build's SASS is inspected by
// tests/test_sm90_sass.py, the simulator runs them in tests/cpp/test_sim_async.cpp. Each kernel
// takes an AsyncFault and injects that misuse.

#include "tests/kernels/sm90_async_kernels.h"

#include "tests/kernels/test_arch.h"

namespace velko_test {

namespace arch = velko::arch;

// ---------------------------------------------------------------------------------------------
// Ring. Shared layout: full[8] at 0, empty[8] at 64, spare barriers at 128 and 136, stages of 128
// words from 1024.

constexpr int kRingThreads = 384;

template <int kStages>
__global__ void __launch_bounds__(kRingThreads, 1) ring_kernel(const RingParams p) {
    static_assert(kStages >= 1 && kStages <= 8, "at most 8 stages");
    char* smem = velko::shared_memory;
    uint64_t* full = reinterpret_cast<uint64_t*>(smem);
    uint64_t* empty = reinterpret_cast<uint64_t*>(smem + 64);
    uint64_t* spare = reinterpret_cast<uint64_t*>(smem + 128);
    uint32_t* stage = reinterpret_cast<uint32_t*>(smem + 1024);  // [kStages][128]
    const int tid = int(threadIdx.x);
    const int warpgroup = tid / 128;
    const AsyncFault f = p.fault;

    if (tid == 0) {
        for (int s = 0; s < kStages; ++s) {
            arch::mbarrier_init(&full[s], 1);     // the leader's arrive.expect_tx
            arch::mbarrier_init(&empty[s], 256);  // every consumer thread
        }
        arch::mbarrier_init(&spare[0], f == AsyncFault::bad_count ? 0u : 1u);
        if (f != AsyncFault::missing_fence) arch::fence_mbarrier_init();
    }
    __syncthreads();
    if (tid == 0) {
        if (f == AsyncFault::tx_range) arch::mbarrier_expect_tx(&spare[0], 1u << 20);
        if (f == AsyncFault::use_before_init) arch::mbarrier_arrive(&spare[1]);
        if (f == AsyncFault::misaligned) arch::mbarrier_arrive(reinterpret_cast<uint64_t*>(smem + 4));
    }

    if (warpgroup == 0) {
        if (f == AsyncFault::setmaxnreg_dec_up) arch::setmaxnreg_dec<200>();
        else if (f != AsyncFault::setmaxnreg_over_pool) arch::setmaxnreg_dec<40>();
        if (p.regs) p.regs[tid] = arch::current_max_registers();
        uint32_t phase = 1;  // the empty barriers start "already released"
        for (int r = 0; r < p.rounds; ++r) {
            const int s = r % kStages;
            arch::mbarrier_wait_parity(&empty[s], phase);
            if (tid < 32 && (f != AsyncFault::elect_divergent || tid < 16)) {
                if (arch::elect_one_sync()) {
                    const uint32_t bytes = 128 * 4 - (f == AsyncFault::tx_overflow ? 4 : 0);
                    arch::mbarrier_arrive_expect_tx(&full[s], bytes);
                }
            }
            stage[s * 128 + tid] = ring_value(r, tid);
            __threadfence_block();  // with the relaxed complete_tx below, a release of the store
            arch::mbarrier_complete_tx(&full[s], 4);
            if (s == kStages - 1) phase ^= 1;
        }
        if (tid == 0 && f == AsyncFault::reinit_live) arch::mbarrier_init(&full[0], 1);
    } else {
        if (f == AsyncFault::setmaxnreg_divergent && tid / 32 == 5) arch::setmaxnreg_inc<224>();
        else arch::setmaxnreg_inc<232>();
        if (p.regs) p.regs[tid] = arch::current_max_registers();
        const int c = tid - 128;
        uint32_t phase = 0;
        for (int r = 0; r < p.rounds; ++r) {
            const int s = r % kStages;
            arch::mbarrier_wait_parity(&full[s], phase);
            p.out[r * 256 + c] = stage[s * 128 + ring_source(c)];
            if (!(f == AsyncFault::missing_arrive && c == 5 && r == 2)) arch::mbarrier_arrive(&empty[s]);
            if (s == kStages - 1) phase ^= 1;
        }
    }
    if (tid == 0 && f == AsyncFault::tx_left_over) arch::mbarrier_arrive_expect_tx(&spare[0], 16);
}

void run_ring(int stages, const RingParams& p) {
    const size_t smem = 1024 + size_t(stages) * 128 * 4;
    switch (stages) {
        case 1: arch::launch<ring_kernel<1>>(dim3(1), dim3(kRingThreads), smem, nullptr, p); break;
        case 2: arch::launch<ring_kernel<2>>(dim3(1), dim3(kRingThreads), smem, nullptr, p); break;
        case 3: arch::launch<ring_kernel<3>>(dim3(1), dim3(kRingThreads), smem, nullptr, p); break;
        default: arch::launch<ring_kernel<4>>(dim3(1), dim3(kRingThreads), smem, nullptr, p); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Cluster exchange. Shared layout: the barrier at 0, own[128] at 1024, recv[16][128] at 2048.

constexpr size_t kExchangeSmem = 2048 + 16 * 128 * 4;

__global__ void __launch_bounds__(128) exchange_kernel(const ExchangeParams p) {
    char* smem = velko::shared_memory;
    uint64_t* got = reinterpret_cast<uint64_t*>(smem);
    uint32_t* own = reinterpret_cast<uint32_t*>(smem + 1024);   // [128]
    uint32_t* recv = reinterpret_cast<uint32_t*>(smem + 2048);  // [16][128]
    const int t = int(threadIdx.x);
    const uint32_t block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const uint32_t rank = arch::cluster_ctarank();
    const uint32_t n = arch::cluster_nctarank();
    const AsyncFault f = p.fault;

    if (t == 0) {
        const dim3 id = arch::cluster_ctaid(), shape = arch::cluster_nctaid(), cid = arch::cluster_id();
        const uint32_t info[10] = {rank, n, id.x, id.y, id.z, shape.x, shape.y, shape.z, cid.x, cid.y};
        for (int i = 0; i < 10; ++i) p.info[block * 10 + i] = info[i];
    }
    own[t] = exchange_value(block, t, 0);
    if (t == 0) {
        arch::mbarrier_init(got, n - 1);
        arch::fence_mbarrier_init();
    }
    // Mapped while rank 1 is still running (it cannot pass the cluster barrier before rank 0).
    uint32_t* peer_own = f == AsyncFault::exited_peer_load || f == AsyncFault::exited_peer_store
                           ? arch::map_shared_rank(own, 1) : nullptr;
    arch::cluster_sync();  // the peers' own[] and barriers are ready
    if (peer_own) {
        if (rank == 1) return;
        for (int i = 0; i < 4; ++i) __syncthreads();  // rank 1 is gone by now
        if (f == AsyncFault::exited_peer_store) peer_own[t] = 0;
        else p.read[block * 128 + t] = peer_own[t];
        return;
    }
    if (f == AsyncFault::exited_peer_access) {
        if (rank == 1) return;
        for (int i = 0; i < 4; ++i) __syncthreads();  // rank 1 is gone by now
        p.read[block * 128 + t] = *arch::map_shared_rank(own, 1);
        return;
    }

    const uint32_t next = f == AsyncFault::bad_rank ? n : (rank + 1) % n;
    p.read[block * 128 + t] = arch::map_shared_rank(own, next)[t];
    for (uint32_t q = 0; q < n; ++q)
        if (q != rank) arch::map_shared_rank(recv + rank * 128, q)[t] = exchange_value(block, t, 1);
    __syncthreads();  // every thread's stores before thread 0's release
    if (t == 0)
        for (uint32_t q = 0; q < n; ++q)
            if (q != rank) arch::mbarrier_arrive_cluster_release(got, q);  // publishes the stores into q's window
    arch::mbarrier_wait_parity(got, 0);
    for (uint32_t q = 0; q < n; ++q)
        if (q != rank) p.recv[(block * 16 + q) * 128 + t] = recv[q * 128 + t];

    if (f == AsyncFault::no_final_sync) return;
    if (f == AsyncFault::skip_cluster_arrive && rank == 0 && t / 32 == 1) return;
    arch::cluster_sync();  // no block exits while a peer may still use its window
}

void run_exchange(dim3 grid, dim3 cluster, const ExchangeParams& p) {
    arch::set_max_dynamic_smem<exchange_kernel>(int(kExchangeSmem));
    arch::launch_cluster<exchange_kernel>(grid, dim3(128), cluster, kExchangeSmem, nullptr, p);
}

namespace {
struct StaticSharedParams {
    uint32_t* out;  // [blocks][2]
};
}  // namespace

__global__ void __launch_bounds__(64) static_shared_kernel(const StaticSharedParams p) {
    VELKO_SHARED(uint32_t, s_word);
    const uint32_t block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const uint32_t before = s_word;
    __syncthreads();
    if (threadIdx.x == 0) s_word = block + 1;
    arch::cluster_sync();  // every block of the cluster has written its own word
    if (threadIdx.x == 0) {
        p.out[2 * block] = before;
        p.out[2 * block + 1] = s_word;
    }
}

void run_static_shared(dim3 grid, dim3 cluster, uint32_t* out) {
    arch::launch_cluster<static_shared_kernel>(grid, dim3(64), cluster, 0, nullptr, StaticSharedParams{out});
}

cudaError_t allow_non_portable_exchange() { return arch::set_non_portable_cluster_size_allowed<exchange_kernel>(); }

// ---------------------------------------------------------------------------------------------
// Spin polls. Shared layout: the barrier at 0, the flag at 8, data[32] at 64.

__global__ void __launch_bounds__(64) spin_kernel(const SpinParams p) {
    char* smem = velko::shared_memory;
    uint64_t* bar = reinterpret_cast<uint64_t*>(smem);
    uint32_t* flag = reinterpret_cast<uint32_t*>(smem + 8);
    uint32_t* data = reinterpret_cast<uint32_t*>(smem + 64);
    const int t = int(threadIdx.x), lane = t % 32;
    if (t == 0) {
        arch::mbarrier_init(bar, 32);
        arch::fence_mbarrier_init();
        arch::st_volatile(flag, 0u);
    }
    __syncthreads();
    if (p.fault == AsyncFault::parity_two_behind) {
        if (t >= 32) arch::mbarrier_arrive(bar);  // phase 0
        else arch::mbarrier_wait_parity(bar, 0);
        __syncthreads();
        if (t >= 32) {  // phases 1 and 2
            arch::mbarrier_arrive(bar);
            arch::mbarrier_arrive(bar);
        }
        __syncthreads();
        if (t < 32) arch::mbarrier_wait_parity(bar, 1);  // meant: phase 1; the barrier runs phase 3
        return;
    }
    if (t >= 32) {
        data[lane] = spin_value(lane);
        if (p.fault != AsyncFault::flag_never_set) {
            if (p.use_mbarrier) {
                arch::mbarrier_arrive(bar);
            } else {
                __syncwarp();
                __threadfence_block();
                if (lane == 0) arch::st_volatile(flag, 1u);
            }
        }
    } else {
        if (p.use_mbarrier) {
            while (!arch::mbarrier_test_wait_parity(bar, 0)) {
            }
        } else {
            while (arch::ld_volatile(flag) == 0u) {
            }
            __threadfence_block();
        }
        p.out[lane] = data[lane];
    }
}

void run_spin(const SpinParams& p) { arch::launch<spin_kernel>(dim3(1), dim3(64), 1024, nullptr, p); }

}  // namespace velko_test
