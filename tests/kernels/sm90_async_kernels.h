#pragma once
// Host launchers of the test kernels for mbarriers, clusters, setmaxnreg, elect.sync and spin polls
// (sm90_async_kernels.cu). The kernels build for sm_90a and for the simulator; the simulator tests
// (tests/cpp/test_sim_async.cpp) run them. No CuTe here, so a test TU without the prelude can use it.
// Every launcher enqueues one launch and leaves launch errors for cudaGetLastError. The value
// helpers are constexpr so device code may call them (--expt-relaxed-constexpr).

#include <cstdint>

#include <cuda_runtime_api.h>

namespace velko_test {

// Misuse injected into a test kernel; each one must be reported by the simulator.
enum class AsyncFault : int {
    none,
    // ring (mbarriers, setmaxnreg, elect.sync)
    missing_arrive,        // consumer thread 5 skips its empty-barrier arrive in round 2
    tx_overflow,           // the leader announces 4 bytes fewer than the stage delivers
    tx_left_over,          // thread 0 expects 16 bytes on a spare barrier nobody completes
    tx_range,              // thread 0 expects 2^20 bytes on a spare barrier
    use_before_init,       // thread 0 arrives on a barrier never initialised
    reinit_live,           // thread 0 initialises full[0] again while it is in use
    bad_count,             // a spare barrier initialised with arrival count 0
    misaligned,            // thread 0 arrives on a barrier at shared offset 4
    missing_fence,         // no fence.mbarrier_init after the inits
    setmaxnreg_divergent,  // warp 5 of a consumer warpgroup asks for 224 registers, the others 232
    setmaxnreg_dec_up,     // the producer "decreases" to 200 registers
    setmaxnreg_over_pool,  // the producer keeps its registers while the consumers grow to 232
    elect_divergent,       // only lanes 0-15 of the producer's first warp reach elect.sync
    // cluster exchange
    no_final_sync,         // no cluster barrier before exit while peers read the window
    exited_peer_access,    // rank 1 exits early; rank 0 then maps its window
    exited_peer_load,      // rank 0 maps rank 1's window, rank 1 exits, rank 0 loads through the pointer
    exited_peer_store,     // likewise, and stores through it
    skip_cluster_arrive,   // warp 1 of rank 0 exits instead of the last cluster barrier
    bad_rank,              // mapa to a rank outside the cluster
    // spin
    flag_never_set,        // the flag the pollers wait for is never written
    parity_two_behind,     // warp 1 completes two more phases before warp 0 waits for the next one
};

// Warp-specialised producer/consumer ring over `stages` shared stages, 384 threads: warpgroup 0
// produces (setmaxnreg.dec 40; each thread stores one word of the stage and completes 4 bytes of
// transaction on the stage's full barrier, whose one arrival is an elected lane's
// arrive.expect_tx), warpgroups 1-2 consume (setmaxnreg.inc 232; wait on full, read a word another
// thread wrote, arrive on the stage's empty barrier, which counts all 256 consumers).
// out[r * 256 + c]: what consumer c read in round r; regs[t]: thread t's register limit after
// setmaxnreg (simulator only; nullptr to skip).
struct RingParams {
    uint32_t* out;  // [rounds][256]
    uint32_t* regs; // [384] or nullptr
    int rounds;
    AsyncFault fault;
};
// The value producer thread t stores in round r.
constexpr uint32_t ring_value(int r, int t) { return uint32_t(r) * 1000003u + uint32_t(t) * 7919u + 17u; }
constexpr int ring_source(int c) { return (c * 37 + 11) % 128; }  // the producer word consumer c reads
void run_ring(int stages, const RingParams& p);

// Blocks of a cluster exchange data through distributed shared memory, 128 threads each: every
// block stores own[t] = exchange_value(block, t, 0) and the cluster synchronises; each thread then
// reads the next rank's own[t] through mapa, stores exchange_value(block, t, 1) into slot `rank` of
// every peer's window and thread 0 arrives on each peer's barrier (counting the n-1 peers), released at
// cluster scope, which publishes those stores to the peer; after
// waiting on its own barrier every block reads what its peers stored, and a final cluster barrier
// keeps each window alive while peers use it.
struct ExchangeParams {
    uint32_t* read;  // [blocks][128]: the next rank's own[] as read by this block
    uint32_t* recv;  // [blocks][16][128]: what rank q stored into this block (its own slot: untouched)
    uint32_t* info;  // [blocks][10]: rank, nctarank, cluster_ctaid xyz, cluster_nctaid xyz... see .cu
    AsyncFault fault;
};
constexpr uint32_t exchange_value(uint32_t block, int t, int kind) {
    return block * 100000u + uint32_t(t) * 10u + uint32_t(kind) + 1u;
}
// grid and cluster in blocks; blocks = grid.x * grid.y * grid.z.
void run_exchange(dim3 grid, dim3 cluster, const ExchangeParams& p);
// The same kernel with cudaFuncAttributeNonPortableClusterSizeAllowed set (returns its result).
cudaError_t allow_non_portable_exchange();

// Static shared memory, 64 threads per block: each block reads a static shared word before anyone
// wrote it (out[2b]), thread 0 writes b + 1 into it, a cluster barrier, then thread 0 reads it back
// (out[2b + 1]).
void run_static_shared(dim3 grid, dim3 cluster, uint32_t* out);

// Spin polls, 64 threads: warp 1 stores data[t] and then sets a flag (st.volatile, or an arrive on
// an mbarrier); warp 0 polls for it (ld.volatile, or mbarrier.test_wait) and reads the data.
struct SpinParams {
    uint32_t* out;  // [32]: what warp 0's lane l read (the value warp 1's lane l stored)
    bool use_mbarrier;
    AsyncFault fault;
};
constexpr uint32_t spin_value(int lane) { return 0xabc00u + uint32_t(lane); }
void run_spin(const SpinParams& p);

}  // namespace velko_test
