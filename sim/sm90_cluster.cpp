// Thread-block clusters (special registers, barrier.cluster, mapa and the peers' windows),
// setmaxnreg, elect.sync and spin polls.

#include "sim/core.h"
#include "sim/sm90_async.h"

namespace sim {

namespace {
[[noreturn]] void not_modelled(const char* instr) { fault(instr, "not yet modelled by the simulator"); }
}  // namespace

uint32_t cluster_ctarank() { return this_block().cluster_rank; }
uint32_t cluster_nctarank() { return this_block().cluster_size; }
dim3 cluster_ctaid() {
    const uint3 c = this_block().cluster_ctaid;
    return dim3(c.x, c.y, c.z);
}
dim3 cluster_nctaid() { return this_block().cluster_dim; }
dim3 cluster_id() {
    const uint3 c = this_block().cluster_idx;
    return dim3(c.x, c.y, c.z);
}
dim3 cluster_nclusterid() {
    const BlockInfo& b = this_block();
    return dim3(b.grid_dim.x / b.cluster_dim.x, b.grid_dim.y / b.cluster_dim.y, b.grid_dim.z / b.cluster_dim.z);
}

void cluster_arrive_release() { not_modelled("barrier.cluster.arrive.release.aligned"); }
void cluster_arrive_relaxed() { not_modelled("barrier.cluster.arrive.relaxed.aligned"); }
void cluster_wait_acquire() { not_modelled("barrier.cluster.wait.acquire.aligned"); }
void cluster_sync() {
    cluster_arrive_release();
    cluster_wait_acquire();
}
void* map_shared_rank(const void*, uint32_t) { not_modelled("mapa.u64"); }
char* cluster_peer_smem(uint32_t) { not_modelled("shared::cluster"); }
size_t cluster_peer_smem_size(uint32_t) { not_modelled("shared::cluster"); }
uint32_t cluster_rank_of_current_block() { return this_block().cluster_rank; }
uint32_t cluster_size_of_current_block() { return this_block().cluster_size; }
void post_async(void (*work)(void* ctx), void* ctx) { post_cluster_work(work, ctx); }

void setmaxnreg(bool inc, uint32_t) { not_modelled(inc ? "setmaxnreg.inc.sync.aligned.u32" : "setmaxnreg.dec.sync.aligned.u32"); }
uint32_t registers_at_entry(int block_threads) {
    const int padded = (block_threads + 127) / 128 * 128;
    const int per_thread = 65536 / padded / 8 * 8;
    return uint32_t(per_thread > 248 ? 248 : per_thread);
}
uint32_t current_max_registers() { not_modelled("setmaxnreg"); }
bool elect_sync(uint32_t) { not_modelled("elect.sync"); }

void poll(const char* what, bool progressed) { poll_point(what, progressed); }
void poll_volatile_load(const void*, const void*, size_t) { not_modelled("ld.volatile"); }
void note_volatile_store(const void*) { note_progress(); }

}  // namespace sim
