#pragma once
// SM 9.0a instruction models behind sim/sm90.h: the GMMA shared-memory descriptor, warpgroup MMA,
// stmatrix, cp.async, named barriers and the proxy fence. This header does not include CuTe: the
// model sources (sim/sm90_*.cpp) are compiled without the prelude's shared-address seam, and a
// CuTe header there would give its inline cast_smem_ptr_to_uint a second, different definition.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// ---------------------------------------------------------------------------------------------
// GMMA matrix descriptor (64 bits). Fields as the hardware reads them; addresses are byte
// offsets in the block's shared window.
enum class GmmaSwizzle : uint32_t { None = 0, B128 = 1, B64 = 2, B32 = 3 };

struct GmmaDesc {
    uint32_t start;        // bits 0-13, << 4
    uint32_t lbo;          // bits 16-29, << 4 (leading dimension byte offset)
    uint32_t sbo;          // bits 32-45, << 4 (stride dimension byte offset)
    uint32_t base_offset;  // bits 49-51
    GmmaSwizzle swizzle;   // bits 62-63
};

GmmaDesc decode_gmma_desc(uint64_t desc);

// Width in bytes of one swizzled row (128, 64, 32), 16 for no swizzle.
uint32_t gmma_swizzle_bytes(GmmaSwizzle s);

// The hardware's swizzle of an absolute shared byte offset: bits [4, 4+B) ^= bits [7, 7+B).
uint32_t gmma_swizzle(GmmaSwizzle s, uint32_t offset);

// Byte offset of element (mn, k), 0 <= k < 16, of a 16-bit operand read through `d`: mn is the
// M (operand A) or N (operand B) coordinate; mn_major selects the transposed form.
uint32_t gmma_element_offset(const GmmaDesc& d, bool mn_major, int mn, int k);

// What is wrong with an operand of `rows` x 16 elements read through `desc` ("" if nothing): a
// base offset, a tile off its swizzle pattern boundary, LBO/SBO that do not fit the swizzle
// mode, two elements on the same bytes. (The window bounds are checked at issue.)
std::string gmma_layout_error(uint64_t desc, bool mn_major, int rows);

// ---------------------------------------------------------------------------------------------
// Warpgroup MMA.
enum class MmaElem : uint8_t { bf16, f16, e4m3 };

// K of one instruction: 16 for the 16-bit types, 32 for e4m3. Either way a K-major operand row is
// 32 bytes, so both read the same chunks of shared memory.
constexpr int wgmma_k(MmaElem e) { return e == MmaElem::e4m3 ? 32 : 16; }

// One wgmma.mma_async variant (m64nNk16 for bf16/f16, m64nNk32 for e4m3; f32 accumulators).
struct WgmmaOp {
    int n;               // N
    MmaElem elem;        // type of A and B
    bool a_from_regs;    // RS form
    bool a_mn_major;     // imm-trans-a (16-bit types only: the 8-bit forms read K-major operands)
    bool b_mn_major;     // imm-trans-b (likewise)
    bool neg_a, neg_b;   // imm-scale-a/-b = -1
};
inline bool operator==(const WgmmaOp& x, const WgmmaOp& y) {
    return x.n == y.n && x.elem == y.elem && x.a_from_regs == y.a_from_regs && x.a_mn_major == y.a_mn_major &&
           x.b_mn_major == y.b_mn_major && x.neg_a == y.neg_a && x.neg_b == y.neg_b;
}

// e.g. "wgmma.mma_async.sync.aligned.m64n64k16.f32.bf16.bf16 (SS, A K-major, B K-major)"
std::string wgmma_name(const WgmmaOp& op);

namespace detail {
// Issue of the calling thread's share of one warpgroup MMA. The RS A fragment (4 registers: two
// 16-bit or four 8-bit elements each, lowest k in the low bits) is
// a_regs[0, 4), or a_base[0, 4) when a_regs is null (both null for SS); the thread's op.n/2
// accumulator registers are d[0, n/2), or d_base[0, n/2) when d is null (the caller knows them to
// be one ascending array); scale_d 0 = overwrite.
void wgmma_issue(const WgmmaOp& op, uint64_t desc_a, const uint32_t* a_base, const uint32_t* const* a_regs,
                 uint64_t desc_b, float* d_base, float* const* d, int scale_d);
void wgmma_wait(int n);

// The host code path of the MMA arithmetic: "avx512", "avx2" or "plain", the same sums on each.
// VELKO_SIM_WGMMA_PRODUCT names one at start-up (an unknown name, or a path this host cannot run,
// is a fatal error); unset, the widest the host runs. select_wgmma_product switches the path for
// the MMAs completed from then on (between launches) and returns what is wrong ("" if nothing);
// wgmma_products lists the paths this host runs, widest first.
std::string select_wgmma_product(const std::string& name);
std::vector<std::string> wgmma_products();
const char* wgmma_product();
// One instruction's arithmetic on the selected path: acc (64, N) += A (64, 16) * Bt (16, N), each
// output's sum in k order in double, then rounded to float (kept as a double); N a multiple of 8,
// at most 256.
void wgmma_product_step(const double* A, const double* Bt, double* acc, int N);
// One e4m3 instruction's arithmetic (the same on every path; see the model in sm90_mma.cpp): acc
// (64, N) = A (64, 32) * Bn (N, 32)^T + acc, A and Bn e4m3 bytes row by row (K-major), acc holding
// floats (as doubles) in and out; N a multiple of 8, at most 256.
void wgmma_e4m3_step(const uint8_t* A, const uint8_t* Bn, double* acc, int N);
}  // namespace detail

// The poison written into accumulators between issue and completion: a quiet NaN with a
// recognisable payload (arithmetic on it keeps it a NaN).
inline constexpr uint32_t kWgmmaPoison = 0x7fe0bad5u;

void warpgroup_arrive();        // wgmma.fence
void warpgroup_commit_batch();  // wgmma.commit_group

// ---------------------------------------------------------------------------------------------
// cp.async.cg.shared.global 16 bytes; src_bytes 16, or 0 for the zero-filling form with a false
// predicate.
namespace detail {
void cp_async_issue(const void* gmem_src, void* smem_dst, int src_bytes);
void cp_async_wait(int n);
// stmatrix.sync.aligned.m8n8.x4.shared.b16 (warp-collective): this lane's 4 registers and the
// address of the row it supplies.
void stmatrix_x4(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3, void* smem_row);
}  // namespace detail
void cp_async_fence();          // cp.async.commit_group

// ---------------------------------------------------------------------------------------------
// bar.sync / bar.arrive with a hardware id (0-15; 0 is __syncthreads') and a thread count that is
// a non-zero multiple of 32.
void named_barrier_sync(uint32_t id, uint32_t num_threads);
void named_barrier_arrive(uint32_t id, uint32_t num_threads);

// fence.proxy.async: the calling thread's generic-proxy shared writes before it become visible to
// the async proxy (warpgroup MMA operand reads, bulk and TMA copies).
void fence_proxy_async();

// An async-proxy write of shared memory (a TMA load landing): `bytes` at `offset` of the window of
// cluster peer `rank` (the block's own rank for itself), visible to the async proxy at once.
void async_proxy_write(uint32_t rank, size_t offset, const void* src, size_t bytes);
// The same for a box the caller writes itself: records [offset, offset + bytes) of peer `rank`'s
// window as written by the async proxy and returns that window's base.
char* async_proxy_span(uint32_t rank, size_t offset, size_t bytes);
// A TMA's issue by the running thread: a new issue number, then for each destination range
// note_async_issue, which faults (naming `instruction`) if a thread's last generic read of a chunk
// there is not ordered before the issue, and marks the chunks so that a generic read not ordered
// after the completion that carries that number (mbarrier_complete_tx) faults.
uint64_t new_async_issue();
void note_async_issue(uint32_t rank, size_t offset, size_t bytes, uint64_t issue, const char* instruction);

// The proxy records of the running block's window (sim/sm90_proxy.cpp), per 16-byte chunk.
// Instruction models record their shared writes: generic-proxy writes of thread `tid` (cp.async,
// stmatrix, ...) and async-proxy writes (TMA, bulk copies: an async read of those needs no fence,
// nor does a generic read after the completion mechanism). Plain stores of kernel code are
// recorded by the store instrumentation.
void record_generic_write(size_t offset, size_t bytes, int tid);
// Generic-proxy writes of n whole 16-byte chunks at 16-byte aligned window offsets by thread tid
// (a thread's completed cp.async copies): one lookup of the records for all of them.
void record_generic_chunks(const uint32_t* offsets, size_t n, int tid);
void record_async_write(size_t offset, size_t bytes);
// An async-proxy read of [offset, offset + bytes) of the window: a fault naming `instruction` if a
// chunk's last generic-proxy writer has not executed fence.proxy.async since writing it.
void check_async_proxy_read(size_t offset, size_t bytes, const char* instruction);
// The same check, returning what is wrong ("" if nothing) for a caller that reports it itself.
std::string unfenced_async_read(size_t offset, size_t bytes);
// The first of n 16-byte chunks at 16-byte aligned offsets (an MMA operand) that such a read may
// not see, or n: one pass over the records for a whole operand.
size_t first_unfenced_chunk(const uint32_t* offsets, size_t n);

// lg2.approx.f32, modelled as the correctly rounded log2: -inf for +-0, NaN for x < 0.
float lg2_approx(float x);
// ex2.approx.ftz.f32, modelled as the correctly rounded 2^x with subnormal inputs read as +-0 and
// subnormal results written as +0: 2^-inf = +0, 2^+inf = +inf, NaN stays NaN.
float ex2_approx_ftz(float x);

// FP8 conversions (sim/sm90_convert.cpp). cvt.rn.f16x2.e4m3x2: the e4m3 pair in a (upper byte to
// the upper half) widened exactly to an f16 pair; a NaN becomes the f16 NaN 0x7fff.
uint32_t cvt_f16x2_e4m3x2(uint16_t a);
// cvt.rn.satfinite.e4m3x2.f32: a to the upper byte, b to the lower, rounded to nearest even,
// magnitudes past 448 (infinities too) clamped to 448 with their sign, NaN to 0x7f.
uint16_t cvt_e4m3x2_f32_satfinite(float a, float b);
// cvt.rn.satfinite.e4m3x2.f16x2: the same for the two halves of an f16 pair (upper to upper).
uint16_t cvt_e4m3x2_f16x2_satfinite(uint32_t a);

}  // namespace sim
