// Named barriers (bar.sync / bar.arrive on the core's hardware barriers) and lg2.approx.

#include <cmath>
#include <cstdio>
#include <string>

#include "sim/core.h"
#include "sim/sm90_model.h"

namespace sim {
namespace {

void check_barrier(const char* name, uint32_t id, uint32_t num_threads) {
    char buf[200];
    if (id > 15) {
        std::snprintf(buf, sizeof buf, "barrier id %u: the hardware has barriers 0-15", id);
        fault(name, buf);
    }
    if (num_threads == 0 || num_threads % 32 != 0) {
        std::snprintf(buf, sizeof buf, "barrier %u: thread count %u is not a non-zero multiple of 32", id, num_threads);
        fault(name, buf);
    }
    if (num_threads > uint32_t(block_threads())) {
        std::snprintf(buf, sizeof buf, "barrier %u: thread count %u exceeds the block's %d threads, it can never complete",
                      id, num_threads, block_threads());
        fault(name, buf);
    }
}

}  // namespace

void named_barrier_sync(uint32_t id, uint32_t num_threads) {
    check_barrier("bar.sync", id, num_threads);
    bar_sync(id, num_threads, "bar.sync");
}

void named_barrier_arrive(uint32_t id, uint32_t num_threads) {
    check_barrier("bar.arrive", id, num_threads);
    bar_arrive(id, num_threads, "bar.arrive");
}

float lg2_approx(float x) { return float(std::log2(double(x))); }

// The double result is within an ulp of 2^x at 2^-53, so rounding it to float is the correctly
// rounded value except where 2^x lies within 2^-53 of a float rounding boundary, which the
// hardware's own approximation (about 2 ulp) cannot resolve either.
float ex2_approx_ftz(float x) {
    if (std::fpclassify(x) == FP_SUBNORMAL) x = std::copysign(0.0f, x);
    const float y = float(std::exp2(double(x)));
    return std::fpclassify(y) == FP_SUBNORMAL ? 0.0f : y;
}

}  // namespace sim
