#pragma once
// The cluster-scope form of the remote mbarrier arrive, for test kernels that hand data to a peer
// through the arrive (velko::arch::mbarrier_arrive_cluster releases at CTA scope only, enough to
// free a stage but not to publish data to another block).

#include <cstdint>

#include "velko_mla/arch.h"

namespace velko_test {

// mapa + mbarrier.arrive.release.cluster.shared::cluster.b64: one arrival on the barrier at bar's
// offset in cluster block cta_rank, after the block's earlier writes (global memory, a peer's
// window) are visible to every thread of the cluster. ptxas emits MEMBAR.ALL.GPU before it.
__forceinline__ __device__ void mbarrier_arrive_cluster_release(uint64_t* bar, uint32_t cta_rank) {
#if defined(VELKO_SIM)
    ::sim::mbarrier_arrive_cluster(bar, cta_rank, ::sim::Scope::cluster);
#else
    asm volatile(
        "{\n\t.reg .b32 remote;\n\t"
        "mapa.shared::cluster.u32 remote, %0, %1;\n\t"
        "mbarrier.arrive.release.cluster.shared::cluster.b64 _, [remote];\n\t}" ::"r"(velko::arch::smem_u32(bar)),
        "r"(cta_rank)
        : "memory");
#endif
}

}  // namespace velko_test
