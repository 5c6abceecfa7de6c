// The simulated SM90 instructions, through test kernels written with the CuTe idioms of the
// attention kernel (tests/kernels/sm90_test_kernels.cu): warpgroup MMA (SS and RS, bf16 and
// f16) against a float64 reference, the descriptor decoder against CuTe's own element
// addresses, cp.async and stmatrix against the swizzled panel layout written out by hand, named
// barriers, counters, and a table of injected faults the simulator must report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sim/core.h"
#include "tests/cpp/seeded.h"
#include "sim/sm90_model.h"
#include "tests/kernels/sm90_test_kernels.h"

namespace {

using namespace velko_test;

// ---- 16-bit floats, independent of CUTLASS --------------------------------------------------------

double decode(Elem e, uint16_t h) {
    if (e == Elem::bf16) {
        const uint32_t u = uint32_t(h) << 16;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    const int exp = (h >> 10) & 0x1f, man = h & 0x3ff;
    const double mag = exp == 0 ? std::ldexp(man, -24) : std::ldexp(1024 + man, exp - 25);
    return (h & 0x8000) ? -mag : mag;
}

// Exact encoding of a value representable in the format (the tests only use such values).
uint16_t encode(Elem e, double v) {
    if (v == 0) return 0;
    const uint16_t sign = v < 0 ? 0x8000 : 0;
    int exp;
    const double frac = std::frexp(std::fabs(v), &exp);  // |v| = frac * 2^exp, frac in [0.5, 1)
    if (e == Elem::bf16) {
        const uint32_t man = uint32_t(std::ldexp(frac, 8)) & 0x7f;
        return uint16_t(sign | uint32_t(exp - 1 + 127) << 7 | man);
    }
    const uint32_t man = uint32_t(std::ldexp(frac, 11)) & 0x3ff;
    return uint16_t(sign | uint32_t(exp - 1 + 15) << 10 | man);
}

// Random normal values with a full mantissa, magnitudes in [2^-4, 4).
std::vector<uint16_t> random_elems(Elem e, size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint16_t> v(n);
    for (auto& x : v) {
        const uint32_t r = gen();
        x = e == Elem::bf16 ? uint16_t((r & 0x807f) | ((123 + (r >> 8) % 6) << 7))
                            : uint16_t((r & 0x83ff) | ((11 + (r >> 16) % 6) << 10));
    }
    return v;
}

// Multiples of 1/64 in [-1, 1]: products and every partial sum of up to 576 of them are exact in
// float, so the result must equal the reference bit for bit.
std::vector<uint16_t> exact_elems(Elem e, size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint16_t> v(n);
    for (auto& x : v) x = encode(e, (int(gen() % 129) - 64) / 64.0);
    return v;
}

// f16 subnormals and signed zeros (every significand), and integers in [-64, 64]: their products are
// multiples of 2^-24 and the sums of up to 128 of them stay below 2^23 such units, so every sum is
// exact in float and the result must equal the reference bit for bit, while A has no normal value.
std::vector<uint16_t> f16_subnormal_elems(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint16_t> v(n);
    for (auto& x : v) x = uint16_t((gen() & 0x8000) | gen() % 1024);
    return v;
}
std::vector<uint16_t> small_int_elems(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint16_t> v(n);
    for (auto& x : v) x = encode(Elem::f16, int(gen() % 129) - 64);
    return v;
}

// One run's expectations: value by value within tol (NaN never passes).
struct Compare {
    int bad = 0;
    std::string first;
    void check(double got, double want, double tol, int r, int c) {
        if (std::fabs(got - want) <= tol) return;
        if (bad++ == 0) first = "(" + std::to_string(r) + ", " + std::to_string(c) + "): " + std::to_string(got) +
                                " vs " + std::to_string(want) + " (tol " + std::to_string(tol) + ")";
    }
};

// ---- SS: D = A B^T ----------------------------------------------------------------------------------

struct SsCase {
    const char* name;
    Elem e;
    int k;
    Major a, b;
    int batches;
    bool exact;
    int blocks = 1;
    bool spread_acc = false;  // accumulator registers that are not one array
    bool subnormal_a = false;  // f16 only: A all subnormal, B small integers (exact)
};
const SsCase kSsCases[] = {
    {"bf16_k64_KK", Elem::bf16, 64, Major::K, Major::K, 1, false},
    {"bf16_k576_KK", Elem::bf16, 576, Major::K, Major::K, 1, false},
    {"bf16_k576_KK_exact", Elem::bf16, 576, Major::K, Major::K, 1, true},
    {"bf16_k576_KK_two_batches", Elem::bf16, 576, Major::K, Major::K, 2, false},
    {"f16_k576_KK", Elem::f16, 576, Major::K, Major::K, 1, false},
    {"bf16_k64_MNMN", Elem::bf16, 64, Major::MN, Major::MN, 1, false},
    {"f16_k128_MNK_exact", Elem::f16, 128, Major::MN, Major::K, 1, true},
    {"bf16_k192_KMN", Elem::bf16, 192, Major::K, Major::MN, 2, false},
    {"bf16_k64_KK_12_blocks", Elem::bf16, 64, Major::K, Major::K, 1, false, 12},  // blocks on several host threads
    {"bf16_k576_KK_two_batches_spread_acc", Elem::bf16, 576, Major::K, Major::K, 2, false, 1, true},
    {"f16_k128_MNK_subnormal_exact", Elem::f16, 128, Major::MN, Major::K, 1, true, 1, false, true},
};

// Element (r, k) of a (rows, K) operand held K-major (row-major) or MN-major (rows contiguous).
size_t at(Major m, int rows, int K, int r, int k) { return m == Major::K ? size_t(r) * K + k : size_t(k) * rows + r; }

struct SsRun {
    std::vector<uint16_t> a, b;
    std::vector<float> d;
    cudaError_t err;
};
SsRun run_ss(const SsCase& c, Sm90Fault fault = Sm90Fault::none) {
    SsRun run;
    run.a = c.exact ? exact_elems(c.e, 64 * size_t(c.k), 1) : random_elems(c.e, 64 * size_t(c.k), 1);
    run.b = c.exact ? exact_elems(c.e, 64 * size_t(c.k), 2) : random_elems(c.e, 64 * size_t(c.k), 2);
    if (c.subnormal_a) {
        run.a = f16_subnormal_elems(64 * size_t(c.k), 5);
        run.b = small_int_elems(64 * size_t(c.k), 6);
    }
    run.d.assign(size_t(c.blocks) * 64 * 64, -12345.0f);  // sentinel
    const MmaSsParams p{run.a.data(), run.b.data(), run.d.data(), c.batches, c.blocks, fault, c.spread_acc};
    EXPECT_TRUE(run_mma_ss(c.e, c.k, c.a, c.b, p)) << "case not compiled in";
    run.err = cudaGetLastError();
    return run;
}

class MmaSs : public Seeded {};

// Every output against the float64 sum of its products.
void expect_ss_matches_reference(const SsCase& c, const SsRun& run) {
    Compare cmp;
    for (int m = 0; m < 64; ++m)
        for (int n = 0; n < 64; ++n) {
            double want = 0, mag = 0;
            for (int k = 0; k < c.k; ++k) {
                const double x = decode(c.e, run.a[at(c.a, 64, c.k, m, k)]) * decode(c.e, run.b[at(c.b, 64, c.k, n, k)]);
                want += x;
                mag += std::fabs(x);
            }
            // One rounding to float per 16-deep MMA instruction on the running sum.
            const double tol = c.exact ? 0.0 : (c.k / 16 + 1) * std::ldexp(mag, -24);
            for (int blk = 0; blk < c.blocks; ++blk) cmp.check(run.d[(size_t(blk) * 64 + m) * 64 + n], want, tol, m, n);
        }
    EXPECT_EQ(cmp.bad, 0) << cmp.first;
}

TEST_P(MmaSs, MatchesFloat64Reference) {
    for (const SsCase& c : kSsCases) {
        SCOPED_TRACE(c.name);
        const SsRun run = run_ss(c);
        ASSERT_EQ(run.err, cudaSuccess) << sim::last_fault();
        expect_ss_matches_reference(c, run);
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, MmaSs, ::testing::Values(-1, 1, 2, 3), seed_name);

TEST(MmaCounters, CountInstructionsAndTraffic) {
    sim::clear_seed();
    const SsRun ss = run_ss(kSsCases[1]);  // bf16 K = 576
    ASSERT_EQ(ss.err, cudaSuccess) << sim::last_fault();
    const sim::LaunchCounters c = sim::last_launch_counters();
    EXPECT_EQ(c.mma_m64n64k16, 36u);
    EXPECT_EQ(c.mma_m64n256k16, 0u);
    EXPECT_EQ(c.global_read_bytes, 2u * 64 * 576 * 2);     // both operands, once, by cp.async
    EXPECT_EQ(c.shared_read_bytes, 36u * 2 * 64 * 16 * 2);  // A and B of every instruction
    EXPECT_EQ(c.shared_write_bytes, 2u * 64 * 576 * 2);
}

// ---- RS: O = P V ------------------------------------------------------------------------------------

struct RsCase {
    const char* name;
    Elem e;
    VTile v;
};
const RsCase kRsCases[] = {
    {"bf16_transposed_k_major", Elem::bf16, VTile::transposed_k_major},
    {"f16_transposed_k_major", Elem::f16, VTile::transposed_k_major},
    {"bf16_n_major", Elem::bf16, VTile::n_major},
    {"f16_n_major", Elem::f16, VTile::n_major},
};

struct RsRun {
    std::vector<uint16_t> p, v;
    std::vector<float> o;
    cudaError_t err;
};
RsRun run_rs(const RsCase& c, Sm90Fault fault = Sm90Fault::none) {
    RsRun run;
    run.p = random_elems(c.e, 64 * 64, 3);
    run.v = random_elems(c.e, 64 * 576, 4);
    run.o.assign(64 * 512, -12345.0f);
    const MmaRsParams p{run.p.data(), run.v.data(), run.o.data(), fault};
    EXPECT_TRUE(run_mma_rs(c.e, c.v, p)) << "case not compiled in";
    run.err = cudaGetLastError();
    return run;
}

class MmaRs : public Seeded {};

void expect_rs_matches_reference(const RsCase& c, const RsRun& run) {
    Compare cmp;
    for (int m = 0; m < 64; ++m)
        for (int n = 0; n < 512; ++n) {
            double want = 0, mag = 0;
            for (int k = 0; k < 64; ++k) {
                const double x = decode(c.e, run.p[size_t(m) * 64 + k]) * decode(c.e, run.v[size_t(k) * 576 + n]);
                want += x;
                mag += std::fabs(x);
            }
            cmp.check(run.o[size_t(m) * 512 + n], want, 5 * std::ldexp(mag, -24), m, n);  // 4 instructions
        }
    EXPECT_EQ(cmp.bad, 0) << cmp.first;
}

TEST_P(MmaRs, MatchesFloat64Reference) {
    for (const RsCase& c : kRsCases) {
        SCOPED_TRACE(c.name);
        const RsRun run = run_rs(c);
        ASSERT_EQ(run.err, cudaSuccess) << sim::last_fault();
        expect_rs_matches_reference(c, run);
        if (GetParam() < 0) {
            const sim::LaunchCounters k = sim::last_launch_counters();
            EXPECT_EQ(k.mma_m64n256k16, 8u);  // 4 per warpgroup
            EXPECT_EQ(k.global_read_bytes, uint64_t(c.v == VTile::n_major ? 512 : 576) * 64 * 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, MmaRs, ::testing::Values(-1, 1, 2, 3), seed_name);

// ---- the host paths of the MMA arithmetic --------------------------------------------------------

// The same MMA kernels on every path this host runs: each against the float64 reference, and bit for
// bit what the widest path computes (the paths claim the very same sums).
class MmaProducts : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        sim::clear_seed();
        (void)cudaGetLastError();
        sim::clear_last_fault();
        before_ = sim::detail::wgmma_product();
    }
    void TearDown() override { sim::detail::select_wgmma_product(before_); }
    std::string before_;
};

TEST_P(MmaProducts, KernelsMatchFloat64ReferenceAndTheWidestPath) {
    for (const SsCase& c : kSsCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sim::detail::select_wgmma_product(sim::detail::wgmma_products().front()), "");
        const SsRun widest = run_ss(c);
        ASSERT_EQ(sim::detail::select_wgmma_product(GetParam()), "");
        const SsRun run = run_ss(c);
        ASSERT_EQ(run.err, cudaSuccess) << sim::last_fault();
        expect_ss_matches_reference(c, run);
        EXPECT_EQ(std::memcmp(run.d.data(), widest.d.data(), run.d.size() * 4), 0);
    }
    for (const RsCase& c : kRsCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sim::detail::select_wgmma_product(sim::detail::wgmma_products().front()), "");
        const RsRun widest = run_rs(c);
        ASSERT_EQ(sim::detail::select_wgmma_product(GetParam()), "");
        const RsRun run = run_rs(c);
        ASSERT_EQ(run.err, cudaSuccess) << sim::last_fault();
        expect_rs_matches_reference(c, run);
        EXPECT_EQ(std::memcmp(run.o.data(), widest.o.data(), run.o.size() * 4), 0);
    }
}

// One instruction's arithmetic for every N shape, so the 8-column tails of the vector paths run
// too: bf16 values over 2^-60 .. 2^60 of both signs (and signed zeros), accumulators with sums
// that cancel, round, or overflow float. Each output must be the float64 sum in k order, rounded
// to float once.
TEST_P(MmaProducts, OneInstructionIsTheFloat64SumRoundedOnce) {
    ASSERT_EQ(sim::detail::select_wgmma_product(GetParam()), "");
    std::mt19937 gen(11);
    const auto wide_value = [&](int spread) {
        const uint32_t r = gen();
        if (r % 23 == 0) return (r & 64) ? -0.0 : 0.0;
        const double mant = 1.0 + double((r >> 8) & 0x7f) / 128.0;  // bf16-exact
        return ((r & 1) ? -1.0 : 1.0) * std::ldexp(mant, int((r >> 16) % uint32_t(2 * spread + 1)) - spread);
    };
    for (int N : {8, 16, 24, 40, 64, 136, 256}) {
        SCOPED_TRACE("N = " + std::to_string(N));
        std::vector<double> A(64 * 16), Bt(16 * size_t(N)), acc(64 * size_t(N));
        for (double& x : A) x = wide_value(30);
        for (double& x : Bt) x = wide_value(30);
        for (size_t i = 0; i < acc.size(); ++i)
            acc[i] = i % 7 == 0 ? (i % 2 ? -0.0 : 0.0) : i % 5 == 0 ? double(-FLT_MAX) : double(float(wide_value(60)));
        std::vector<double> want(acc.size());
        for (int m = 0; m < 64; ++m)
            for (int n = 0; n < N; ++n) {
                double s = acc[size_t(m) * N + n];
                for (int k = 0; k < 16; ++k) s += A[size_t(m) * 16 + k] * Bt[size_t(k) * N + n];
                want[size_t(m) * N + n] = double(float(s));
            }
        sim::detail::wgmma_product_step(A.data(), Bt.data(), acc.data(), N);
        int bad = 0;
        for (size_t i = 0; i < acc.size(); ++i)
            if (std::memcmp(&acc[i], &want[i], 8) != 0 && bad++ == 0)
                ADD_FAILURE() << "output (" << i / N << ", " << i % N << "): " << acc[i] << " vs " << want[i];
        EXPECT_EQ(bad, 0);
    }
}

// Output (m, n) of `instructions` chained SS bf16 MMAs over K-major (64, K) operands a and b: the
// float64 sum of each instruction's 16 products onto the previous result, rounded to float.
float chained_sum(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int K, int m, int n, int instructions) {
    float want = 0.0f;
    for (int i = 0; i < instructions; ++i) {
        double s = want;
        for (int k = 16 * i; k < 16 * i + 16; ++k)
            s += decode(Elem::bf16, a[size_t(m) * K + k]) * decode(Elem::bf16, b[size_t(n) * K + k]);
        want = float(s);
    }
    return want;
}

// Rows of A that are all zeros (a query tile's padding) change no sum unless B holds an infinity or
// NaN, or an input is -0 (then a +0 product makes it +0). SS bf16, K = 64 (four chained
// instructions, in one batch or two): row 8 underflows to signed zeros in the first instruction
// and is zero after it; row 9 is all -0, row 10 zero after the first instruction, rows 11-63 +0.
// Bit for bit (signs of zeros included) against the float64 sums rounded to float per instruction.
TEST_P(MmaProducts, ZeroRowsOfAKeepEverySumBitForBit) {
    ASSERT_EQ(sim::detail::select_wgmma_product(GetParam()), "");
    constexpr int K = 64;
    const double tiny = std::ldexp(1.0, -80);
    std::vector<uint16_t> a = random_elems(Elem::bf16, 64 * K, 21), b0 = random_elems(Elem::bf16, 64 * K, 22);
    for (int m = 8; m < 64; ++m)
        for (int k = 0; k < K; ++k) {
            uint16_t& x = a[size_t(m) * K + k];
            x = m == 8 && k < 16 ? encode(Elem::bf16, tiny) : m == 9 ? uint16_t(0x8000) : m == 10 && k < 16 ? x : 0;
        }
    for (int n = 0; n < 32; ++n)
        for (int k = 0; k < 16; ++k) b0[size_t(n) * K + k] = encode(Elem::bf16, -tiny);  // row 8: -0 after k 16
    std::vector<uint16_t> b_inf = b0;
    b_inf[size_t(3) * K + 40] = 0x7f80;  // +infinity: column 3 of a zero row is NaN
    for (const auto& [name, b] : {std::pair{"finite B", b0}, std::pair{"B with an infinity", b_inf}})
        for (int batches : {1, 2}) {
            SCOPED_TRACE(std::string(name) + ", batches " + std::to_string(batches));
            std::vector<float> d(64 * 64, -12345.0f);
            const MmaSsParams p{a.data(), b.data(), d.data(), batches, 1, Sm90Fault::none};
            ASSERT_TRUE(run_mma_ss(Elem::bf16, K, Major::K, Major::K, p));
            ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
            int bad = 0, neg_zeros_seen = 0;
            for (int m = 0; m < 64; ++m)
                for (int n = 0; n < 64; ++n) {
                    const float want = chained_sum(a, b, K, m, n, K / 16);
                    const float first = chained_sum(a, b, K, m, n, 1);
                    if (m == 8 && std::signbit(first) && first == 0) ++neg_zeros_seen;
                    const float got = d[size_t(m) * 64 + n];
                    const bool same = std::isnan(want) ? std::isnan(got) : std::memcmp(&got, &want, 4) == 0;
                    if (!same && bad++ == 0)
                        ADD_FAILURE() << "output (" << m << ", " << n << "): " << got << " vs " << want
                                      << (std::signbit(want) ? " (negative)" : "");
                }
            EXPECT_EQ(bad, 0);
            EXPECT_GE(neg_zeros_seen, 32);  // the -0 inputs the case is about
        }
}

// Rows whose inputs repeat the row above (a query tile's padding rows after the softmax) take that
// row's sums, but only where both their A row and their accumulator row are the same bits. SS
// bf16, K = 64 (four chained instructions): rows 20-63 repeat row 19 in every instruction, except
// row 30, whose A differs from row 19 in k 0-15 only (so its accumulator differs from the second
// instruction on while its A row repeats), and row 41, which differs in one element of k 48-63
// (a run of repeats restarts below it). Bit for bit against the float64 sums rounded per instruction.
TEST_P(MmaProducts, RepeatedRowsOfAKeepEverySumBitForBit) {
    ASSERT_EQ(sim::detail::select_wgmma_product(GetParam()), "");
    constexpr int K = 64;
    std::vector<uint16_t> a = random_elems(Elem::bf16, 64 * K, 31), b = random_elems(Elem::bf16, 64 * K, 32);
    const std::vector<uint16_t> other = random_elems(Elem::bf16, 64 * K, 33);
    for (int m = 20; m < 64; ++m)
        for (int k = 0; k < K; ++k) {
            const bool differs = (m == 30 && k < 16) || (m == 41 && k == 50);
            a[size_t(m) * K + k] = differs ? other[size_t(m) * K + k] : a[size_t(19) * K + k];
        }
    for (int batches : {1, 2}) {
        SCOPED_TRACE("batches " + std::to_string(batches));
        std::vector<float> d(64 * 64, -12345.0f);
        const MmaSsParams p{a.data(), b.data(), d.data(), batches, 1, Sm90Fault::none};
        ASSERT_TRUE(run_mma_ss(Elem::bf16, K, Major::K, Major::K, p));
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        int bad = 0;
        for (int m = 0; m < 64; ++m)
            for (int n = 0; n < 64; ++n) {
                const float want = chained_sum(a, b, K, m, n, K / 16);
                const float got = d[size_t(m) * 64 + n];
                if (std::memcmp(&got, &want, 4) != 0 && bad++ == 0)
                    ADD_FAILURE() << "output (" << m << ", " << n << "): " << got << " vs " << want;
            }
        EXPECT_EQ(bad, 0);
        EXPECT_NE(std::memcmp(&d[30 * 64], &d[19 * 64], 64 * 4), 0);  // the case's rows differ where meant to
        EXPECT_NE(std::memcmp(&d[41 * 64], &d[19 * 64], 64 * 4), 0);
        EXPECT_EQ(std::memcmp(&d[63 * 64], &d[42 * 64], 64 * 4), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, MmaProducts, ::testing::ValuesIn(sim::detail::wgmma_products()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

TEST(WgmmaProduct, RefusesUnknownPathsAndNamesTheOneInUse) {
    EXPECT_NE(sim::detail::select_wgmma_product("avx9").find("expected one of"), std::string::npos);
    EXPECT_EQ(sim::detail::wgmma_products().back(), "plain");
    // Under VELKO_SIM_WGMMA_PRODUCT (tests/test_sim_cpp.py sets it) the run starts on that path.
    const char* env = std::getenv("VELKO_SIM_WGMMA_PRODUCT");
    EXPECT_EQ(sim::detail::wgmma_product(), std::string(env && *env ? env : sim::detail::wgmma_products().front()));
}

// ---- FP8: e4m3 x e4m3 -> f32 -----------------------------------------------------------------------

// An OCP E4M3 byte's value, independent of CUTLASS (NaN for S.1111.111).
double e4m3_value(uint8_t b) {
    const int e = (b >> 3) & 0xf, m = b & 7;
    if ((b & 0x7f) == 0x7f) return NAN;
    const double mag = e == 0 ? std::ldexp(m, -9) : std::ldexp(8 + m, e - 10);
    return (b & 0x80) ? -mag : mag;
}

// x as s 2^e with s in [1, 2), or s < 1 at the format's least exponent, or s = 0 and e = -126.
void split(double x, int min_exp, double& s, int& e) {
    if (x == 0) {
        s = 0;
        e = -126;
        return;
    }
    int x_exp;
    s = 2 * std::frexp(x, &x_exp);
    e = x_exp - 1;
    if (e < min_exp) {
        s = std::ldexp(s, e - min_exp);
        e = min_exp;
    }
}

// The published Hopper FP8 MMA model (MMA-Sim, arXiv:2511.10909) written out from its description in
// floating point, for one output: c plus the 32 products of rows a and b (negated if `neg`).
float e4m3_model(const uint8_t* a, const uint8_t* b, float c, bool neg) {
    double fp64 = c;
    for (int k = 0; k < 32; ++k) fp64 += (neg ? -1 : 1) * e4m3_value(a[k]) * e4m3_value(b[k]);
    if (std::isnan(fp64)) {
        const uint32_t canonical = 0x7fffffffu;
        float f;
        std::memcpy(&f, &canonical, 4);
        return f;
    }
    if (std::isinf(fp64)) return float(fp64);
    double s[33];
    int e[33];
    split(c, -126, s[0], e[0]);
    for (int k = 0; k < 32; ++k) {
        double sa, sb;
        int ea, eb;
        split(e4m3_value(a[k]), -6, sa, ea);
        split(e4m3_value(b[k]), -6, sb, eb);
        s[k + 1] = (neg ? -1 : 1) * sa * sb;
        e[k + 1] = ea + eb;
    }
    const int e_max = *std::max_element(e, e + 33);
    double sum = 0;  // multiples of 2^-13 below 2^8: exact
    for (int i = 0; i < 33; ++i) sum += std::trunc(std::ldexp(s[i], 13 + e[i] - e_max)) * 0x1p-13;
    double rs;
    int re;
    split(std::ldexp(sum, e_max), -126, rs, re);
    return float(std::ldexp(std::trunc(std::ldexp(rs, 13)) * 0x1p-13, re));
}

// Finite e4m3 bytes of every kind (zeros, subnormals, 448, both signs).
std::vector<uint8_t> random_e4m3(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& x : v) {
        do x = uint8_t(gen());
        while ((x & 0x7f) == 0x7f);
    }
    return v;
}
// The numerics' corners, mixed: magnitudes 256-448 (the largest products), subnormals, zeros,
// values near 1, both signs.
std::vector<uint8_t> adversarial_e4m3(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& x : v) {
        const uint32_t r = gen();
        const uint8_t sign = uint8_t(r & 0x80);
        switch ((r >> 8) % 4) {
            case 0: x = uint8_t(sign | (0x78 + (r >> 16) % 7)); break;  // 256 .. 448
            case 1: x = uint8_t(sign | (1 + (r >> 16) % 7)); break;     // subnormal
            case 2: x = uint8_t((r >> 16) % 3 == 0 ? sign : sign | (0x34 + (r >> 16) % 8)); break;  // zero, ~1
            default: x = uint8_t(sign | (0x30 + (r >> 16) % 24)); break;
        }
    }
    return v;
}
// 0, +-0.5, +-1, +-1.5, +-2: the products are quarters and every partial sum of up to 512 of them
// is below 2^11, so the accumulator's 14 bits hold every sum exactly: bit for bit the float64 sum.
std::vector<uint8_t> exact_e4m3(size_t n, uint32_t seed) {
    static const uint8_t kValues[] = {0x00, 0x30, 0xb0, 0x38, 0xb8, 0x3c, 0xbc, 0x40, 0xc0};
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = kValues[gen() % 9];
    return v;
}

enum class E4m3Data { random, adversarial, exact };
struct E4m3Case {
    const char* name;
    E4m3Form form;
    int n, k;
    bool negate_a;
    int batches;
    E4m3Data data;
};
const E4m3Case kE4m3Cases[] = {
    {"ss_n64_k128", E4m3Form::ss, 64, 128, false, 1, E4m3Data::random},
    {"ss_n64_k128_exact", E4m3Form::ss, 64, 128, false, 1, E4m3Data::exact},
    {"ss_n64_k128_negated_a", E4m3Form::ss, 64, 128, true, 1, E4m3Data::adversarial},
    {"ss_n128_k512_adversarial_two_batches", E4m3Form::ss, 128, 512, false, 2, E4m3Data::adversarial},
    {"ss_n128_k512_exact", E4m3Form::ss, 128, 512, false, 1, E4m3Data::exact},
    {"ss_n256_k64_sw64", E4m3Form::ss, 256, 64, false, 2, E4m3Data::random},
    {"ss_n96_k64_sw64", E4m3Form::ss, 96, 64, false, 1, E4m3Data::adversarial},
    {"ss_n128_k32_sw32", E4m3Form::ss, 128, 32, false, 1, E4m3Data::adversarial},
    {"rs_n64_k128", E4m3Form::rs, 64, 128, false, 1, E4m3Data::adversarial},
    {"rs_n64_k128_exact", E4m3Form::rs, 64, 128, false, 1, E4m3Data::exact},
    {"rs_n256_k64", E4m3Form::rs, 256, 64, false, 1, E4m3Data::random},
    {"rs_n256_k64_negated_a", E4m3Form::rs, 256, 64, true, 2, E4m3Data::adversarial},
};

struct E4m3Run {
    std::vector<uint8_t> a, b;
    std::vector<float> d;
    cudaError_t err;
};
E4m3Run run_e4m3(const E4m3Case& c, Sm90Fault fault = Sm90Fault::none) {
    E4m3Run run;
    const auto gen = [&](size_t n, uint32_t seed) {
        return c.data == E4m3Data::exact ? exact_e4m3(n, seed)
               : c.data == E4m3Data::adversarial ? adversarial_e4m3(n, seed) : random_e4m3(n, seed);
    };
    run.a = gen(64 * size_t(c.k), 41);
    run.b = gen(size_t(c.n) * c.k, 42);
    run.d.assign(64 * size_t(c.n), -12345.0f);
    const MmaE4m3Params p{run.a.data(), run.b.data(), run.d.data(), c.batches, fault};
    EXPECT_TRUE(run_mma_e4m3(c.form, c.n, c.k, c.negate_a, p)) << "case not compiled in";
    run.err = cudaGetLastError();
    return run;
}

class MmaE4m3 : public Seeded {};

// Every output: bit for bit the published model chained over the K/32 instructions, and within the
// model's own error bound of the float64 sum of the exact products. Per instruction each of the 33
// terms loses less than 2^(e_max - 13), where 2^e_max is at most the largest of |c| and 8 |product|
// (8 for a subnormal factor), and the result less than 2^-13 of itself; exact data: no error at all.
TEST_P(MmaE4m3, MatchesTheModelAndFloat64Reference) {
    for (const E4m3Case& c : kE4m3Cases) {
        SCOPED_TRACE(c.name);
        const E4m3Run run = run_e4m3(c);
        ASSERT_EQ(run.err, cudaSuccess) << sim::last_fault();
        Compare cmp;
        int model_bad = 0;
        std::string model_first;
        for (int m = 0; m < 64; ++m)
            for (int n = 0; n < c.n; ++n) {
                float model = 0.0f;
                double want = 0, tol = 0;
                for (int i = 0; i < c.k / 32; ++i) {
                    const uint8_t* a = &run.a[size_t(m) * c.k + 32 * i];
                    const uint8_t* b = &run.b[size_t(n) * c.k + 32 * i];
                    model = e4m3_model(a, b, model, c.negate_a);
                    double largest = std::fabs(want) + tol, sum_abs = 0;
                    for (int k = 0; k < 32; ++k) {
                        const double x = (c.negate_a ? -1 : 1) * e4m3_value(a[k]) * e4m3_value(b[k]);
                        want += x;
                        sum_abs += std::fabs(x);
                        largest = std::max(largest, 8 * std::fabs(x));
                    }
                    tol += 0x1p-13 * (33 * largest + std::fabs(want) + tol + sum_abs) + 0x1p-130;
                }
                const float got = run.d[size_t(m) * c.n + n];
                cmp.check(got, want, c.data == E4m3Data::exact ? 0.0 : tol, m, n);
                if (std::memcmp(&got, &model, 4) != 0 && model_bad++ == 0)
                    model_first = "(" + std::to_string(m) + ", " + std::to_string(n) + "): " + std::to_string(got) +
                                  " vs the model's " + std::to_string(model);
            }
        EXPECT_EQ(cmp.bad, 0) << cmp.first;
        EXPECT_EQ(model_bad, 0) << model_first;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, MmaE4m3, ::testing::Values(-1, 1, 2, 3), seed_name);

// One instruction on crafted rows: specials, signed zeros, subnormal and huge accumulators, and the
// truncations that make FP8 sums differ from float ones. Each output against the written-out model.
TEST(MmaE4m3Arithmetic, OneInstructionIsThePublishedModel) {
    constexpr int N = 24;
    std::vector<uint8_t> A = random_e4m3(64 * 32, 51), B = random_e4m3(size_t(N) * 32, 52);
    std::vector<double> acc(64 * size_t(N));
    std::mt19937 gen(53);
    for (size_t i = 0; i < acc.size(); ++i) {
        const float wide = std::ldexp(float(int(gen() % 2001) - 1000), int(gen() % 40) - 20);
        acc[i] = i % 9 == 0 ? 0.0 : i % 9 == 1 ? -0.0 : i % 9 == 2 ? 0x1p-140 : double(wide);
    }
    // Row 0: zero products onto accumulators whose low bits the 14-bit result drops.
    std::fill_n(&A[0], 32, uint8_t(0x80));
    acc[0] = 1.0 + 0x1p-20;
    acc[1] = -0.0;            // -0 + zeros: +0
    acc[2] = double(FLT_MAX);  // truncated to 14 bits, still finite
    acc[3] = 0x1p-130;         // subnormal, kept
    // Row 1: a NaN factor; row 2 with infinite accumulators; row 3 all at 448.
    A[1 * 32 + 7] = 0x7f;
    acc[2 * N + 0] = double(INFINITY);
    acc[2 * N + 1] = double(-INFINITY);
    std::fill_n(&A[3 * 32], 32, uint8_t(0x7e));
    std::fill_n(&B[5 * 32], 32, uint8_t(0xfe));  // column 5: -448
    acc[3 * N + 5] = 0.0;
    std::vector<double> want(acc.size());
    for (int m = 0; m < 64; ++m)
        for (int n = 0; n < N; ++n)
            want[size_t(m) * N + n] = e4m3_model(&A[m * 32], &B[size_t(n) * 32], float(acc[size_t(m) * N + n]), false);
    sim::detail::wgmma_e4m3_step(A.data(), B.data(), acc.data(), N);
    int bad = 0;
    for (size_t i = 0; i < acc.size(); ++i) {
        const float got = float(acc[i]), w = float(want[i]);
        if (std::memcmp(&got, &w, 4) != 0 && bad++ == 0)
            ADD_FAILURE() << "output (" << i / N << ", " << i % N << "): " << got << " vs " << w;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(acc[0], 1.0);  // 1 + 2^-20 keeps 14 bits
    EXPECT_FALSE(std::signbit(acc[1]));
    EXPECT_EQ(acc[3], 0x1p-130);
    EXPECT_LT(acc[2], double(FLT_MAX));
    for (int n = 0; n < N; ++n) EXPECT_TRUE(std::isnan(acc[size_t(N) + n]));
    EXPECT_EQ(acc[2 * size_t(N)], double(INFINITY));
    EXPECT_EQ(acc[2 * size_t(N) + 1], double(-INFINITY));
    EXPECT_EQ(acc[3 * size_t(N) + 5], -32.0 * 448 * 448);  // the largest products, exact
}

// The 8-bit forms have no transpose: an MN-major operand is refused at issue, in the model itself
// (CuTe's FP8 traits only build K-major descriptors, so no atom can ask for it). One warpgroup
// issues an SS e4m3 MMA whose B claims MN-major.
void mn_major_e4m3_kernel(int) {
    sim::warpgroup_arrive();
    float d[32];
    const sim::WgmmaOp op{64, sim::MmaElem::e4m3, false, false, true, false, false};
    sim::detail::wgmma_issue(op, 0, nullptr, nullptr, 0, d, nullptr, 0);
    sim::detail::wgmma_wait(0);
}

TEST(MmaE4m3Faults, MnMajorOperandIsRefused) {
    sim::clear_seed();
    sim::clear_last_fault();
    sim::launch<mn_major_e4m3_kernel>(dim3(1), dim3(128), 0, nullptr, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_NE(sim::last_fault().find("operand B is MN-major, but 8-bit operands are read K-major only"), std::string::npos)
        << sim::last_fault();
    EXPECT_NE(sim::last_fault().find("m64n64k32.f32.e4m3.e4m3"), std::string::npos) << sim::last_fault();
}

// FP8: k32 instructions of 32 bytes per operand row, counted with the other shapes (the counters
// name m64n64k16 and m64n256k16 only).
TEST(MmaCounters, CountE4m3InstructionsAndTraffic) {
    sim::clear_seed();
    const E4m3Run run = run_e4m3(kE4m3Cases[3]);  // SS, N = 128, K = 512
    ASSERT_EQ(run.err, cudaSuccess) << sim::last_fault();
    const sim::LaunchCounters c = sim::last_launch_counters();
    EXPECT_EQ(c.mma_other, 16u);
    EXPECT_EQ(c.mma_m64n64k16 + c.mma_m64n256k16, 0u);
    EXPECT_EQ(c.shared_read_bytes, 16u * (64 + 128) * 32);
    EXPECT_EQ(c.global_read_bytes, (64u + 128) * 512);
}

// ---- descriptors ------------------------------------------------------------------------------------

// Every element of every tile: the simulator's decode of CuTe's descriptor for the element's
// instruction block gives the address CuTe's own tensor computes (&s(r, c)).
TEST(GmmaDescriptor, DecodesToCuteElementAddresses) {
    sim::clear_seed();
    ASSERT_GT(desc_case_count(), 0);
    for (int i = 0; i < desc_case_count(); ++i) {
        const DescCase dc = desc_case(i);
        SCOPED_TRACE(dc.name);
        const int kblocks = dc.cols / 16;
        std::vector<uint64_t> desc(size_t(dc.rows / dc.block_rows) * kblocks, 0);
        std::vector<uint32_t> offset(size_t(dc.rows) * dc.cols, 0xffffffffu);
        run_desc_case(i, DescOut{desc.data(), offset.data()});
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        for (uint64_t d : desc) EXPECT_EQ(sim::gmma_layout_error(d, dc.mn_major, dc.block_rows), "");
        int bad = 0;
        std::string first;
        for (int r = 0; r < dc.rows; ++r)
            for (int c = 0; c < dc.cols; ++c) {
                const sim::GmmaDesc d = sim::decode_gmma_desc(desc[size_t(r / dc.block_rows) * kblocks + c / 16]);
                const uint32_t got = sim::gmma_element_offset(d, dc.mn_major, r % dc.block_rows, c % 16);
                const uint32_t want = offset[size_t(r) * dc.cols + c];
                if (got != want && bad++ == 0)
                    first = "(" + std::to_string(r) + ", " + std::to_string(c) + "): decoded " + std::to_string(got) +
                            ", CuTe " + std::to_string(want);
            }
        EXPECT_EQ(bad, 0) << first;
    }
}

// The hardware rule written out for the 128-byte K-major tile of the attention kernel: element
// (9, 70) of a 64 x 576 tile is in panel 1, row 9, piece 0 stored at position 1, byte 9372.
TEST(GmmaDescriptor, Sw128KMajorAnchor) {
    const sim::GmmaDesc d{8192 + 32 * 0, 16, 1024, 0, sim::GmmaSwizzle::B128};  // panel 1, k-block 4 = cols 64..79
    EXPECT_EQ(sim::gmma_element_offset(d, false, 9, 6), 9372u);
    const sim::GmmaDesc k1{32, 16, 1024, 0, sim::GmmaSwizzle::B128};  // the second k16 slice of panel 0
    EXPECT_EQ(sim::gmma_element_offset(k1, false, 9, 5), 1210u);      // A(9, 21)
}

uint64_t make_desc(uint32_t start, uint32_t lbo, uint32_t sbo, uint32_t base, sim::GmmaSwizzle s) {
    return uint64_t(start >> 4) | uint64_t(lbo >> 4) << 16 | uint64_t(sbo >> 4) << 32 | uint64_t(base) << 49 |
           uint64_t(s) << 62;
}

// Layouts the hardware would read wrongly (or that no writer can match) are refused.
TEST(GmmaDescriptor, RefusesInconsistentLayouts) {
    using S = sim::GmmaSwizzle;
    struct Case {
        const char* name;
        uint64_t desc;
        bool mn_major;
        int rows;
        const char* error;  // "" = valid
    };
    const Case cases[] = {
        {"K SW128 canonical", make_desc(0x12000 + 96, 16, 1024, 0, S::B128), false, 64, ""},
        {"MN SW128 canonical", make_desc(0x24000, 1024, 4096, 0, S::B128), true, 256, ""},
        {"K SW128 tile at offset 512", make_desc(512, 16, 1024, 0, S::B128), false, 64, "not aligned to the 1024-byte"},
        {"K SW64 tile at offset 256", make_desc(256 + 32, 16, 512, 0, S::B64), false, 64, "not aligned to the 512-byte"},
        {"base offset", make_desc(0, 16, 1024, 1, S::B128), false, 64, "base offset 1"},
        {"K SW128 SBO zero", make_desc(0, 16, 0, 0, S::B128), false, 64, "do not fit"},
        {"K SW128 SBO off the pattern", make_desc(0, 16, 512, 0, S::B128), false, 64, "do not fit"},
        {"MN SW128 LBO = SBO", make_desc(0, 1024, 1024, 0, S::B128), true, 256, "another element"},
        {"MN SW128 N > 64 without LBO", make_desc(0, 0, 4096, 0, S::B128), true, 256, "do not fit"},
        {"K interleave LBO zero", make_desc(0, 0, 128, 0, S::None), false, 64, "another element"},
        {"beyond 256 KiB", make_desc(0x3f000, 16, 1024, 0, S::B128), false, 64, "256 KiB"},
    };
    for (const Case& c : cases) {
        const std::string e = sim::gmma_layout_error(c.desc, c.mn_major, c.rows);
        if (*c.error == 0) EXPECT_EQ(e, "") << c.name;
        else EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
    }
}

// ---- cp.async and stmatrix: shared bytes in the panel layout ----------------------------------------

// Byte offset of element (r, c) of a 64-row tile of 16-bit elements in 64-column panels.
size_t panel_offset(int r, int c) { return size_t(8192) * (c / 64) + 128 * r + 16 * (((c % 64) / 8) ^ (r % 8)) + 2 * (c % 8); }

class CpAsync : public Seeded {};

TEST_P(CpAsync, TileLandsInSwizzledPanels) {
    struct Case {
        Elem e;
        bool zfill;
        int valid_rows;
    };
    const Case cases[] = {{Elem::bf16, false, 64}, {Elem::f16, true, 64}, {Elem::bf16, true, 37}, {Elem::f16, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.e)) + (c.zfill ? " zfill " : " plain ") + std::to_string(c.valid_rows));
        const std::vector<uint16_t> src = random_elems(c.e, 64 * 576, 5);
        std::vector<uint16_t> raw(64 * 576, 0x5555);
        ASSERT_TRUE(run_copy_tile(c.e, CopyTileParams{src.data(), raw.data(), c.valid_rows, c.zfill}));
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        int bad = 0;
        for (int r = 0; r < 64; ++r)
            for (int col = 0; col < 576; ++col) {
                const uint16_t want = r < c.valid_rows ? src[size_t(r) * 576 + col] : 0;
                bad += raw[panel_offset(r, col) / 2] != want;
            }
        EXPECT_EQ(bad, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, CpAsync, ::testing::Values(-1, 1, 2), seed_name);

TEST(Stmatrix, AccumulatorLandsInSwizzledTile) {
    sim::clear_seed();
    for (Elem e : {Elem::bf16, Elem::f16}) {
        std::vector<float> in(64 * 64);
        for (int r = 0; r < 64; ++r)
            for (int c = 0; c < 64; ++c) in[size_t(r) * 64 + c] = float((r * 67 + c * 13) % 255 - 127);  // exact in both
        std::vector<uint16_t> raw(64 * 64, 0x5555);
        ASSERT_TRUE(run_stmatrix(e, StmatrixParams{in.data(), raw.data(), Sm90Fault::none}));
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
        int bad = 0;
        for (int r = 0; r < 64; ++r)
            for (int c = 0; c < 64; ++c) bad += raw[panel_offset(r, c) / 2] != encode(e, in[size_t(r) * 64 + c]);
        EXPECT_EQ(bad, 0) << (e == Elem::bf16 ? "bf16" : "f16");
        EXPECT_EQ(sim::last_launch_counters().shared_write_bytes, 8192u);
    }
}

// ---- named barriers ---------------------------------------------------------------------------------

class NamedBarriers : public Seeded {};

TEST_P(NamedBarriers, PingPongHandsOverEveryRound) {
    constexpr int kRounds = 6;
    std::vector<int> out(kRounds * 128, -1);
    run_named_barriers(BarrierParams{out.data(), kRounds, Sm90Fault::none});
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
    for (int r = 0; r < kRounds; ++r)
        for (int t = 0; t < 128; ++t) ASSERT_EQ(out[size_t(r) * 128 + t], r * 1000 + 127 - t) << "round " << r << " thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Schedules, NamedBarriers, ::testing::Values(-1, 1, 2, 3), seed_name);

// ---- lg2.approx ---------------------------------------------------------------------------------------

TEST(Lg2Approx, SpecialValuesAndAccuracy) {
    EXPECT_EQ(sim::lg2_approx(0.0f), -INFINITY);
    EXPECT_EQ(sim::lg2_approx(-0.0f), -INFINITY);
    EXPECT_TRUE(std::isnan(sim::lg2_approx(-1.0f)));
    EXPECT_EQ(sim::lg2_approx(INFINITY), INFINITY);
    EXPECT_EQ(sim::lg2_approx(8.0f), 3.0f);
    for (float x : {1e-30f, 0.7f, 1.3f, 123.456f, 3e38f, 1e-40f})
        EXPECT_NEAR(sim::lg2_approx(x), std::log2(double(x)), std::fabs(std::log2(double(x))) * 0x1p-22 + 0x1p-22) << x;
}

// ---- ex2.approx.ftz -------------------------------------------------------------------------------------

// Against a long-double reference rounded to float; subnormals flush on both sides of the
// instruction, and 2^-inf is +0 (the softmax's masked scores), never a NaN.
TEST(Ex2ApproxFtz, SpecialValuesFlushAndAccuracy) {
    struct Case { float x, expect; };
    const Case cases[] = {
        {-INFINITY, 0.0f}, {INFINITY, INFINITY}, {0.0f, 1.0f}, {-0.0f, 1.0f},
        {1e-40f, 1.0f}, {-1e-40f, 1.0f},             // subnormal inputs read as zero
        {-126.0f, 0x1p-126f},                        // the smallest normal result stays
        {-126.5f, 0.0f}, {-149.0f, 0.0f}, {-1000.0f, 0.0f},  // subnormal and underflowing results flush
        {10.0f, 1024.0f}, {127.0f, 0x1p127f}, {128.0f, INFINITY},
    };
    std::vector<float> in, out(32, NAN);
    for (const Case& c : cases) in.push_back(c.x);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-125.0f, 127.0f);
    while (in.size() < 31) in.push_back(wide(rng));
    in.push_back(NAN);
    velko_test::run_fast_exp2({in.data(), out.data()});
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(out[i], cases[i].expect) << "2^" << in[i];
        EXPECT_FALSE(std::signbit(out[i])) << "2^" << in[i];
    }
    for (size_t i = std::size(cases); i < 31; ++i)
        EXPECT_EQ(out[i], float(std::exp2l(static_cast<long double>(in[i])))) << "2^" << in[i];
    EXPECT_TRUE(std::isnan(out[31]));
}

// ---- FP8 conversions ------------------------------------------------------------------------------------

// OCP E4M3 by its definition: bias 7, 3 mantissa bits, subnormals at exponent field 0, S.1111.111 NaN.
double e4m3_reference(uint8_t b) {
    const int e = (b >> 3) & 0xf, m = b & 7;
    const double mag = e == 0 ? m / 8.0 * 0x1p-6 : (1.0 + m / 8.0) * std::pow(2.0, e - 7);
    return (b & 0x80) ? -mag : mag;
}

// The nearest finite e4m3 code to x by search (ties to the even code, i.e. the even mantissa),
// magnitudes past 448 clamped to it, the sign kept (zeros too); 0x7f for NaN.
uint8_t e4m3_nearest(double x) {
    static const std::vector<double> values = [] {
        std::vector<double> v(0x7f);
        for (int c = 0; c < 0x7f; ++c) v[c] = e4m3_reference(uint8_t(c));
        return v;
    }();
    if (std::isnan(x)) return 0x7f;
    const double a = std::fabs(x);
    int best = 0;
    for (int c = 1; c <= 0x7e; ++c) {
        const double d = std::fabs(values[c] - a), db = std::fabs(values[best] - a);
        if (d < db || (d == db && c % 2 == 0)) best = c;
    }
    if (a >= 448.0) best = 0x7e;
    return uint8_t(best | (std::signbit(x) ? 0x80 : 0));
}

// An f16 value with its infinities and NaNs (decode() reads the finite ones).
double f16_full(uint16_t h) {
    if ((h & 0x7c00) != 0x7c00) return decode(Elem::f16, h);
    if (h & 0x3ff) return NAN;
    return (h & 0x8000) ? -INFINITY : INFINITY;
}

// Every e4m3 pair widens exactly (upper byte to the upper half); every f16 pair and a table of
// float edges narrow as the nearest-even search with .satfinite says.
TEST(Fp8Convert, WidensExactlyAndNarrowsToNearestEvenSaturated) {
    constexpr int kPairs = 65536;
    std::vector<uint16_t> pairs(kPairs), narrowed(kPairs), narrowed_f16(kPairs);
    std::vector<uint32_t> widened(kPairs), f16_pairs(kPairs);
    std::vector<float> hi(kPairs), lo(kPairs);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> exponent(-14.0f, 10.0f);
    const float edges[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 448.0f, -448.0f, 464.0f, 479.9f, 1e30f,
                           0x1p-10f,                 // half the smallest subnormal: ties to +0
                           3 * 0x1p-10f,             // between 2^-9 (odd) and 2^-8 (even): 2^-8
                           -1e-30f,                  // -0
                           0x1p-6f * (1 + 1.0f / 16),  // a tie at the smallest normal binade: to even
                           0x1p-6f * 15 / 16,        // rounds up out of the subnormals to 2^-6
                           240.0f, 232.0f, 1.0625f, 1.1875f, -3.3f};
    for (int i = 0; i < kPairs; ++i) {
        pairs[i] = uint16_t(i);
        f16_pairs[i] = uint32_t(i) << 16 | uint32_t(kPairs - 1 - i);
        const auto draw = [&] {
            const float v = std::exp2(exponent(rng));
            return (rng() & 1) ? -v : v;
        };
        hi[i] = i < int(std::size(edges)) ? edges[i] : draw();
        lo[i] = i < int(std::size(edges)) ? -edges[i] : draw();
    }
    velko_test::run_fp8_convert({pairs.data(), widened.data(), hi.data(), lo.data(), narrowed.data(),
                                 f16_pairs.data(), narrowed_f16.data(), kPairs});
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << sim::last_fault();
    for (int i = 0; i < kPairs; ++i) {
        for (int half = 0; half < 2; ++half) {
            const uint8_t b = uint8_t(i >> (8 * half));
            const uint16_t h = uint16_t(widened[i] >> (16 * half));
            const double got = f16_full(h);
            if ((b & 0x7f) == 0x7f) {
                ASSERT_TRUE(std::isnan(got)) << std::hex << i;
            } else {
                ASSERT_EQ(got, e4m3_reference(b)) << std::hex << "pair " << i << " half " << half;
                ASSERT_EQ(std::signbit(got), bool(b & 0x80)) << std::hex << i;  // -0 stays -0
            }
        }
        ASSERT_EQ(narrowed[i] >> 8, e4m3_nearest(hi[i])) << "hi " << hi[i];
        ASSERT_EQ(narrowed[i] & 0xff, e4m3_nearest(lo[i])) << "lo " << lo[i];
        ASSERT_EQ(narrowed_f16[i] >> 8, e4m3_nearest(f16_full(uint16_t(f16_pairs[i] >> 16)))) << std::hex << i;
        ASSERT_EQ(narrowed_f16[i] & 0xff, e4m3_nearest(f16_full(uint16_t(f16_pairs[i])))) << std::hex << i;
    }
    // Every finite code survives the round trip through its widened value.
    for (int c = 0; c < 256; ++c) {
        if ((c & 0x7f) == 0x7f) continue;
        ASSERT_EQ(e4m3_nearest(e4m3_reference(uint8_t(c))), c) << c;
    }
}

// ---- injected faults ----------------------------------------------------------------------------------

struct FaultCase {
    const char* name;
    std::function<cudaError_t()> run;
    const char* expect;  // part of the fault report
};

cudaError_t ss_fault(Sm90Fault f, int k = 64) {
    const SsCase c{"", Elem::bf16, k, Major::K, Major::K, 1, false, 1};
    return run_ss(c, f).err;
}
cudaError_t rs_fault(Sm90Fault f) { return run_rs(kRsCases[0], f).err; }
cudaError_t e4m3_fault(E4m3Form form, Sm90Fault f) {
    return run_e4m3({"", form, form == E4m3Form::ss ? 64 : 256, form == E4m3Form::ss ? 128 : 64, false, 1, E4m3Data::random}, f).err;
}

const FaultCase kFaults[] = {
    {"missing_wgmma_wait", [] { return ss_fault(Sm90Fault::missing_wgmma_wait); }, "never completed by a warpgroup_wait"},
    {"missing_wgmma_fence", [] { return ss_fault(Sm90Fault::missing_wgmma_fence); }, "no warpgroup_arrive"},
    {"acc_written_before_wait", [] { return ss_fault(Sm90Fault::acc_written_before_wait); }, "wrote accumulator register 3"},
    {"spread_acc_written_before_wait",
     [] { return run_ss({"", Elem::bf16, 64, Major::K, Major::K, 1, false, 1, true}, Sm90Fault::acc_written_before_wait).err; },
     "wrote accumulator register 3"},
    {"acc_written_between_batches",
     [] { return run_ss({"", Elem::bf16, 64, Major::K, Major::K, 2, false}, Sm90Fault::acc_written_between_batches).err; },
     "accumulator register 3 of a pending warpgroup MMA was written before the wait that completes it"},
    {"rs_acc_written_before_wait", [] { return rs_fault(Sm90Fault::acc_written_before_wait); }, "wrote accumulator register 100"},
    {"a_written_before_wait", [] { return rs_fault(Sm90Fault::a_written_before_wait); }, "changed A register"},
    {"descriptors_differ", [] { return ss_fault(Sm90Fault::descriptors_differ); }, "descriptors differ across the warpgroup"},
    {"misaligned_tile", [] { return ss_fault(Sm90Fault::misaligned_tile); }, "not aligned to the 1024-byte"},
    {"missing_cp_async_wait", [] { return ss_fault(Sm90Fault::missing_cp_async_wait); }, "never completed by a cp.async.wait_group"},
    {"missing_proxy_fence", [] { return ss_fault(Sm90Fault::missing_proxy_fence); }, "has not executed fence.proxy.async since"},
    // Fences are per thread: the other threads' fences do not cover a writer that did not fence.
    {"one_copier_unfenced", [] { return ss_fault(Sm90Fault::one_copier_unfenced); },
     "written by thread 5 through the generic proxy (st.shared, cp.async or stmatrix) and thread 5 has not executed"},
    {"store_after_fence", [] { return ss_fault(Sm90Fault::store_after_fence); }, "operand A element (7, 0): the bytes at"},
    {"unfenced_after_wrap", [] { return ss_fault(Sm90Fault::unfenced_after_wrap); },
     "written by thread 5 through the generic proxy (st.shared, cp.async or stmatrix) and thread 5 has not executed"},
    {"operand_overwritten", [] { return ss_fault(Sm90Fault::operand_overwritten); }, "changed between the MMA's issue"},
    // The FP8 forms keep every check of the 16-bit ones.
    {"e4m3_missing_proxy_fence", [] { return e4m3_fault(E4m3Form::ss, Sm90Fault::missing_proxy_fence); },
     "m64n64k32.f32.e4m3.e4m3 (SS, A K-major, B K-major): operand A element (0, 0): the bytes at"},
    {"e4m3_rs_missing_proxy_fence", [] { return e4m3_fault(E4m3Form::rs, Sm90Fault::missing_proxy_fence); },
     "m64n256k32.f32.e4m3.e4m3 (RS, A regs, B K-major): operand B element (0, 0): the bytes at"},
    {"e4m3_missing_wgmma_fence", [] { return e4m3_fault(E4m3Form::ss, Sm90Fault::missing_wgmma_fence); }, "no warpgroup_arrive"},
    {"e4m3_missing_wgmma_wait", [] { return e4m3_fault(E4m3Form::rs, Sm90Fault::missing_wgmma_wait); },
     "never completed by a warpgroup_wait"},
    {"e4m3_acc_written_before_wait", [] { return e4m3_fault(E4m3Form::ss, Sm90Fault::acc_written_before_wait); },
     "wrote accumulator register 3 of a pending warpgroup MMA (wgmma.mma_async.sync.aligned.m64n64k32"},
    {"e4m3_a_written_before_wait", [] { return e4m3_fault(E4m3Form::rs, Sm90Fault::a_written_before_wait); },
     "changed A register"},
    {"stsm_divergent",
     [] {
         std::vector<float> in(64 * 64, 1.0f);
         std::vector<uint16_t> raw(64 * 64);
         run_stmatrix(Elem::bf16, StmatrixParams{in.data(), raw.data(), Sm90Fault::stsm_divergent});
         return cudaGetLastError();
     },
     "stmatrix.sync.aligned.m8n8.x4"},
    {"barrier_count_mismatch",
     [] {
         std::vector<int> out(2 * 128);
         run_named_barriers(BarrierParams{out.data(), 2, Sm90Fault::barrier_count_mismatch});
         return cudaGetLastError();
     },
     "differs from the count"},
    {"barrier_deadlock",
     [] {
         std::vector<int> out(2 * 128);
         run_named_barriers(BarrierParams{out.data(), 2, Sm90Fault::barrier_deadlock});
         return cudaGetLastError();
     },
     "every live thread is blocked"},
};

class Faults : public Seeded {};

TEST_P(Faults, AreReportedAsLaunchFailures) {
    for (const FaultCase& f : kFaults) {
        SCOPED_TRACE(f.name);
        sim::clear_last_fault();
        EXPECT_EQ(f.run(), cudaErrorLaunchFailure);
        EXPECT_NE(sim::last_fault().find(f.expect), std::string::npos) << sim::last_fault();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reported once
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, Faults, ::testing::Values(-1, 1, 2, 3), seed_name);

// A copy fenced 65536 fences ago stays fenced (the records keep the count's low 16 bits).
TEST(ProxyFence, CountWrapKeepsCopiesFenced) {
    sim::clear_seed();
    const SsRun run = run_ss(kSsCases[0], Sm90Fault::fences_wrap);
    ASSERT_EQ(run.err, cudaSuccess) << sim::last_fault();
    expect_ss_matches_reference(kSsCases[0], run);
}

// Reading the accumulators before the wait sees the poison, not a stale or partial result.
TEST(AccumulatorPoison, ReadBeforeWaitIsNaN) {
    sim::clear_seed();
    const SsRun run = run_ss(kSsCases[0], Sm90Fault::acc_read_before_wait);
    ASSERT_EQ(run.err, cudaSuccess) << sim::last_fault();
    for (float x : run.d) ASSERT_TRUE(std::isnan(x));
    for (E4m3Form form : {E4m3Form::ss, E4m3Form::rs}) {
        const E4m3Run e = run_e4m3({"", form, 64, 128, false, 1, E4m3Data::random}, Sm90Fault::acc_read_before_wait);
        ASSERT_EQ(e.err, cudaSuccess) << sim::last_fault();
        for (float x : e.d) ASSERT_TRUE(std::isnan(x));
    }
}

// CuTe's own GMMA atom reaches its no-architecture fallback in this build: the safety net aborts.
TEST(FaultsDeathTest, RealAtomAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ss_fault(Sm90Fault::real_atom), "MMA_64x64x16_F32BF16BF16_SS");
}

}  // namespace
