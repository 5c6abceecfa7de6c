// The FP8 conversions: cvt.rn.f16x2.e4m3x2 (an e4m3 pair to an f16 pair) and
// cvt.rn.satfinite.e4m3x2.{f32, f16x2} (back). e4m3 is OCP E4M3 (torch.float8_e4m3fn): 1 sign,
// 4 exponent bits of bias 7, 3 mantissa bits, no infinity, S.1111.111 the only NaN, largest
// finite 448, smallest subnormal 2^-9.
//
// Semantics, as PTX defines them: the widening form is exact (every e4m3 value, subnormals
// included, is a normal f16); a NaN becomes an f16 NaN. The narrowing form rounds to nearest even
// and, with .satfinite (the only form PTX offers for e4m3), clamps every magnitude past the
// largest finite value, infinities included, to +-448, keeping the sign; a NaN becomes the e4m3
// NaN 0x7f. Packing: the value from the upper 16 bits (f16x2), or from operand a (f32 pair),
// goes to the upper byte; the widening form puts the upper byte's value in the upper half.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "sim/sm90_model.h"

namespace sim {
namespace {

double e4m3_value(uint8_t b) {
    const int exp = (b >> 3) & 0xf, man = b & 7;
    const double mag = exp == 0 ? std::ldexp(man, -9) : std::ldexp(8 + man, exp - 10);
    return (b & 0x80) ? -mag : mag;
}

// An exactly representable value (a widened e4m3) as f16 bits.
uint16_t exact_f16_bits(double v) {
    const _Float16 h = static_cast<_Float16>(v);
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

uint8_t e4m3_from_double(double x) {
    if (std::isnan(x)) return 0x7f;
    const uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
    const double a = std::fabs(x);
    if (a >= 448.0) return sign | 0x7e;  // .satfinite: infinities and overflow clamp to 448
    // Subnormals: multiples of 2^-9 below 2^-6; rounding up to 8 gives code 0x08, the smallest normal.
    if (a < 0x1p-6) return sign | uint8_t(std::nearbyint(std::ldexp(a, 9)));
    int e;
    const double f = std::frexp(a, &e);          // a = f * 2^e, f in [0.5, 1)
    double m = std::nearbyint(f * 16.0) - 8.0;   // 3 mantissa bits, nearest even
    if (m == 8.0) {
        m = 0.0;
        ++e;
    }
    const int code = (e - 1 + 7) << 3 | int(m);
    return sign | uint8_t(code > 0x7e ? 0x7e : code);  // a value within half an ulp below 448 stays finite
}

double f16_value(uint16_t h) {
    _Float16 v;
    std::memcpy(&v, &h, sizeof v);
    return double(v);
}

}  // namespace

uint32_t cvt_f16x2_e4m3x2(uint16_t a) {
    uint32_t d = 0;
    for (int half = 0; half < 2; ++half) {
        const uint8_t b = uint8_t(a >> (8 * half));
        const uint16_t h = ((b & 0x7f) == 0x7f) ? uint16_t(0x7fff) : exact_f16_bits(e4m3_value(b));
        d |= uint32_t(h) << (16 * half);
    }
    return d;
}

uint16_t cvt_e4m3x2_f32_satfinite(float a, float b) {
    return uint16_t(e4m3_from_double(double(a)) << 8 | e4m3_from_double(double(b)));
}

uint16_t cvt_e4m3x2_f16x2_satfinite(uint32_t a) {
    return uint16_t(e4m3_from_double(f16_value(uint16_t(a >> 16))) << 8 |
                    e4m3_from_double(f16_value(uint16_t(a))));
}

}  // namespace sim
