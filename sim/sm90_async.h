#pragma once
// SM 9.0a asynchronous synchronisation behind velko_mla/arch.h and tests/kernels/test_arch.h (the
// primitives only the test kernels use): mbarriers (sim/sm90_mbarrier.cpp),
// thread-block clusters and distributed shared memory, setmaxnreg, elect.sync and spin polls
// (sim/sm90_cluster.cpp), TMA and tensor maps (sim/sm90_tma.cpp). A model header like
// sim/sm90_model.h: no CuTe. Addresses are host pointers into a block's shared window; barrier
// identities are byte offsets in that window.

#include <cstddef>
#include <cstdint>
#include <string>

#include <cuda_runtime_api.h>  // dim3

#include "sim/core.h"

namespace sim {

// ---------------------------------------------------------------------------------------------
// mbarrier: a 64-bit object in the block's dynamic shared window, 8-byte aligned. The model keeps
// its state (phase, pending arrivals, expected arrivals, transaction count) beside the window, keyed
// by offset; the 8 bytes themselves are left alone.
//   init         arrival count in [1, 2^20-1]; not over a live barrier (inval first).
//   fence        fence.mbarrier_init: this thread's inits become visible to other threads only
//                after it (strict: a barrier used by a thread other than its initialiser, or by a
//                peer or TMA, before the initialiser fenced, is a fault).
//   arrive       pending -= count; more arrivals than pending is a fault.
//   expect_tx    tx += bytes;  complete_tx (TMA) tx -= bytes; |tx| must stay within 2^20-1.
//   a phase completes when pending == 0 and tx == 0: parity flips, pending := expected.
//   test_wait / try_wait(parity P): true iff the phase of parity P has completed, i.e. the current
//   phase parity != P. try_wait suspends the thread until the phase completes (a deadlock if it
//   never can: reported with the barrier's offset and the waiting threads); under a seeded
//   schedule it sometimes gives up and returns false, as the hardware's time limit does.
//   test_wait that fails is a poll (see spin polls below).
// At block end a barrier with a transaction count left over, or with a phase part-way done by a
// transaction, is a fault.
void mbarrier_init(uint64_t* bar, uint32_t arrive_count);
void fence_mbarrier_init();
//   release scope: the local arrives (arrive, arrive.expect_tx) release at CTA scope; the remote
//   arrive names its scope: .release.cta (the default form, a bare SYNCS.ARRIVE) or .release.cluster
//   (a GPU-wide fence before it). Under the weak mode only the cluster scope publishes the block's
//   global stores to the other blocks (sim/sm90_mbarrier.cpp), so data handed to a peer through a
//   CTA-scope arrive shows up stale there.
enum class Scope : uint8_t { cta, cluster };
void mbarrier_arrive(uint64_t* bar, uint32_t count = 1);
// mapa + mbarrier.arrive.release.{cta,cluster}.shared::cluster.b64: one arrival on the barrier at
// bar's offset in cluster block cta_rank (the caller's own rank included).
void mbarrier_arrive_cluster(uint64_t* bar, uint32_t cta_rank, Scope release = Scope::cta);
void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes);
void mbarrier_expect_tx(uint64_t* bar, uint32_t bytes);
bool mbarrier_try_wait_parity(uint64_t* bar, uint32_t parity);
bool mbarrier_test_wait_parity(uint64_t* bar, uint32_t parity);
void mbarrier_wait_parity(uint64_t* bar, uint32_t parity);  // try_wait until true
void mbarrier_inval(uint64_t* bar);

// For the TMA model: complete_tx of `bytes` on the barrier at `smem_offset` of cluster peer
// `cta_rank` (the own rank for a local barrier). Faults, naming `instruction`, if there is no live
// (initialised, fenced) barrier there, or the peer has exited.
// `async_issue`: the TMA's issue number (sim/sm90_model.h), which a wait on the phase orders the
// waiter after.
void mbarrier_complete_tx(uint32_t cta_rank, size_t smem_offset, uint32_t bytes, const char* instruction,
                          uint64_t async_issue = 0);

// ---------------------------------------------------------------------------------------------
// Clusters. Without a cluster launch every block is a cluster of one (rank 0, size 1).
// Rank order: x fastest, then y, then z.
uint32_t cluster_ctarank();
uint32_t cluster_nctarank();
dim3 cluster_ctaid();   // this block's coordinate inside its cluster
dim3 cluster_nctaid();  // the cluster shape
dim3 cluster_id();      // the cluster's coordinate in the grid
dim3 cluster_nclusterid();

// barrier.cluster.{arrive,wait}.aligned: every thread of every block of the cluster arrives once
// per phase, then waits for it; warp-collective (.aligned). An arrive twice without a wait, a wait
// without an arrive, and a thread (or block) exiting while others wait for it are faults.
void cluster_arrive_release();
void cluster_arrive_relaxed();
void cluster_wait_acquire();
void cluster_sync();

// mapa (generic form): the same offset of the peer's window. `p` must lie in the calling block's
// window and the peer must not have exited; plain loads and stores through the result are
// shared::cluster accesses. A block whose window a peer mapped (or whose barriers a peer
// arrived on) must not exit before a cluster barrier phase that the peer arrived in after that
// access has completed: otherwise the exit is reported.
void* map_shared_rank(const void* p, uint32_t cta_rank);

// For the TMA model: the window of a co-resident peer (faults if rank >= cluster size or the peer
// exited).
char* cluster_peer_smem(uint32_t cta_rank);
size_t cluster_peer_smem_size(uint32_t cta_rank);
uint32_t cluster_rank_of_current_block();
uint32_t cluster_size_of_current_block();

namespace detail {
// A use of peer `cta_rank`'s window by the running thread (mapa, a remote arrive, a multicast
// write): the peer must not exit before a cluster barrier phase this thread arrives in later.
void note_remote_access(uint32_t cta_rank, const char* instruction);
// cluster_peer_smem for `instruction` (named by its faults and the access record).
char* peer_window(uint32_t cta_rank, const char* instruction);
// The model state T of cluster rank `cta_rank`'s block, used by `instruction`: a peer's rank is
// checked and the access recorded as by peer_window; the caller's own rank needs neither.
template <class T> T& cluster_block_state(uint32_t cta_rank, const char* instruction) {
    if (cta_rank != this_block().cluster_rank) (void)peer_window(cta_rank, instruction);
    return ::sim::peer_block_ext<T>(cta_rank);
}
// "block (x,y,z)" for fault reports.
std::string block_name(const BlockInfo& b);
}  // namespace detail

// Deferred work of the running cluster (asynchronous completions such as TMA): `work(ctx)` runs on
// the executor, with the issuing block current, at a later scheduling point of the cluster (in a
// seed-dependent order under a seeded schedule), never inside the call that posts it, and always
// before the cluster is found deadlocked or ends. The work may call mbarrier_complete_tx and fault.
void post_async(void (*work)(void* ctx), void* ctx);

// ---------------------------------------------------------------------------------------------
// setmaxnreg.{inc,dec}.sync.aligned.u32 N: warpgroup-collective (the 128 threads of the warpgroup
// meet with the same instruction), N a multiple of 8 in 24..256, .dec only to N <= the current
// limit, .inc only to N >= it. The block's pool is its registers at entry; an .inc that does not fit
// in what the other warpgroups left waits for their .dec (a deadlock if none comes).
// Registers at entry: the simulator cannot see __launch_bounds__, so it assumes the kernel was
// compiled for one block per SM with the most registers that block size allows (what
// __launch_bounds__(threads, 1) gives a register-hungry kernel): 65536 / (threads rounded up to a
// warpgroup), rounded down to a multiple of 8, at most 248. The GPU build's static checks confirm
// the real count.
void setmaxnreg(bool inc, uint32_t n);
uint32_t registers_at_entry(int block_threads);
uint32_t current_max_registers();  // the calling thread's limit (for tests)

// elect.sync membermask: warp-collective over `mask` (the caller must be in it); true in exactly
// one lane, the same lane for the same mask during a launch. The lowest lane of the mask by
// default; a seeded schedule picks another (fixed per mask and seed), so code that assumes lane 0
// shows.
bool elect_sync(uint32_t mask);

// ---------------------------------------------------------------------------------------------
// Spin polls. A poll that saw no change (a failed test_wait, a try_wait that gave up, a volatile
// load that read what this thread read there last) is a scheduling point. When every live thread
// of a cluster is blocked or has polled without success kSpinLimit times in a row with no progress
// anywhere in the cluster (an mbarrier, cluster-barrier or named-barrier event, a completion, a
// thread exit, a volatile store or a poll that saw a change), the launch faults with a livelock
// report naming what each thread polls. VELKO_SIM_SPIN_LIMIT overrides the limit (sim/core.h).
void poll(const char* what, bool progressed);
// ld.volatile (or a global ld.volatile / ld.acquire, named by `instr`): `value` was read from `p`
// (size bytes) by the calling thread.
void poll_volatile_load(const void* p, const void* value, size_t size, const char* instr = "ld.volatile");
// st.volatile to `p`: progress for the pollers of the cluster.
void note_volatile_store(const void* p);

}  // namespace sim
