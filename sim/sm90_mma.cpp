// Warpgroup MMA (wgmma.mma_async m64nNk16, f32 += bf16/f16, and m64nNk32, f32 += e4m3 x e4m3), its
// fence/commit/wait, the GMMA descriptor decoder (the proxy records of shared memory are in
// sm90_proxy.cpp).
//
// Model. Each thread's fma is its share of one warpgroup instruction: the thread's i-th fma joins
// the warpgroup's i-th pending instruction. The first thread to issue it decodes and checks the
// descriptors and snapshots the operand bytes; every thread captures its accumulator inputs (and
// RS A registers) and poisons its accumulators. warpgroup_wait<N> is a rendezvous of the 128
// threads; its completion re-checks registers and operand bytes and executes the covered batches
// in issue order, writing each thread's accumulators.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sim/core.h"
#include "sim/sm90_model.h"

namespace sim {

// ---------------------------------------------------------------------------------------------
// Descriptor.

GmmaDesc decode_gmma_desc(uint64_t d) {
    GmmaDesc g;
    g.start = uint32_t(d & 0x3fff) << 4;
    g.lbo = uint32_t((d >> 16) & 0x3fff) << 4;
    g.sbo = uint32_t((d >> 32) & 0x3fff) << 4;
    g.base_offset = uint32_t((d >> 49) & 0x7);
    g.swizzle = GmmaSwizzle((d >> 62) & 0x3);
    return g;
}

uint32_t gmma_swizzle_bytes(GmmaSwizzle s) {
    switch (s) {
        case GmmaSwizzle::B128: return 128;
        case GmmaSwizzle::B64: return 64;
        case GmmaSwizzle::B32: return 32;
        default: return 16;
    }
}

uint32_t gmma_swizzle(GmmaSwizzle s, uint32_t a) {
    // Bits [4, 7) of the offset XORed with bits [7, 10), as many of them as the mode's width
    // covers (a table, not a switch: every TMA box element goes through here).
    static constexpr uint32_t kMask[4] = {0, 0x70, 0x30, 0x10};  // None, B128, B64, B32
    const uint32_t i = uint32_t(s);
    return i < 4 ? a ^ ((a >> 3) & kMask[i]) : a;
}

uint32_t gmma_element_offset(const GmmaDesc& d, bool mn_major, int r, int k) {
    constexpr uint32_t e = 2, T = 8;  // bytes per element, elements per 16-byte chunk
    const uint32_t ur = uint32_t(r), uk = uint32_t(k);
    uint32_t pre;
    if (d.swizzle == GmmaSwizzle::None) {
        // Core matrices of 8 rows x 16 bytes; LBO and SBO place them.
        pre = mn_major ? d.start + e * (ur % T) + d.sbo * (ur / T) + 16 * (uk % 8) + d.lbo * (uk / 8)
                       : d.start + 16 * (ur % 8) + d.sbo * (ur / 8) + d.lbo * (uk / T) + e * (uk % T);
    } else {
        const uint32_t W = gmma_swizzle_bytes(d.swizzle), E = W / e;
        pre = mn_major ? d.start + e * (ur % E) + d.lbo * (ur / E) + W * (uk % 8) + d.sbo * (uk / 8)
                       : d.start + W * (ur % 8) + d.sbo * (ur / 8) + e * uk;
    }
    return gmma_swizzle(d.swizzle, pre);
}

std::string wgmma_name(const WgmmaOp& op) {
    const char* t = op.elem == MmaElem::bf16 ? "bf16" : op.elem == MmaElem::f16 ? "f16" : "e4m3";
    char buf[160];
    std::snprintf(buf, sizeof buf, "wgmma.mma_async.sync.aligned.m64n%dk%d.f32.%s.%s (%s, A %s, B %s%s)", op.n,
                  wgmma_k(op.elem), t, t,
                  op.a_from_regs ? "RS" : "SS", op.a_from_regs ? "regs" : (op.a_mn_major ? "M-major" : "K-major"),
                  op.b_mn_major ? "N-major" : "K-major", (op.neg_a || op.neg_b) ? ", negated" : "");
    return buf;
}

namespace {

constexpr int kWarpgroup = 128;
constexpr int kK = 16;

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Exact, without branches (the widening loops vectorise): a normal number by moving its fields, a
// subnormal as its integer significand times 2^-24 (a normal float, whatever the host's
// denormal-input mode), infinities and NaNs keeping their payload bits.
float half_to_float(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1f, man = h & 0x3ff;
    const uint32_t normal = ((exp + 112) << 23) | (man << 13);
    const uint32_t special = 0x7f800000u | (man << 13);
    const uint32_t small = bits_of(float(int(man)) * 0x1p-24f);
    return float_of(sign | (exp == 0 ? small : exp == 0x1f ? special : normal));
}
template <MmaElem E> inline float elem_to_float(uint16_t v) {
    if constexpr (E == MmaElem::bf16) return float_of(uint32_t(v) << 16);
    else return half_to_float(v);
}

// One shared-memory operand of one instruction: its 16-byte chunks in snapshot order and their
// bytes as seen at issue. K-major: chunk (r, kc) at 2r + kc, so the snapshot is the (rows, 16)
// matrix; MN-major: chunk (rc, k) at k * rows/8 + rc, the (16, rows) matrix.
struct Operand {
    std::vector<uint32_t> chunks;
    std::vector<uint16_t> elems;
};

struct Instr {
    WgmmaOp op{};
    uint64_t desc_a = 0, desc_b = 0;
    int scale_d = 1;
    uint64_t batch = 0;  // the issuing threads' commit count at issue
    int issuer = 0;
    int contributors = 0;
    Operand a, b;
    // Thread p's accumulator registers: d_base[p][0, n/2) when they are one ascending array (a
    // CuTe register fragment), else d_ptr[p][0, n/2) register by register.
    std::vector<float*> d_base;  // [128]
    std::vector<float*> d_ptr;   // [128][n/2], rows of threads whose d_base is null
    // The per-thread vectors below only grow: a record serves instructions of every N in turn, and
    // each thread writes its own rows at issue.
    std::vector<uint32_t> d_in;  // [128][n/2] accumulator inputs at issue (poison = the pending result)
    // [128]: thread p found every accumulator register holding the poison at issue (the common case
    // inside a chain) and left its row of d_in unwritten; read it as all poison.
    std::vector<uint8_t> d_in_poison;
    std::vector<const uint32_t*> a_ptr;  // RS: [128][4]
    std::vector<uint32_t> a_val;
    // Every thread named the registers of the previous instruction (same N): at completion its
    // result is this one's input without a round trip through 128 threads' registers.
    bool chained = false;
    bool inputs_poisoned = true;  // every accumulator input was the poison at issue
};

struct Warpgroup {
    // In issue order. A vector, not a deque: every issuing thread indexes it, and a wait drops
    // only a few records from its front.
    std::vector<std::unique_ptr<Instr>> pending;
    uint64_t base = 0;  // sequence number of pending.front()
};

// Completed instruction records for reuse. They outlive the block: every block of a launch issues
// the same shapes, and a block's fresh records would allocate and zero their vectors again.
std::vector<std::unique_ptr<Instr>>& spare_instrs() {
    thread_local std::vector<std::unique_ptr<Instr>> spare;
    return spare;
}
constexpr size_t kMaxSpareInstrs = 256;

template <class T> void grow_to(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

struct BlockState {
    std::vector<Warpgroup> warpgroups;

    Warpgroup& warpgroup(int g) {
        if (warpgroups.empty()) [[unlikely]] make_warpgroups();
        return warpgroups[size_t(g)];
    }
    [[gnu::noinline]] void make_warpgroups() {
        warpgroups = std::vector<Warpgroup>(size_t(block_threads() + kWarpgroup - 1) / kWarpgroup);
    }
};

struct ThreadState {
    uint64_t issued = 0;     // fma calls
    uint64_t retired = 0;    // of those, completed by a wait
    uint64_t committed = 0;  // commit_group calls
    bool fenced = false;     // wgmma.fence since the last wait
};

const char* const kWaitNames[8] = {
    "wgmma.wait_group.sync.aligned 0", "wgmma.wait_group.sync.aligned 1", "wgmma.wait_group.sync.aligned 2",
    "wgmma.wait_group.sync.aligned 3", "wgmma.wait_group.sync.aligned 4", "wgmma.wait_group.sync.aligned 5",
    "wgmma.wait_group.sync.aligned 6", "wgmma.wait_group.sync.aligned 7"};

int warpgroup_of_caller(const char* name, const WgmmaOp* op = nullptr) {
    const int g = thread_id() / kWarpgroup;
    if ((g + 1) * kWarpgroup > block_threads())
        fault(op ? wgmma_name(*op).c_str() : name, strprintf("warpgroup %d needs threads %d-%d, but the block has %d threads", g, g * kWarpgroup,
                         g * kWarpgroup + kWarpgroup - 1, block_threads()));
    return g;
}

[[noreturn]] void op_fault(const WgmmaOp& op, const std::string& what) { fault(wgmma_name(op).c_str(), what); }

// One thread's R accumulator registers (R a multiple of 4) at issue: whether any does not hold
// the poison, and if so their bits copied to `out` and the poison written over them. Every thread
// runs this for every MMA, so it has an AVX2 version too (the same result on every host).
// Whether any of the R registers does not hold the poison (the wait's check).
[[gnu::always_inline]] inline bool live_body(const uint32_t* __restrict__ regs, int R) {
    uint32_t live = 0;
    for (int v = 0; v < R; ++v) live |= regs[v] ^ kWgmmaPoison;
    return live != 0;
}
[[gnu::always_inline]] inline bool capture_body(uint32_t* __restrict__ regs, uint32_t* __restrict__ out, int R) {
    if (!live_body(regs, R)) return false;
    for (int v = 0; v < R; ++v) {
        out[v] = regs[v];
        regs[v] = kWgmmaPoison;
    }
    return true;
}
bool capture_generic(uint32_t* regs, uint32_t* out, int R) { return capture_body(regs, out, R); }
bool live_generic(const uint32_t* regs, int R) { return live_body(regs, R); }
#if defined(__x86_64__)
__attribute__((target("avx2"))) bool live_avx2(const uint32_t* regs, int R) {
    const __m256i poison = _mm256_set1_epi32(int(kWgmmaPoison));
    __m256i any = _mm256_setzero_si256();
    int v = 0;
    for (; v + 8 <= R; v += 8)
        any = _mm256_or_si256(any, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(regs + v)), poison));
    if (v < R)  // the 4-register tail
        any = _mm256_or_si256(any, _mm256_castsi128_si256(_mm_xor_si128(
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(regs + v)), _mm256_castsi256_si128(poison))));
    return !_mm256_testz_si256(any, any);
}
__attribute__((target("avx2"))) bool capture_avx2(uint32_t* regs, uint32_t* out, int R) {
    if (!live_avx2(regs, R)) return false;
    const __m256i poison = _mm256_set1_epi32(int(kWgmmaPoison));
    int v = 0;
    for (; v + 8 <= R; v += 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + v), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(regs + v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(regs + v), poison);
    }
    if (v < R) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + v), _mm_loadu_si128(reinterpret_cast<const __m128i*>(regs + v)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(regs + v), _mm256_castsi256_si128(poison));
    }
    return true;
}
#endif
// Between one thread's registers and the (64, N) accumulator matrix at o = acc + d_origin(p, N):
// registers 4j .. 4j + 3 are o[8j], o[8j + 1], o[8N + 8j], o[8N + 8j + 1].
// The inputs of a row none of which is the poison, converted; false (nothing written) otherwise,
// for the caller's register-by-register loop.
bool inputs_row_generic(const uint32_t*, double*, int, int) { return false; }
void outputs_row_generic(const double* __restrict__ o, float* __restrict__ base, int N, int R) {
    for (int j = 0; j < R / 4; ++j) {
#if defined(__x86_64__)
        const __m128 lo = _mm_cvtpd_ps(_mm_loadu_pd(o + 8 * j));
        const __m128 hi = _mm_cvtpd_ps(_mm_loadu_pd(o + 8 * N + 8 * j));
        _mm_storeu_ps(base + 4 * j, _mm_movelh_ps(lo, hi));
#else
        base[4 * j] = float(o[8 * j]);
        base[4 * j + 1] = float(o[8 * j + 1]);
        base[4 * j + 2] = float(o[8 * N + 8 * j]);
        base[4 * j + 3] = float(o[8 * N + 8 * j + 1]);
#endif
    }
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) bool inputs_row_avx2(const uint32_t* bits, double* o, int N, int R) {
    const __m256i poison = _mm256_set1_epi32(int(kWgmmaPoison));
    __m256i any = _mm256_setzero_si256();
    int v = 0;
    for (; v + 8 <= R; v += 8)
        any = _mm256_or_si256(any, _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + v)), poison));
    if (v < R)
        any = _mm256_or_si256(any, _mm256_castsi128_si256(_mm_cmpeq_epi32(
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + v)), _mm256_castsi256_si128(poison))));
    if (!_mm256_testz_si256(any, any)) return false;
    for (int j = 0; j < R / 4; ++j) {
        const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(bits + 4 * j)));
        _mm_storeu_pd(o + 8 * j, _mm256_castpd256_pd128(d));
        _mm_storeu_pd(o + 8 * N + 8 * j, _mm256_extractf128_pd(d, 1));
    }
    return true;
}
__attribute__((target("avx2"))) void outputs_row_avx2(const double* o, float* base, int N, int R) {
    for (int j = 0; j < R / 4; ++j) {
        const __m256d d = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(o + 8 * j)), _mm_loadu_pd(o + 8 * N + 8 * j), 1);
        _mm_storeu_ps(base + 4 * j, _mm256_cvtpd_ps(d));
    }
}
#endif
#if defined(__x86_64__)
// An unnegated bf16 A fragment (see widen_operands) as the double matrix A (64, 16): thread p's
// registers j = 0 .. 3 hold (m, k), (m, k + 1) for m = r0 + 8 (j % 2), k = c0 + 8 (j / 2).
__attribute__((target("avx2"))) void a_regs_bf16_avx2(const uint32_t* __restrict__ av, double* __restrict__ A) {
    const __m128i high = _mm_set1_epi32(int(0xffff0000u));
    for (int p = 0; p < kWarpgroup; ++p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(av + 4 * p));
        const __m128i lo = _mm_slli_epi32(v, 16), hi = _mm_and_si128(v, high);  // bf16 to float: the high half
        const __m256d d01 = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_unpacklo_epi32(lo, hi)));  // registers 0, 1
        const __m256d d23 = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_unpackhi_epi32(lo, hi)));  // registers 2, 3
        double* const at = A + size_t(16 * (p / 32) + (p % 32) / 4) * kK + 2 * (p % 4);
        _mm_storeu_pd(at, _mm256_castpd256_pd128(d01));
        _mm_storeu_pd(at + 8 * kK, _mm256_extractf128_pd(d01, 1));
        _mm_storeu_pd(at + 8, _mm256_castpd256_pd128(d23));
        _mm_storeu_pd(at + 8 * kK + 8, _mm256_extractf128_pd(d23, 1));
    }
}
#endif
// Bt (16, N) = Bn (N, 16) transposed, N a multiple of 4.
void transpose_generic(const double* __restrict__ Bn, double* __restrict__ Bt, int N) {
    for (int n = 0; n < N; ++n)
        for (int k = 0; k < kK; ++k) Bt[size_t(k) * N + n] = Bn[size_t(n) * kK + k];
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void transpose_avx2(const double* __restrict__ Bn, double* __restrict__ Bt, int N) {
    for (int n = 0; n < N; n += 4)
        for (int k = 0; k < kK; k += 4) {  // one 4 x 4 block
            const double* const src = Bn + size_t(n) * kK + k;
            const __m256d r0 = _mm256_loadu_pd(src), r1 = _mm256_loadu_pd(src + kK), r2 = _mm256_loadu_pd(src + 2 * kK),
                          r3 = _mm256_loadu_pd(src + 3 * kK);
            const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
            const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
            double* const dst = Bt + size_t(k) * N + n;
            _mm256_storeu_pd(dst, _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_storeu_pd(dst + N, _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_storeu_pd(dst + 2 * N, _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_storeu_pd(dst + 3 * N, _mm256_permute2f128_pd(t1, t3, 0x31));
        }
}
#endif

// Accumulator register v of warpgroup thread p of `in` (R = n/2 registers per thread).
inline float* dreg(const Instr& in, int p, int v, int R) {
    float* b = in.d_base[size_t(p)];
    return b ? b + v : in.d_ptr[size_t(p) * R + v];
}

// The 16-byte chunks of one operand (rows x 16 elements) in snapshot order.
void operand_chunks(const GmmaDesc& d, bool mn_major, int rows, std::vector<uint32_t>& chunks) {
    chunks.resize(size_t(rows) * 2);
    if (mn_major) {
        for (int k = 0; k < kK; ++k)
            for (int rc = 0; rc < rows / 8; ++rc) chunks[size_t(k) * (rows / 8) + rc] = gmma_element_offset(d, true, 8 * rc, k);
    } else {
        for (int r = 0; r < rows; ++r)
            for (int kc = 0; kc < 2; ++kc) chunks[size_t(r) * 2 + kc] = gmma_element_offset(d, false, r, 8 * kc);
    }
}

// First element (r, k) of chunk c.
void chunk_element(bool mn_major, int rows, size_t c, int& r, int& k) {
    if (mn_major) {
        k = int(c / size_t(rows / 8));
        r = int(c % size_t(rows / 8)) * 8;
    } else {
        r = int(c / 2);
        k = int(c % 2) * 8;
    }
}

std::string layout_error(const GmmaDesc& d, uint64_t raw, bool mn_major, int rows, const std::vector<uint32_t>& chunks) {
    const unsigned long long desc = raw;
    if (d.base_offset != 0)
        return strprintf("descriptor 0x%016llx: base offset %u is not supported (tiles must start on the swizzle pattern "
                    "boundary with base offset 0)",
                    desc, d.base_offset);
    const uint32_t W = gmma_swizzle_bytes(d.swizzle);
    if (d.swizzle != GmmaSwizzle::None) {
        const uint32_t pattern = 8 * W;  // bytes after which the XOR pattern repeats
        if (((d.start >> 7) & (W / 16 - 1)) != 0)
            return strprintf("descriptor 0x%016llx: start 0x%x is not aligned to the %u-byte pattern of the %uB swizzle "
                        "(base offset 0 needs the tile on a %u-byte boundary)",
                        desc, d.start, pattern, W, pattern);
        const bool sbo_used = mn_major || rows > 8;
        const bool lbo_used = mn_major && uint32_t(rows) * 2 > W;
        if ((sbo_used && (d.sbo == 0 || d.sbo % pattern != 0)) || (lbo_used && (d.lbo == 0 || d.lbo % pattern != 0)))
            return strprintf("descriptor 0x%016llx: LBO %u / SBO %u do not fit the %s %uB-swizzled layout (offsets "
                        "between swizzle atoms must be non-zero multiples of %u bytes)",
                        desc, d.lbo, d.sbo, mn_major ? "MN-major" : "K-major", W, pattern);
    }
    // Every element of the operand at its own bytes, inside the 256 KiB shared address space.
    constexpr uint32_t kSpace = 1u << 18;
    std::vector<uint64_t> marks(kSpace / 16 / 64, 0);
    for (size_t c = 0; c < chunks.size(); ++c) {
        int r, k;
        chunk_element(mn_major, rows, c, r, k);
        const uint32_t off = chunks[c];
        if (off + 16 > kSpace)
            return strprintf("descriptor 0x%016llx: element (%d, %d) at shared offset 0x%x is beyond the 256 KiB shared "
                        "address space",
                        desc, r, k, off);
        uint64_t& word = marks[off / 16 / 64];
        const uint64_t bit = uint64_t(1) << (off / 16 % 64);
        if (word & bit)
            return strprintf("descriptor 0x%016llx: the layout maps element (%d, %d) onto bytes at shared offset 0x%x that "
                        "another element uses (LBO %u, SBO %u inconsistent with the swizzle mode)",
                        desc, r, k, off, d.lbo, d.sbo);
        word |= bit;
    }
    return {};
}

// The chunks and the layout verdict of one descriptor: a pure function of (descriptor, major-ness,
// rows), and a kernel issues the same few descriptors for every tile, so each OS thread keeps them.
struct CheckedLayout {
    std::vector<uint32_t> chunks;
    std::string error;
    size_t end = 0;  // one past the last byte of the highest chunk
};
const CheckedLayout& checked_layout(uint64_t raw, bool mn_major, int rows) {
    struct Key {
        uint64_t desc;
        uint32_t shape;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.desc * 0x9e3779b97f4a7c15ull ^ k.shape); }
    };
    thread_local std::unordered_map<Key, CheckedLayout, Hash> cache;
    const Key key{raw, uint32_t(rows) * 2 + (mn_major ? 1 : 0)};
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    if (cache.size() >= 4096) cache.clear();  // bounded: a kernel walking many addresses
    CheckedLayout& c = cache[key];
    const GmmaDesc d = decode_gmma_desc(raw);
    operand_chunks(d, mn_major, rows, c.chunks);
    c.error = layout_error(d, raw, mn_major, rows, c.chunks);
    for (uint32_t off : c.chunks) c.end = std::max(c.end, size_t(off) + 16);
    return c;
}

// Decodes, checks and snapshots one shared operand (rows x 32 bytes: 16 elements of 16 bits, or 32
// of 8 bits; the chunks are the same, and a fault names the element in the operand's own type).
void capture_operand(BlockState& bs, Operand& o, const char* which, uint64_t raw, bool mn_major, int rows,
                     const WgmmaOp& op) {
    const int k_scale = wgmma_k(op.elem) / 16;
    const CheckedLayout& lay = checked_layout(raw, mn_major, rows);
    if (!lay.error.empty()) op_fault(op, strprintf("operand %s ", which) + lay.error);
    o.chunks = lay.chunks;

    const size_t window = smem_size();
    const char* smem = smem_base();
    for (size_t c = 0; lay.end > window && c < o.chunks.size(); ++c)  // searched only when some chunk is out
        if (size_t(o.chunks[c]) + 16 > window) {
            int r, k;
            chunk_element(mn_major, rows, c, r, k);
            op_fault(op, strprintf("operand %s element (%d, %d) at shared offset 0x%x lies outside the block's dynamic window "
                          "of %zu bytes (descriptor 0x%016llx)",
                          which, r, k * k_scale, o.chunks[c], window, (unsigned long long)raw));
        }
    const size_t bad_chunk = first_unfenced_chunk(o.chunks.data(), o.chunks.size());
    if (bad_chunk < o.chunks.size()) {
        int r, k;
        chunk_element(mn_major, rows, bad_chunk, r, k);
        op_fault(op, strprintf("operand %s element (%d, %d): ", which, r, k * k_scale) +
                         unfenced_async_read(o.chunks[bad_chunk], 16));
    }
    o.elems.resize(o.chunks.size() * 8);
    // Through locals: a store through the vectors' own pointers would reload their bounds per chunk.
    const uint32_t* __restrict__ const chunks = o.chunks.data();
    uint16_t* __restrict__ const elems = o.elems.data();
    const size_t n = o.chunks.size();
    for (size_t c = 0; c < n; ++c) std::memcpy(elems + c * 8, smem + chunks[c], 16);
}

}  // namespace

std::string gmma_layout_error(uint64_t desc, bool mn_major, int rows) {
    const GmmaDesc d = decode_gmma_desc(desc);
    std::vector<uint32_t> chunks;
    operand_chunks(d, mn_major, rows, chunks);
    return layout_error(d, desc, mn_major, rows, chunks);
}

namespace {

// At completion: the operand bytes must still be those read at issue.
void verify_operand(const Operand& o, const char* which, const Instr& in, const char* name) {
    const char* smem = smem_base();
    const auto differs = [](const void* x, const void* y) {  // 16 bytes, without a library call
        uint64_t a[2], b[2];
        std::memcpy(a, x, 16);
        std::memcpy(b, y, 16);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1])) != 0;
    };
#if defined(__x86_64__)
    // One OR over every chunk's difference (the common outcome: none); the search names the first.
    __m128i diff = _mm_setzero_si128();
    for (size_t c = 0; c < o.chunks.size(); ++c)
        diff = _mm_or_si128(diff, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(smem + o.chunks[c])),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(&o.elems[c * 8]))));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff) return;
#endif
    for (size_t c = 0; c < o.chunks.size(); ++c)
        if (differs(smem + o.chunks[c], &o.elems[c * 8]))
            fault(name, strprintf("shared operand %s bytes at offset 0x%x changed between the MMA's issue (thread %d) and "
                             "its completion at this wait",
                             which, o.chunks[c], in.issuer));
}

void count_instruction(const WgmmaOp& op) {
    LaunchCounters& c = counters();
    if (op.n == 64) ++c.mma_m64n64k16;
    else if (op.n == 256) ++c.mma_m64n256k16;
    else ++c.mma_other;
    c.shared_read_bytes += uint64_t(op.n) * kK * 2 + (op.a_from_regs ? 0 : 64 * kK * 2);
}

// Accumulator registers of warpgroup thread p: v = 4j + 2h + l holds D(r0 + 8h, 8j + c0 + l) with
// r0 = 16 (p / 32) + (p % 32) / 4 and c0 = 2 (p % 4); this is the offset of D(r0, c0) in a (64, N)
// row-major matrix (then register v is at + 8N h + 8j + l).
inline size_t d_origin(int p, int N) { return size_t(16 * (p / 32) + (p % 32) / 4) * size_t(N) + size_t(2 * (p % 4)); }

// acc (64, N) += A (64, 16) * Bt (16, N), k in order for every output, then every sum rounded to
// float (kept as the double it is exactly). N is a multiple of 8. Rows m whose bit in `rows` is
// clear may be left as they are (the caller has shown that their sums change no bit); the paths
// skip blocks of rows that are all clear.
//
// Every product of two 16-bit floats is exact in double (at most 22 significant bits, exponents
// far inside double's range), so a fused multiply-add rounds exactly as the separate multiply and
// add: round(round(a b) + c) = round(a b + c). The vector paths use FMA for that reason (the
// build contracts nothing on its own). Blocks of rows by 32 columns keep many independent sums in
// vector registers so the adds' latency overlaps; the adds of one output stay in k order.
#if defined(__x86_64__)
__attribute__((target("avx512f"))) void product_avx512(const double* __restrict__ A, const double* __restrict__ Bt,
                                                       double* __restrict__ acc, int N, uint64_t rows) {
    int n0 = 0;
    for (; n0 + 32 <= N; n0 += 32)
        for (int m = 0; m < 64; m += 4) {
            if ((rows >> m & 0xf) == 0) continue;
            __m512d s[4][4];
            for (int i = 0; i < 4; ++i)
                for (int c = 0; c < 4; ++c) s[i][c] = _mm512_loadu_pd(acc + size_t(m + i) * N + n0 + 8 * c);
            for (int k = 0; k < kK; ++k) {
                const double* bk = Bt + size_t(k) * N + n0;
                const __m512d b0 = _mm512_loadu_pd(bk), b1 = _mm512_loadu_pd(bk + 8), b2 = _mm512_loadu_pd(bk + 16),
                              b3 = _mm512_loadu_pd(bk + 24);
                for (int i = 0; i < 4; ++i) {
                    const __m512d a = _mm512_set1_pd(A[(m + i) * kK + k]);
                    s[i][0] = _mm512_fmadd_pd(a, b0, s[i][0]);
                    s[i][1] = _mm512_fmadd_pd(a, b1, s[i][1]);
                    s[i][2] = _mm512_fmadd_pd(a, b2, s[i][2]);
                    s[i][3] = _mm512_fmadd_pd(a, b3, s[i][3]);
                }
            }
            for (int i = 0; i < 4; ++i)
                for (int c = 0; c < 4; ++c) _mm512_storeu_pd(acc + size_t(m + i) * N + n0 + 8 * c, _mm512_cvtps_pd(_mm512_cvtpd_ps(s[i][c])));
        }
    for (; n0 < N; n0 += 8)
        for (int m = 0; m < 64; m += 4) {
            if ((rows >> m & 0xf) == 0) continue;
            __m512d s[4];
            for (int i = 0; i < 4; ++i) s[i] = _mm512_loadu_pd(acc + size_t(m + i) * N + n0);
            for (int k = 0; k < kK; ++k) {
                const __m512d b = _mm512_loadu_pd(Bt + size_t(k) * N + n0);
                for (int i = 0; i < 4; ++i) s[i] = _mm512_fmadd_pd(_mm512_set1_pd(A[(m + i) * kK + k]), b, s[i]);
            }
            for (int i = 0; i < 4; ++i) _mm512_storeu_pd(acc + size_t(m + i) * N + n0, _mm512_cvtps_pd(_mm512_cvtpd_ps(s[i])));
        }
}

__attribute__((target("avx2,fma"))) void product_avx2(const double* __restrict__ A, const double* __restrict__ Bt,
                                                      double* __restrict__ acc, int N, uint64_t rows) {
    // Two rows by 16 columns: eight sums and four B vectors fit the sixteen registers.
    int n0 = 0;
    for (; n0 + 16 <= N; n0 += 16)
        for (int m = 0; m < 64; m += 2) {
            if ((rows >> m & 0x3) == 0) continue;
            __m256d s[2][4];
            for (int i = 0; i < 2; ++i)
                for (int c = 0; c < 4; ++c) s[i][c] = _mm256_loadu_pd(acc + size_t(m + i) * N + n0 + 4 * c);
            for (int k = 0; k < kK; ++k) {
                const double* bk = Bt + size_t(k) * N + n0;
                const __m256d b0 = _mm256_loadu_pd(bk), b1 = _mm256_loadu_pd(bk + 4), b2 = _mm256_loadu_pd(bk + 8),
                              b3 = _mm256_loadu_pd(bk + 12);
                for (int i = 0; i < 2; ++i) {
                    const __m256d a = _mm256_set1_pd(A[(m + i) * kK + k]);
                    s[i][0] = _mm256_fmadd_pd(a, b0, s[i][0]);
                    s[i][1] = _mm256_fmadd_pd(a, b1, s[i][1]);
                    s[i][2] = _mm256_fmadd_pd(a, b2, s[i][2]);
                    s[i][3] = _mm256_fmadd_pd(a, b3, s[i][3]);
                }
            }
            for (int i = 0; i < 2; ++i)
                for (int c = 0; c < 4; ++c)
                    _mm256_storeu_pd(acc + size_t(m + i) * N + n0 + 4 * c, _mm256_cvtps_pd(_mm256_cvtpd_ps(s[i][c])));
        }
    for (; n0 < N; n0 += 8)  // N is a multiple of 8: at most one 8-column tail
        for (int m = 0; m < 64; m += 4) {
            if ((rows >> m & 0xf) == 0) continue;
            __m256d s[4][2];
            for (int i = 0; i < 4; ++i)
                for (int c = 0; c < 2; ++c) s[i][c] = _mm256_loadu_pd(acc + size_t(m + i) * N + n0 + 4 * c);
            for (int k = 0; k < kK; ++k) {
                const double* bk = Bt + size_t(k) * N + n0;
                const __m256d b0 = _mm256_loadu_pd(bk), b1 = _mm256_loadu_pd(bk + 4);
                for (int i = 0; i < 4; ++i) {
                    const __m256d a = _mm256_set1_pd(A[(m + i) * kK + k]);
                    s[i][0] = _mm256_fmadd_pd(a, b0, s[i][0]);
                    s[i][1] = _mm256_fmadd_pd(a, b1, s[i][1]);
                }
            }
            for (int i = 0; i < 4; ++i)
                for (int c = 0; c < 2; ++c)
                    _mm256_storeu_pd(acc + size_t(m + i) * N + n0 + 4 * c, _mm256_cvtps_pd(_mm256_cvtpd_ps(s[i][c])));
        }
}
#endif

// Any host: separate multiply and add (exactly the same sums).
void product_plain(const double* __restrict__ A, const double* __restrict__ Bt, double* __restrict__ acc, int N,
                   uint64_t rows) {
    for (int m = 0; m < 64; ++m)
        for (int n0 = 0; n0 < N && (rows >> m & 1); n0 += 8) {
            double* __restrict__ out = acc + size_t(m) * size_t(N) + size_t(n0);
            double s[8];
            for (int c = 0; c < 8; ++c) s[c] = out[c];
            for (int k = 0; k < kK; ++k) {
                const double a = A[m * kK + k];
                const double* __restrict__ b = Bt + size_t(k) * size_t(N) + size_t(n0);
                for (int c = 0; c < 8; ++c) s[c] += a * b[c];
            }
            for (int c = 0; c < 8; ++c) out[c] = double(float(s[c]));
        }
}
using ProductFn = void (*)(const double*, const double*, double*, int, uint64_t);

// dst[i] = src[i] as a double, times `sign` when `negate` (a run-time multiply, as the negated
// operand always had; unnegated, the widened value is already quiet, so times 1 would change no bit).
// One body, compiled for each host path below (widening is exact: every path gives the same bits);
// the shared operands of every instruction go through here.
template <MmaElem E>
[[gnu::always_inline]] inline void widen_body(const uint16_t* __restrict__ src, double* __restrict__ dst, size_t n,
                                              bool negate, double sign) {
    if (negate)
        for (size_t i = 0; i < n; ++i) dst[i] = sign * double(elem_to_float<E>(src[i]));
    else
        for (size_t i = 0; i < n; ++i) dst[i] = double(elem_to_float<E>(src[i]));
}
template <MmaElem E> void widen_generic(const uint16_t* src, double* dst, size_t n, bool negate, double sign) {
    widen_body<E>(src, dst, n, negate, sign);
}
#if defined(__x86_64__)
template <MmaElem E>
__attribute__((target("avx512f"))) void widen_avx512(const uint16_t* src, double* dst, size_t n, bool negate, double sign) {
    widen_body<E>(src, dst, n, negate, sign);
}
template <MmaElem E>
__attribute__((target("avx2"))) void widen_avx2(const uint16_t* src, double* dst, size_t n, bool negate, double sign) {
    widen_body<E>(src, dst, n, negate, sign);
}
#endif
using WidenFn = void (*)(const uint16_t*, double*, size_t, bool, double);

// The rows of acc the product must compute. A row of A that is all (signed) zeros (a query tile's
// padding rows) adds only signed zeros to finite B elements: each sum keeps its value, a float
// already, except that -0 + +0 is +0. So such a row may be skipped when B holds no infinity or NaN
// and the row's inputs hold no -0. Compiled for each host path below, like the widening: the
// scans must cost far less than the rows they save.
[[gnu::always_inline]] inline uint64_t rows_body(const double* __restrict__ A, const uint16_t* __restrict__ be, size_t nb,
                                                 uint16_t exp_mask, const double* __restrict__ acc, int N, bool inputs) {
    uint64_t zero_rows = 0;
    for (int m = 0; m < 64; ++m) {
        uint64_t magnitude = 0;  // OR of the row's bits without the signs
        for (int k = 0; k < kK; ++k) {
            uint64_t u;
            std::memcpy(&u, &A[m * kK + k], 8);
            magnitude |= u << 1;
        }
        zero_rows |= uint64_t(magnitude == 0) << m;
    }
    if (zero_rows == 0) return ~uint64_t(0);
    uint16_t special = 0;  // nonzero iff some exponent is all ones (infinity or NaN); no early exit
    for (size_t i = 0; i < nb; ++i) special |= uint16_t((be[i] & exp_mask) == exp_mask);
    if (special) return ~uint64_t(0);
    if (inputs)
        for (uint64_t z = zero_rows; z; z &= z - 1) {
            const int m = __builtin_ctzll(z);
            const uint64_t* __restrict__ row = reinterpret_cast<const uint64_t*>(acc + size_t(m) * size_t(N));
            uint64_t negzero = 0;
            for (int n = 0; n < N; ++n) negzero |= uint64_t(row[n] == 0x8000000000000000ull);
            if (negzero) zero_rows &= ~(uint64_t(1) << m);
        }
    return ~zero_rows;
}
uint64_t rows_generic(const double* A, const uint16_t* be, size_t nb, uint16_t exp_mask, const double* acc, int N,
                      bool inputs) {
    return rows_body(A, be, nb, exp_mask, acc, N, inputs);
}
#if defined(__x86_64__)
__attribute__((target("avx512f"))) uint64_t rows_avx512(const double* A, const uint16_t* be, size_t nb, uint16_t exp_mask,
                                                        const double* acc, int N, bool inputs) {
    return rows_body(A, be, nb, exp_mask, acc, N, inputs);
}
__attribute__((target("avx2"))) uint64_t rows_avx2(const double* A, const uint16_t* be, size_t nb, uint16_t exp_mask,
                                                   const double* acc, int N, bool inputs) {
    return rows_body(A, be, nb, exp_mask, acc, N, inputs);
}
#endif
using RowsFn = uint64_t (*)(const double*, const uint16_t*, size_t, uint16_t, const double*, int, bool);

// The rows among `rows` whose inputs (their A row and their accumulator row) equal, bit for bit,
// those of the row above, which is among `rows` too: their sums are that row's, so they are copied
// instead of computed. The rows past a query tile's real ones repeat one another like that in the
// second product (their softmax rows are alike). Most rows differ in their first element already.
uint64_t repeated_rows(const double* __restrict__ A, const double* __restrict__ acc, int N, uint64_t rows) {
    const auto same = [](const double* x, const double* y, size_t n) { return std::memcmp(x, y, n * 8) == 0; };
    uint64_t repeats = 0;
    for (uint64_t r = rows & (rows << 1); r; r &= r - 1) {
        const int m = __builtin_ctzll(r);
        const double* a = A + m * kK;
        if (std::bit_cast<uint64_t>(a[0]) != std::bit_cast<uint64_t>(a[-kK])) continue;
        const double* d = acc + size_t(m) * size_t(N);
        if (same(a, a - kK, kK) && same(d, d - N, size_t(N))) repeats |= uint64_t(1) << m;
    }
    return repeats;
}

// The host paths, widest first.
struct ProductPath {
    const char* name;
    const char* needs;  // what the host must have, as the refusal names it
    bool (*supported)();
    ProductFn product;
    WidenFn widen_bf16, widen_f16;
    RowsFn rows;
    // The register scans and copies of issue and completion, and B's transposition.
    bool (*capture)(uint32_t*, uint32_t*, int);
    bool (*live)(const uint32_t*, int);
    bool (*inputs_row)(const uint32_t*, double*, int, int);
    void (*outputs_row)(const double*, float*, int, int);
    void (*transpose)(const double*, double*, int);
    void (*a_regs_bf16)(const uint32_t*, double*);  // null: the generic loop
};
const ProductPath kPaths[] = {
#if defined(__x86_64__)
    {"avx512", "AVX-512F", [] { __builtin_cpu_init(); return bool(__builtin_cpu_supports("avx512f")); }, &product_avx512,
     &widen_avx512<MmaElem::bf16>, &widen_avx512<MmaElem::f16>, &rows_avx512, &capture_avx2, &live_avx2, &inputs_row_avx2,
     &outputs_row_avx2, &transpose_avx2, &a_regs_bf16_avx2},
    {"avx2", "AVX2 and FMA",
     [] { __builtin_cpu_init(); return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); },
     &product_avx2, &widen_avx2<MmaElem::bf16>, &widen_avx2<MmaElem::f16>, &rows_avx2, &capture_avx2, &live_avx2,
     &inputs_row_avx2, &outputs_row_avx2, &transpose_avx2, &a_regs_bf16_avx2},
#endif
    {"plain", "nothing", [] { return true; }, &product_plain, &widen_generic<MmaElem::bf16>,
     &widen_generic<MmaElem::f16>, &rows_generic, &capture_generic, &live_generic, &inputs_row_generic,
     &outputs_row_generic, &transpose_generic, nullptr},
};

// The path `name`, or null with `why` set.
const ProductPath* find_path(const std::string& name, std::string& why) {
    std::string known;
    for (const ProductPath& p : kPaths) {
        if (name == p.name) {
            if (p.supported()) return &p;
            why = strprintf("the %s path needs %s, which this host lacks", p.name, p.needs);
            return nullptr;
        }
        known += known.empty() ? p.name : std::string(", ") + p.name;
    }
    why = "expected one of " + known;
    return nullptr;
}

const ProductPath* initial_path() {
    const char* v = std::getenv("VELKO_SIM_WGMMA_PRODUCT");
    if (!v || !*v) {
        for (const ProductPath& p : kPaths)
            if (p.supported()) return &p;
    }
    std::string why;
    const ProductPath* p = find_path(v, why);
    if (!p) fatal(strprintf("VELKO_SIM_WGMMA_PRODUCT '%s': %s", v, why.c_str()).c_str());
    return p;
}
std::atomic<const ProductPath*> g_path{initial_path()};

// Each OS thread's work space for executing MMAs (on the heap: the thread-local block stays small).
struct Scratch {
    double A[64 * kK];    // (64, 16)
    double Bt[kK * 256];  // (16, N)
    double Bn[256 * kK];  // (N, 16): a K-major B before its transposition
    double acc[64 * 256]; // (64, N)
    uint8_t A8[64 * 32];  // (64, 32): the A of an e4m3 instruction
};
Scratch& scratch() {
    thread_local std::unique_ptr<Scratch> s;
    if (!s) s = std::make_unique<Scratch>();
    return *s;
}

template <MmaElem E> void widen(const uint16_t* src, double* dst, size_t n, bool negate, double sign) {
    const ProductPath& p = *g_path.load(std::memory_order_relaxed);
    (E == MmaElem::bf16 ? p.widen_bf16 : p.widen_f16)(src, dst, n, negate, sign);
}

// B as the double matrix Bt (16, N), sign applied.
template <MmaElem E> void widen_b(const Instr& in, double* __restrict__ Bt) {
    const int N = in.op.n;
    const double sb = in.op.neg_b ? -1.0 : 1.0;
    const uint16_t* __restrict__ be = in.b.elems.data();
    if (in.op.b_mn_major) {
        widen<E>(be, Bt, size_t(kK) * N, in.op.neg_b, sb);
    } else {
        // Widened in stored order (a loop that vectorises), then transposed.
        double* __restrict__ const Bn = scratch().Bn;
        widen<E>(be, Bn, size_t(kK) * N, in.op.neg_b, sb);
        g_path.load(std::memory_order_relaxed)->transpose(Bn, Bt, N);
    }
}

// The operands as double matrices A (64, 16) and Bt (16, N), signs applied.
template <MmaElem E> void widen_operands(const Instr& in, double* __restrict__ A, double* __restrict__ Bt) {
    const double sa = in.op.neg_a ? -1.0 : 1.0;
    const uint16_t* __restrict__ ae = in.a.elems.data();
    if (in.op.a_from_regs) {
        // A fragment: register j of thread p holds (m, k) and (m, k + 1), low half first.
        const uint32_t* __restrict__ av = in.a_val.data();
        const auto fast = g_path.load(std::memory_order_relaxed)->a_regs_bf16;
        if (E == MmaElem::bf16 && !in.op.neg_a && fast) fast(av, A);  // times 1 would change no bit
        else
            for (int p = 0; p < kWarpgroup; ++p)
                for (int j = 0; j < 4; ++j) {
                    const uint32_t v = av[size_t(p) * 4 + j];
                    const int m = 16 * (p / 32) + (p % 32) / 4 + 8 * (j % 2);
                    const int k = 2 * (p % 4) + 8 * (j / 2);
                    A[size_t(m) * kK + k] = sa * elem_to_float<E>(uint16_t(v & 0xffff));
                    A[size_t(m) * kK + k + 1] = sa * elem_to_float<E>(uint16_t(v >> 16));
                }
    } else if (in.op.a_mn_major) {
        for (int m = 0; m < 64; ++m)
            for (int k = 0; k < kK; ++k) A[size_t(m) * kK + k] = sa * elem_to_float<E>(ae[size_t(k) * 64 + m]);
    } else {
        widen<E>(ae, A, size_t(64) * kK, in.op.neg_a, sa);
    }
    widen_b<E>(in, Bt);
}

// ---- e4m3 x e4m3 -> f32 (m64nNk32) ----------------------------------------------------------------
//
// The hardware does not accumulate these in single precision. The PTX ISA says so ("for .e4m3 or
// .e5m2 with .dtype .f32, current implementation does accumulation at higher than half precision
// but lower than single precision"), and the known loss of FP8 GEMMs on Hopper (about 14 bits kept
// per MMA) is that. The model is the published bit-level one of the Hopper tensor core for FP8
// (MMA-Sim, Xie et al., arXiv:2511.10909, validated there bitwise against H100; the same scheme as
// its 16-bit model, with 13 instead of 25 fractional bits and an e8m13 result), for each output of
// one instruction:
//   1. If the float64 sum of the 32 products and the incoming accumulator c (0 for scale-d = 0) is
//      NaN, the result is the canonical NaN 0x7fffffff; if it is infinite (c infinite: e4m3 has no
//      infinity and its products stay far below float's range), that infinity.
//   2. Every term is s * 2^e: c with s in [1, 2) (e = -126, s < 1 for a subnormal float; a zero
//      has s = 0, e = -126), and each product exactly, s = sa * sb in [0, 4), e = ea + eb, where an
//      e4m3 factor is sa * 2^ea with sa in [1, 2), or sa < 1 and ea = -6 for a subnormal, or
//      sa = 0 and ea = -126 (the model's placeholder) for a zero.
//   3. Each term is aligned to the largest e over the 33 and truncated toward zero to 13 fractional
//      bits; the integers are summed exactly (no order within the instruction).
//   4. The sum is truncated toward zero to a 14-bit significand (13 fraction bits) in float's
//      exponent range (subnormal results likewise, in units of 2^-139); an exact zero is +0.
// A chain of instructions applies this per k32 step, each taking the previous result as c. So the
// accumulator keeps about 14 significant bits, results lean toward zero, and a CPU sum in float
// differs from them in their fifth decimal digit: tests of FP8 math bound that, never expect float.
// (imm-scale-a/-b = -1 negate the factors before all this.)

// An e4m3 byte as a signed integer significand i (|i| < 16) and the exponent ea of step 2: the
// value is i * 2^(ea - 3), the model's significand i / 8.
struct E4m3Term {
    int8_t sig;
    int8_t exp;
    bool nan;  // S.1111.111 (e4m3 has no infinity)
};
struct E4m3Table {
    E4m3Term t[256];
    E4m3Table() {
        for (int b = 0; b < 256; ++b) {
            const int e = (b >> 3) & 0xf, m = b & 7;
            const int mag = e ? 8 + m : m;
            t[b].sig = int8_t(b & 0x80 ? -mag : mag);
            t[b].exp = int8_t(mag == 0 ? -126 : e ? e - 7 : -6);
            t[b].nan = (b & 0x7f) == 0x7f;
        }
    }
};
const E4m3Table kE4m3;

// |x| truncated by a shift (negative: shifted left, exactly), the sign kept.
inline int64_t shift_toward_zero(int64_t x, int shift) {
    const int64_t mag = x < 0 ? -x : x;
    const int64_t r = shift <= 0 ? mag << -shift : shift >= 63 ? 0 : mag >> shift;
    return x < 0 ? -r : r;
}

// One output: c and the 32 products of row a and row b (bytes, k in order).
float e4m3_dot(const uint8_t* __restrict__ a, const uint8_t* __restrict__ b, float c, bool neg) {
    double exact = double(c);  // step 1, in float64 as the published model checks it
    bool nan = std::isnan(c);
    const uint32_t u = bits_of(c);
    const int ce = int((u >> 23) & 0xff);
    const int64_t mc = int64_t(ce ? (u & 0x7fffff) | 0x800000 : u & 0x7fffff);  // s 2^23
    const int ec = ce ? ce - 127 : -126;                                        // a zero's too
    int e_max = ec;
    int pe[32], pp[32];  // each product as pp 2^(pe - 6), pp = s 2^6
    for (int k = 0; k < 32; ++k) {
        const E4m3Term& x = kE4m3.t[a[k]];
        const E4m3Term& y = kE4m3.t[b[k]];
        nan |= x.nan | y.nan;
        pp[k] = neg ? -x.sig * y.sig : x.sig * y.sig;
        pe[k] = x.exp + y.exp;
        e_max = std::max(e_max, pe[k]);
        exact += std::ldexp(double(pp[k]), pe[k] - 6);
    }
    if (nan || std::isnan(exact)) return float_of(0x7fffffffu);
    if (std::isinf(exact)) return float(exact);
    // trunc(s 2^(13 + e - e_max)) of every term, summed exactly.
    int64_t q = shift_toward_zero((u >> 31) ? -mc : mc, 10 + e_max - ec);
    for (int k = 0; k < 32; ++k) q += shift_toward_zero(pp[k], e_max - pe[k] - 7);
    if (q == 0) return 0.0f;
    // The sum is q 2^(e_max - 13): a 14-bit significand kept, at most down to float's subnormal unit.
    const int64_t mag = q < 0 ? -q : q;
    const int top = 63 - __builtin_clzll(uint64_t(mag));  // mag in [2^top, 2^(top + 1))
    const int e = std::max(top + e_max - 13, -126);         // the result's exponent
    const int unit = e - 13;                                // that of its last kept bit
    const int64_t kept = shift_toward_zero(q, unit - (e_max - 13));
    return float(std::ldexp(double(kept), unit));  // exact, or infinite past float's range
}

// acc (64, N) = A (64, 32) Bn (N, 32)^T + acc over e4m3 bytes; `neg` = one factor negated.
void e4m3_product(const uint8_t* __restrict__ A, const uint8_t* __restrict__ Bn, double* __restrict__ acc, int N, bool neg) {
    for (int m = 0; m < 64; ++m)
        for (int n = 0; n < N; ++n) {
            double& d = acc[size_t(m) * size_t(N) + size_t(n)];
            d = double(e4m3_dot(A + m * 32, Bn + size_t(n) * 32, float(d), neg));
        }
}

// The operands of an e4m3 instruction as bytes, A (64, 32) and Bn (N, 32), both k-contiguous: the
// snapshots of K-major tiles are that already (each row's 32 bytes in order), and the RS fragment
// of thread p holds in register j the bytes (m, k .. k + 3), lowest k lowest, for
// m = 16 (p / 32) + (p % 32) / 4 + 8 (j % 2), k = 4 (p % 4) + 16 (j / 2).
void e4m3_operands(const Instr& in, uint8_t* __restrict__ A, const uint8_t** Bn) {
    if (in.op.a_from_regs) {
        for (int p = 0; p < kWarpgroup; ++p)
            for (int j = 0; j < 4; ++j) {
                const int m = 16 * (p / 32) + (p % 32) / 4 + 8 * (j % 2);
                const int k = 4 * (p % 4) + 16 * (j / 2);
                std::memcpy(A + m * 32 + k, &in.a_val[size_t(p) * 4 + size_t(j)], 4);
            }
    } else {
        std::memcpy(A, in.a.elems.data(), 64 * 32);
    }
    *Bn = reinterpret_cast<const uint8_t*>(in.b.elems.data());
}

// Numerics: products of two 16-bit floats are exact in double; for every output the incoming
// accumulator (0 for scale-d = 0) and the instruction's 16 products are added in double in k
// order and the sum is rounded once to float (round to nearest). This is at least the single
// precision the instruction promises; the hardware's truncating 25-bit alignment can differ in
// the last bit or two.
// `acc` (64, N): where `chain`, the previous instruction of this wait wrote the same registers and
// left its result, rounded to float, there; `write_regs`: the result goes to the registers (else
// it stays in `acc` only, for the next instruction of the chain).
void execute(const Instr& in, double* __restrict__ acc, bool chain, bool write_regs) {
    const int N = in.op.n, R = N / 2;
    const size_t outputs = size_t(64) * N;
    Scratch& sc = scratch();
    const ProductPath& path = *g_path.load(std::memory_order_relaxed);
    double* __restrict__ const A = sc.A;
    double* __restrict__ const Bt = sc.Bt;
    const bool e4m3 = in.op.elem == MmaElem::e4m3;
    if (in.op.elem == MmaElem::bf16) widen_operands<MmaElem::bf16>(in, A, Bt);
    else if (in.op.elem == MmaElem::f16) widen_operands<MmaElem::f16>(in, A, Bt);

    if (!in.scale_d) {
        std::fill(acc, acc + outputs, 0.0);
    } else if (!(chain && in.inputs_poisoned)) {
        for (int p = 0; p < kWarpgroup; ++p) {
            double* __restrict__ o = acc + d_origin(p, N);
            const uint32_t* __restrict__ bits = &in.d_in[size_t(p) * R];
            float* const base = in.d_base[size_t(p)];
            if (in.d_in_poison[size_t(p)]) {
                if (!chain)
                    for (int v = 0; v < R; ++v)
                        o[size_t(8 * N * ((v >> 1) & 1) + 8 * (v >> 2) + (v & 1))] =
                            double(base ? base[v] : *in.d_ptr[size_t(p) * R + v]);
                continue;
            }
            if (path.inputs_row(bits, o, N, R)) continue;
            const size_t pair[4] = {0, 1, size_t(8 * N), size_t(8 * N + 1)};  // of registers 4j .. 4j + 3
            for (int j = 0; j < R / 4; ++j) {
#if defined(__x86_64__)
                // Four inputs at once when none is the poison (the common case): registers 4j, 4j + 1
                // and 4j + 2, 4j + 3 are two adjacent outputs each.
                const __m128i b4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + 4 * j));
                if (_mm_movemask_epi8(_mm_cmpeq_epi32(b4, _mm_set1_epi32(int(kWgmmaPoison)))) == 0) [[likely]] {
                    const __m128 f = _mm_castsi128_ps(b4);
                    _mm_storeu_pd(o + 8 * j, _mm_cvtps_pd(f));
                    _mm_storeu_pd(o + 8 * N + 8 * j, _mm_cvtps_pd(_mm_movehl_ps(f, f)));
                    continue;
                }
#endif
                for (int q = 0; q < 4; ++q) {
                    const int v = 4 * j + q;
                    double* const at = o + pair[q] + 8 * j;
                    // Poison at issue: the input is the result of an earlier instruction of this
                    // wait, in `acc` (chained) or already written into the register.
                    if (bits[v] != kWgmmaPoison) [[likely]] *at = double(float_of(bits[v]));
                    else if (!chain) *at = double(base ? base[v] : *in.d_ptr[size_t(p) * R + v]);
                }
            }
        }
    }
    if (e4m3) {
        // No row is skipped: even a zero row of A truncates its accumulators to 14 bits.
        uint8_t* const a8 = sc.A8;
        const uint8_t* b8 = nullptr;
        e4m3_operands(in, a8, &b8);
        e4m3_product(a8, b8, acc, N, in.op.neg_a != in.op.neg_b);
    } else {
        const uint64_t rows = path.rows(A, in.b.elems.data(), size_t(kK) * size_t(N),
                                        in.op.elem == MmaElem::bf16 ? 0x7f80 : 0x7c00, acc, N, in.scale_d != 0);
        const uint64_t repeats = repeated_rows(A, acc, N, rows);
        path.product(A, Bt, acc, N, rows & ~repeats);
        for (uint64_t r = repeats; r; r &= r - 1) {  // upwards: a run of repeats copies its first row's sums
            double* const d = acc + size_t(__builtin_ctzll(r)) * size_t(N);
            std::memcpy(d, d - N, size_t(N) * 8);
        }
    }
    if (write_regs)
        for (int p = 0; p < kWarpgroup; ++p) {
            const double* __restrict__ o = acc + d_origin(p, N);
            float* const base = in.d_base[size_t(p)];
            if (base) {
                path.outputs_row(o, base, N, R);
            } else {
                for (int v = 0; v < R; ++v)
                    *in.d_ptr[size_t(p) * R + v] = float(o[size_t(8 * N * ((v >> 1) & 1) + 8 * (v >> 2) + (v & 1))]);
            }
        }
}

struct WaitArrival {
    int tid;
    ThreadState* ts;
};

void retire(BlockState& bs, Warpgroup& wg, WaitArrival* const* all, int count, int n, const char* name) {
    const ThreadState& t0 = *all[0]->ts;
    for (int i = 1; i < count; ++i) {
        const ThreadState& t = *all[i]->ts;
        if (t.issued != t0.issued || t.committed != t0.committed)
            fault(name, strprintf("the warpgroup's threads disagree at this wait: thread %d issued %llu MMAs in %llu "
                             "committed batches, thread %d issued %llu in %llu",
                             all[0]->tid, (unsigned long long)t0.issued, (unsigned long long)t0.committed, all[i]->tid,
                             (unsigned long long)t.issued, (unsigned long long)t.committed));
    }
    const uint64_t limit = t0.committed > uint64_t(n) ? t0.committed - uint64_t(n) : 0;  // batches < limit complete
    size_t k = 0;
    while (k < wg.pending.size() && wg.pending[k]->batch < limit) ++k;

    const ProductPath& path = *g_path.load(std::memory_order_relaxed);
    for (size_t s = 0; s < k; ++s) {
        const Instr& in = *wg.pending[s];
        const int R = in.op.n / 2;
        const int g0 = all[0]->tid / kWarpgroup * kWarpgroup;
        const bool same_regs_checked = s > 0 && in.chained;  // the previous instruction's registers
        for (int p = 0; p < kWarpgroup; ++p) {
            if (!same_regs_checked) {
                // An OR over the registers (a loop that vectorises); the first live one is named.
                bool live = false;
                if (const uint32_t* const base = reinterpret_cast<const uint32_t*>(in.d_base[size_t(p)])) {
                    live = path.live(base, R);
                } else {
                    uint32_t bits = 0;
                    for (int v = 0; v < R; ++v) bits |= bits_of(*in.d_ptr[size_t(p) * R + v]) ^ kWgmmaPoison;
                    live = bits != 0;
                }
                if (live) [[unlikely]]
                    for (int v = 0; v < R; ++v)
                        if (bits_of(*dreg(in, p, v, R)) != kWgmmaPoison)
                            fault(name, strprintf("thread %d wrote accumulator register %d of a pending warpgroup MMA "
                                                  "(%s) before the wait that completes it",
                                                  g0 + p, v, wgmma_name(in.op).c_str()));
            }
            if (in.op.a_from_regs)
                for (int j = 0; j < 4; ++j)
                    if (*in.a_ptr[size_t(p) * 4 + j] != in.a_val[size_t(p) * 4 + j])
                        fault(name, strprintf("thread %d changed A register %d of a pending warpgroup MMA (%s) before the "
                                         "wait that completes it",
                                         g0 + p, j, wgmma_name(in.op).c_str()));
        }
        if (!in.op.a_from_regs) verify_operand(in.a, "A", in, name);
        verify_operand(in.b, "B", in, name);
    }
    double* const acc = scratch().acc;
    for (size_t s = 0; s < k; ++s)
        execute(*wg.pending[s], acc, s > 0 && wg.pending[s]->chained, s + 1 == k || !wg.pending[s + 1]->chained);
    // An MMA still pending that accumulates into registers just written takes those results as
    // its input; the registers stay poisoned until it completes.
    for (size_t s = k; s < wg.pending.size(); ++s) {
        Instr& in = *wg.pending[s];
        const int R = in.op.n / 2;
        for (int p = 0; p < kWarpgroup; ++p)
            if (in.d_in_poison[size_t(p)]) {
                std::fill_n(&in.d_in[size_t(p) * R], R, kWgmmaPoison);
                in.d_in_poison[size_t(p)] = 0;
            }
        for (size_t i = 0; i < size_t(kWarpgroup) * R; ++i) {
            if (in.d_in[i] != kWgmmaPoison) continue;
            float* r = dreg(in, int(i / size_t(R)), int(i % size_t(R)), R);
            const uint32_t bits = bits_of(*r);
            if (bits == kWgmmaPoison) continue;
            in.d_in[i] = bits;
            *r = float_of(kWgmmaPoison);
        }
    }
    std::vector<std::unique_ptr<Instr>>& spare = spare_instrs();
    for (size_t s = 0; s < k; ++s)
        if (spare.size() < kMaxSpareInstrs) spare.push_back(std::move(wg.pending[s]));
    wg.pending.erase(wg.pending.begin(), wg.pending.begin() + ptrdiff_t(k));
    wg.base += k;
    for (int i = 0; i < count; ++i) all[i]->ts->retired = wg.base;
    (void)bs;
}

void on_thread_exit() {
    const ThreadState* found = sim::find_thread_ext<ThreadState>();
    if (!found) return;  // issued no MMA
    const ThreadState& ts = *found;
    if (ts.issued != ts.retired) {
        BlockState& bs = sim::block_ext<BlockState>();
        Warpgroup& wg = bs.warpgroup(thread_id() / kWarpgroup);
        uint64_t uncommitted = 0;
        for (const auto& in : wg.pending) uncommitted += in->batch >= ts.committed;
        fault("exit", strprintf("%llu warpgroup MMAs issued by this thread were never completed by a warpgroup_wait (%llu "
                           "of them not committed)",
                           (unsigned long long)(ts.issued - ts.retired), (unsigned long long)uncommitted));
    }
}
const bool registered = (add_thread_record_exit_hook(&on_thread_exit), true);

}  // namespace

std::string detail::select_wgmma_product(const std::string& name) {
    std::string why;
    const ProductPath* p = find_path(name, why);
    if (p) g_path.store(p, std::memory_order_relaxed);
    return why;
}

std::vector<std::string> detail::wgmma_products() {
    std::vector<std::string> names;
    for (const ProductPath& p : kPaths)
        if (p.supported()) names.push_back(p.name);
    return names;
}

const char* detail::wgmma_product() { return g_path.load(std::memory_order_relaxed)->name; }

void detail::wgmma_product_step(const double* A, const double* Bt, double* acc, int N) {
    g_path.load(std::memory_order_relaxed)->product(A, Bt, acc, N, ~uint64_t(0));
}

void detail::wgmma_e4m3_step(const uint8_t* A, const uint8_t* Bn, double* acc, int N) { e4m3_product(A, Bn, acc, N, false); }

// ---------------------------------------------------------------------------------------------
// Issue, fence, commit, wait.

void detail::wgmma_issue(const WgmmaOp& op, uint64_t desc_a, const uint32_t* a_base, const uint32_t* const* a_regs,
                         uint64_t desc_b, float* d_base, float* const* d, int scale_d) {
    (void)registered;
    // The fiber's record once for the thread, the block and both extension records.
    const detail::FiberSelf* const f = detail::fiber_self();
    const ThreadInfo& me = f ? *f->thread : this_thread();
    const BlockInfo& blk = f ? *f->block : this_block();
    const int tid = me.tid;
    const int g = tid / kWarpgroup;
    if ((g + 1) * kWarpgroup > blk.num_threads) warpgroup_of_caller(nullptr, &op);  // reports the fault
    const int p = tid % kWarpgroup;
    void* const ts_rec = f ? f->thread_ext[detail::ext_slot<ThreadState>] : nullptr;
    ThreadState& ts = ts_rec ? *static_cast<ThreadState*>(ts_rec) : sim::thread_ext<ThreadState>();
    if (!ts.fenced)
        op_fault(op, "no warpgroup_arrive (wgmma.fence) before this MMA since the thread's last warpgroup_wait");
    // The 8-bit forms have no imm-trans operands: the hardware reads both operands K-major, so a
    // tile laid out MN-major would be read as garbage.
    if (op.elem == MmaElem::e4m3 && ((op.a_mn_major && !op.a_from_regs) || op.b_mn_major))
        op_fault(op, strprintf("operand %s is MN-major, but 8-bit operands are read K-major only (imm-trans exists for "
                               "16-bit types alone; a transposed copy of the tile is needed)",
                               op.b_mn_major ? "B" : "A"));
    void* const bs_rec = f ? f->block_ext[detail::ext_slot<BlockState>].p : nullptr;
    BlockState& bs = bs_rec ? *static_cast<BlockState*>(bs_rec) : sim::block_ext<BlockState>();
    Warpgroup& wg = bs.warpgroup(g);
    const int R = op.n / 2;

    const uint64_t seq = ts.issued++;
    const size_t idx = size_t(seq - wg.base);
    Instr* in;
    if (idx == wg.pending.size()) {
        std::unique_ptr<Instr> fresh;
        std::vector<std::unique_ptr<Instr>>& spare = spare_instrs();
        if (!spare.empty()) {
            fresh = std::move(spare.back());
            spare.pop_back();
        } else {
            fresh = std::make_unique<Instr>();
        }
        in = fresh.get();
        in->op = op;
        in->desc_a = op.a_from_regs ? 0 : desc_a;
        in->desc_b = desc_b;
        in->scale_d = scale_d;
        in->batch = ts.committed;
        in->issuer = tid;
        in->contributors = 0;
        in->chained = idx > 0 && wg.pending[idx - 1]->op.n == op.n;
        in->inputs_poisoned = true;
        // Every thread of the warpgroup fills its own rows (a thread that does not issue this
        // instruction fails the wait's agreement check before any row is read).
        in->d_base.resize(size_t(kWarpgroup));
        grow_to(in->d_in, size_t(kWarpgroup) * R);
        in->d_in_poison.resize(size_t(kWarpgroup));
        if (op.a_from_regs) {
            grow_to(in->a_ptr, size_t(kWarpgroup) * 4);
            grow_to(in->a_val, size_t(kWarpgroup) * 4);
            in->a.chunks.clear();
            in->a.elems.clear();
        } else {
            capture_operand(bs, in->a, "A", desc_a, op.a_mn_major, 64, op);
        }
        capture_operand(bs, in->b, "B", desc_b, op.b_mn_major, op.n, op);
        count_instruction(op);
        wg.pending.push_back(std::move(fresh));
    } else {
        in = wg.pending[idx].get();
        if (!(in->op == op))
            op_fault(op, strprintf("thread %d issued %s as the same warpgroup instruction", in->issuer,
                                     wgmma_name(in->op).c_str()));
        if ((!op.a_from_regs && in->desc_a != desc_a) || in->desc_b != desc_b)
            op_fault(op, strprintf("descriptors differ across the warpgroup: this thread passes A 0x%016llx B "
                                     "0x%016llx, thread %d passed A 0x%016llx B 0x%016llx",
                                     (unsigned long long)(op.a_from_regs ? 0 : desc_a), (unsigned long long)desc_b,
                                     in->issuer, (unsigned long long)in->desc_a, (unsigned long long)in->desc_b));
        if (in->scale_d != scale_d)
            op_fault(op, strprintf("scale-d differs across the warpgroup (%d here, %d in thread %d)", scale_d,
                                     in->scale_d, in->issuer));
        if (in->batch != ts.committed)
            op_fault(op, strprintf("commit groups differ across the warpgroup: this MMA follows %llu commits here, "
                                     "%llu in thread %d",
                                     (unsigned long long)ts.committed, (unsigned long long)in->batch, in->issuer));
    }

    // A pending MMA of this thread that writes the same registers must still see its poison:
    // otherwise they were written in between.
    const Instr* prev = idx > 0 ? wg.pending[idx - 1].get() : nullptr;
    const bool chained = prev && prev->op.n == op.n;
    bool contiguous = d == nullptr;
    if (!contiguous) {
        d_base = d[0];
        uintptr_t gaps = 0;  // zero iff d[v] == d_base + v for every v (no early exit: the scan vectorises)
        for (int v = 1; v < R; ++v) gaps |= reinterpret_cast<uintptr_t>(d[v]) ^ reinterpret_cast<uintptr_t>(d_base + v);
        contiguous = gaps == 0;
    }
    uint32_t* const in_bits = &in->d_in[size_t(p) * R];
    bool live = false;  // some register does not hold the poison
    if (contiguous) {
        in->d_base[size_t(p)] = d_base;
        // Registers that all hold the poison already are their own capture.
        live = g_path.load(std::memory_order_relaxed)->capture(reinterpret_cast<uint32_t*>(d_base), in_bits, R);
        in->d_in_poison[size_t(p)] = !live;
    } else {
        in->d_base[size_t(p)] = nullptr;
        in->d_in_poison[size_t(p)] = 0;
        grow_to(in->d_ptr, size_t(kWarpgroup) * R);
        uint32_t bits = 0;
        for (int v = 0; v < R; ++v) {
            in->d_ptr[size_t(p) * R + v] = d[v];
            in_bits[v] = bits_of(*d[v]);
            bits |= in_bits[v] ^ kWgmmaPoison;
        }
        live = bits != 0;
    }
    const bool same_regs = chained && contiguous && prev->d_base[size_t(p)] == d_base;
    if (live) {
        in->inputs_poisoned = false;
        if (same_regs) {
            int first_live = 0;  // the first register that does not hold the poison
            while (in_bits[first_live] == kWgmmaPoison) ++first_live;
            op_fault(op, strprintf("accumulator register %d of a pending warpgroup MMA was written before the wait "
                                   "that completes it",
                                   first_live));
        }
    }
    if (!chained) {
        in->chained = false;  // no register of a different-shaped (or no) previous MMA to compare
    } else if (!same_regs) {
        for (int v = 0; v < R; ++v) {
            const bool same = dreg(*prev, p, v, R) == (contiguous ? d_base + v : d[v]);
            if (same && live && in_bits[v] != kWgmmaPoison)
                op_fault(op, strprintf("accumulator register %d of a pending warpgroup MMA was written before the "
                                       "wait that completes it",
                                       v));
            if (!same) in->chained = false;
        }
    }
    if (!contiguous)
        for (int v = 0; v < R; ++v) *d[v] = float_of(kWgmmaPoison);
    if (op.a_from_regs)
        for (int j = 0; j < 4; ++j) {
            const uint32_t* const r = a_regs ? a_regs[j] : a_base + j;
            in->a_ptr[size_t(p) * 4 + j] = r;
            in->a_val[size_t(p) * 4 + j] = *r;
        }
    ++in->contributors;
}

void warpgroup_arrive() {
    warpgroup_of_caller("wgmma.fence.sync.aligned");
    sim::thread_ext<ThreadState>().fenced = true;
}

void warpgroup_commit_batch() {
    warpgroup_of_caller("wgmma.commit_group.sync.aligned");
    ++sim::thread_ext<ThreadState>().committed;
}

void detail::wgmma_wait(int n) {
    const char* name = kWaitNames[n];
    const int g = warpgroup_of_caller(name);
    ThreadState& ts = sim::thread_ext<ThreadState>();
    BlockState& bs = sim::block_ext<BlockState>();
    Warpgroup& wg = bs.warpgroup(g);
    WaitArrival me{thread_id(), &ts};
    rendezvous(name, g * kWarpgroup, kWarpgroup, me,
               [&](WaitArrival* const* all, int count) { retire(bs, wg, all, count, n, name); });
    ts.fenced = false;
}

}  // namespace sim
