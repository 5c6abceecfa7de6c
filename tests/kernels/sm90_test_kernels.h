#pragma once
// Host launchers of the SM90 instruction test kernels (sm90_test_kernels.cu). The kernels are
// written with the CuTe idioms of the attention kernel and build for sm_90a and for the
// simulator; the simulator tests (tests/cpp/test_sim_sm90.cpp) run them. This header includes
// no CuTe, so a test TU without the simulator prelude can use it.
//
// Every launcher enqueues one launch on the default stream and leaves launch errors for
// cudaGetLastError. A launcher returns false if the requested combination is not compiled in.

#include <cstdint>

namespace velko_test {

enum class Elem : int { bf16, f16 };
enum class Major : int { K, MN };

// Misuse injected into a test kernel; each one must be reported by the simulator.
enum class Sm90Fault : int {
    none,
    missing_wgmma_wait,       // accumulators stored with no warpgroup_wait
    acc_read_before_wait,     // accumulators stored before the warpgroup_wait
    missing_wgmma_fence,      // no warpgroup_arrive before the first MMA
    acc_written_before_wait,  // an accumulator register written between commit and wait
    acc_written_between_batches,  // ... between the first batch's commit and the second batch's MMAs
    a_written_before_wait,    // an RS A register written between commit and wait
    descriptors_differ,       // thread 5 passes another k-block's B descriptor
    misaligned_tile,          // A tile at shared offset 512
    missing_cp_async_wait,    // copies committed but never waited for
    missing_proxy_fence,      // no fence.proxy.async between the copies and the MMA
    one_copier_unfenced,      // every thread fences its copies except thread 5
    store_after_fence,        // thread 6 stores into the A tile after its fence (the others fence after it)
    fences_wrap,              // every thread fences 65535 more times after its fence: its copies stay fenced
    unfenced_after_wrap,      // thread 5 fences 65536 times before its copies, then not after them
    operand_overwritten,      // the B tile refilled by cp.async while the MMA is pending
    real_atom,                // CuTe's own SM90 GMMA atom used instead of the build's
    stsm_divergent,           // only lanes 0-15 of each warp reach the stmatrix
    barrier_count_mismatch,   // the consumer uses another count than the producer
    barrier_deadlock,         // each warpgroup waits at a barrier the other never reaches
};

// D (64 x 64, f32) = A (64 x K) * B (64 x K)^T with both operands in shared memory (SS).
// K-major operands are row-major (rows, K) in global memory, MN-major ones (K, rows).
struct MmaSsParams {
    const void* a;
    const void* b;
    float* d;      // (blocks, 64, 64) row-major: every block computes the same product
    int batches;   // 1, or 2: the K loop committed as two batches, waited with wait<1>, wait<0>
    int blocks;
    Sm90Fault fault;
    bool spread_acc = false;  // accumulators at every other float of a register array, not one array
};
bool run_mma_ss(Elem e, int k, Major a, Major b, const MmaSsParams& p);

// O (64 x 512, f32) = P (64 x 64) * V (64 x 512): P from registers (RS), warpgroup g computes
// columns 256g..256g+255. V is the first 512 columns of a (64, 576) row-major tile, read either
// through the transposed view of its K-major shared tile or from an N-major shared tile.
enum class VTile : int { transposed_k_major, n_major };
struct MmaRsParams {
    const void* p;  // (64, 64) row-major
    const void* v;  // (64, 576) row-major
    float* o;       // (64, 512) row-major
    Sm90Fault fault;
};
bool run_mma_rs(Elem e, VTile v, const MmaRsParams& p);

// FP8: D (64 x N, f32) = A (64 x K) * B (N x K)^T over e4m3 bytes (OCP E4M3), both K-major:
// row-major in global memory and in shared memory in the widest swizzle the K extent allows (128
// bytes for K a multiple of 128, else 64 or 32). SS: both operands through descriptors; RS: A
// from registers (the 8-bit fragment). The K loop runs K/32 chained MMAs in `batches` commit
// groups (1 or 2), the first with scale-d = 0.
enum class E4m3Form : int { ss, rs };
struct MmaE4m3Params {
    const uint8_t* a;  // (64, K) row-major
    const uint8_t* b;  // (N, K) row-major
    float* d;          // (64, N) row-major
    int batches;
    Sm90Fault fault;
};
// negate_a: imm-scale-a = -1. False if (form, n, k, negate_a) is not compiled in.
bool run_mma_e4m3(E4m3Form form, int n, int k, bool negate_a, const MmaE4m3Params& p);

// A (64, 576) tile copied by cp.async into the 128-byte swizzled K-major panel layout; rows at
// or past valid_rows are zero-filled by the predicated form (zfill) or left alone. `raw` gets the
// 73728 shared bytes.
struct CopyTileParams {
    const void* src;  // (64, 576) row-major
    void* raw;
    int valid_rows;
    bool zfill;
};
bool run_copy_tile(Elem e, const CopyTileParams& p);

// A (64, 64) f32 accumulator fragment (loaded from `in`) converted to the element type and
// stored with stmatrix into a 128-byte swizzled K-major tile; `raw` gets the 8192 shared bytes.
struct StmatrixParams {
    const float* in;  // (64, 64) row-major
    void* raw;
    Sm90Fault fault;
};
bool run_stmatrix(Elem e, const StmatrixParams& p);

// Two warpgroups hand data over through shared memory in a ping-pong of two named barriers:
// round r, warpgroup 0 writes, bar.arrive(1, 256); warpgroup 1 bar.sync(1, 256), reads, then
// bar.arrive(2, 256) while warpgroup 0 bar.sync(2, 256) before the next round.
struct BarrierParams {
    int* out;  // [rounds][128]: what warpgroup 1's thread t read in round r
    int rounds;
    Sm90Fault fault;
};
void run_named_barriers(const BarrierParams& p);

// One warp: out[i] = arch::fast_exp2(in[i]) for i < 32 (ex2.approx.ftz.f32).
struct FastExp2Params {
    const float* in;  // [32]
    float* out;       // [32]
};
void run_fast_exp2(const FastExp2Params& p);

// One warp, the FP8 conversions: lane i widens e4m3 pair in[i] (cvt.rn.f16x2.e4m3x2) into
// widened[i], narrows the float pair (hi[i], lo[i]) (cvt.rn.satfinite.e4m3x2.f32) into narrowed[i]
// and the f16 pair f16_pairs[i] (cvt.rn.satfinite.e4m3x2.f16x2) into narrowed_f16[i]; `count`
// entries, in 32-lane rounds.
struct Fp8ConvertParams {
    const uint16_t* e4m3_pairs;
    uint32_t* widened;
    const float* hi;
    const float* lo;
    uint16_t* narrowed;
    const uint32_t* f16_pairs;
    uint16_t* narrowed_f16;
    int count;  // a multiple of 32
};
void run_fp8_convert(const Fp8ConvertParams& p);

// GMMA descriptors as CuTe builds them for a table of shared tiles, with CuTe's own shared
// offset of every element: the simulator's decoder is checked against them.
struct DescCase {
    const char* name;
    int rows, cols;      // the operand tile (MN rows x K columns)
    int block_rows;      // rows per MMA instruction (64 for A, N for B)
    bool mn_major;
};
struct DescOut {
    uint64_t* desc;    // [rows / block_rows][cols / 16]
    uint32_t* offset;  // [rows][cols]: cast_smem_ptr_to_uint(&s(r, c))
};
int desc_case_count();
DescCase desc_case(int i);
void run_desc_case(int i, const DescOut& out);

}  // namespace velko_test
