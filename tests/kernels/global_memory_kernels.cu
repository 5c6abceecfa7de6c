// Test kernels for the global memory model; plain CUDA, so the GPU build compiles them as well.

#include "tests/kernels/global_memory_kernels.h"

#include <cute/tensor.hpp>

#include "tests/kernels/test_arch.h"
#include "velko_mla/mla_combine.h"

namespace velko {

using namespace cute;

__global__ void gmem_access_kernel(const GmemAccessParams p) {
    if (threadIdx.x != 0) return;
    char* a = p.base + p.offset;
    int v = 0;
    switch (p.access) {
        case GmemAccess::ld_b32: v = arch::ld_global(reinterpret_cast<const int*>(a)); break;
        case GmemAccess::ld_b64: v = int(arch::ld_global(reinterpret_cast<const uint2*>(a)).x); break;
        case GmemAccess::ld_v4: v = arch::ld_global(reinterpret_cast<const int4*>(a)).x; break;
        case GmemAccess::st_b32: arch::st_global(reinterpret_cast<int*>(a), 7); break;
        case GmemAccess::st_b64: arch::st_global(reinterpret_cast<uint2*>(a), make_uint2(7u, 7u)); break;
        case GmemAccess::st_v4: arch::st_global(reinterpret_cast<int4*>(a), make_int4(7, 7, 7, 7)); break;
        case GmemAccess::cp_async: {
            Tensor gS = make_tensor(make_gmem_ptr(reinterpret_cast<const uint128_t*>(a)), Shape<_1>{});  // (1)
            Tensor sD = make_tensor(make_smem_ptr(reinterpret_cast<uint128_t*>(shared_memory)), Shape<_1>{});  // (1)
            cute::copy(Copy_Atom<arch::CpAsync16, uint128_t>{}, gS, sD);
            arch::cp_async_fence();
            arch::cp_async_wait<0>();
            v = reinterpret_cast<const int*>(shared_memory)[0];
            break;
        }
        case GmemAccess::store_atom16: {
            Tensor rS = make_tensor<uint128_t>(Shape<_1>{});                                          // (1)
            reinterpret_cast<int4&>(rS(0)) = make_int4(7, 7, 7, 7);
            Tensor gD = make_tensor(make_gmem_ptr(reinterpret_cast<uint128_t*>(a)), Shape<_1>{});   // (1)
            cute::copy(Copy_Atom<arch::GmemStore16, uint128_t>{}, rS, gD);
            break;
        }
        case GmemAccess::atomic_add: v = arch::atomic_add(reinterpret_cast<int*>(a), 1); break;
    }
    arch::st_global(p.out, v);
}

__global__ void message_kernel(const MessageParams p) {
    if (threadIdx.x != 0) return;
    const int pair = int(blockIdx.x) / 2;
    if (blockIdx.x % 2 == 0) {  // the publisher
        arch::st_global(p.data + pair, pair + 1);
        switch (p.publish) {
            case Publish::plain: arch::st_global(p.flag + pair, 1); break;
            case Publish::fence:
                arch::threadfence();
                arch::st_global(p.flag + pair, 1);
                break;
            case Publish::release: arch::st_release(p.flag + pair, 1); break;
            case Publish::atomic_release: arch::atomic_add_release(p.flag + pair, 1); break;
            case Publish::fence_atomic:
                arch::threadfence();
                arch::atomic_add(p.flag + pair, 1);
                break;
            case Publish::atomic_relaxed: arch::atomic_add(p.flag + pair, 1); break;
            default: break;
        }
        return;
    }
    // The observer. Reading the data before the flag leaves its (stale) line in L1.
    const int early = p.observe == Observe::plain ? 0 : arch::ld_global(p.data + pair);
    int seen = 0;
    for (int i = 0; i < p.polls && !seen; ++i) {
        switch (p.observe) {
            case Observe::plain: seen = arch::ld_global(p.flag + pair); break;
            case Observe::volatile_poll: seen = arch::ld_volatile_global(p.flag + pair); break;
            case Observe::acquire: seen = arch::ld_acquire(p.flag + pair); break;
        }
    }
    const int data = arch::ld_global(p.data + pair);
    arch::st_global(p.seen + 2 * pair, seen);
    arch::st_global(p.seen + 2 * pair + 1, data);
    (void)early;
}

// The barrier forms of message_kernel: all 32 threads of both blocks take part in the cluster
// barriers, thread 0 does the rest. The observer's mbarrier is in its window; for the mbarrier
// forms the publisher then waits on a barrier of its own until the observer has read the data, so
// no later release of the publisher publishes it first.
__global__ void barrier_handoff_kernel(const MessageParams p) {
    const int pair = int(blockIdx.x) / 2;
    const bool publisher = blockIdx.x % 2 == 0;
    const bool by_mbarrier = p.publish == Publish::mbarrier_arrive || p.publish == Publish::mbarrier_arrive_cluster;
    uint64_t* bar = reinterpret_cast<uint64_t*>(shared_memory);       // the observer's: data stored
    uint64_t* read = reinterpret_cast<uint64_t*>(shared_memory + 8);  // the publisher's: data read
    if (threadIdx.x == 0) {
        arch::mbarrier_init(publisher ? read : bar, 1);
        arch::fence_mbarrier_init();
    }
    arch::cluster_sync();  // the barriers are initialised before a peer may arrive on them
    if (publisher) {
        if (threadIdx.x == 0) {
            arch::st_global(p.data + pair, pair + 1);
            arch::st_global(p.flag + pair, 1);  // not read: the barrier is the signal
        }
        switch (p.publish) {
            case Publish::mbarrier_arrive:
                if (threadIdx.x == 0) arch::mbarrier_arrive_cluster(bar, 1);
                break;
            case Publish::mbarrier_arrive_cluster:
                if (threadIdx.x == 0) arch::mbarrier_arrive_cluster_release(bar, 1);
                break;
            case Publish::cluster_relaxed:
                arch::cluster_arrive_relaxed();
                arch::cluster_wait_acquire();
                break;
            default:
                arch::cluster_sync();
                break;
        }
        if (by_mbarrier && threadIdx.x == 0) arch::mbarrier_wait_parity(read, 0);
    } else {
        // Reading the data before the hand-off leaves its (stale) line in L1.
        const int early = threadIdx.x == 0 ? arch::ld_global(p.data + pair) : 0;
        if (by_mbarrier) {
            if (threadIdx.x == 0) arch::mbarrier_wait_parity(bar, 0);
        } else {
            arch::cluster_sync();
        }
        if (threadIdx.x == 0) {
            arch::st_global(p.seen + 2 * pair, 1);
            arch::st_global(p.seen + 2 * pair + 1, arch::ld_global(p.data + pair));
            if (by_mbarrier) arch::mbarrier_arrive_cluster(read, 0);
        }
        (void)early;
    }
    arch::cluster_sync();  // no block exits while its peer may still use its window
}

void launch_gmem_access(const GmemAccessParams& p) { arch::launch<gmem_access_kernel>(dim3(1), dim3(32), 16, nullptr, p); }

void launch_message_passing(const MessageParams& p) {
    if (p.publish == Publish::mbarrier_arrive || p.publish == Publish::mbarrier_arrive_cluster ||
        p.publish == Publish::cluster_release ||
        p.publish == Publish::cluster_relaxed)
        arch::launch_cluster<barrier_handoff_kernel>(dim3(2 * p.pairs), dim3(32), dim3(2), 16, nullptr, p);
    else
        arch::launch_cluster<message_kernel>(dim3(2 * p.pairs), dim3(32), dim3(2), 0, nullptr, p);
}

void launch_combine_32(const Velko_fwd_mla_params& params) {
    const dim3 grid(params.batch_size * params.num_heads * params.seqlen_q);
    arch::launch<&velko_fwd_splitkv_mla_combine_kernel<cutlass::bfloat16_t, float, int64_t, 512, 32>>(
        grid, dim3(kCombineThreads), 0, nullptr, params);
}

}  // namespace velko
