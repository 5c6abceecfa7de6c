// cp.async.bulk.tensor until the TMA model defines it (sim/sm90_tma.cpp): a weak definition that
// faults naming the instruction, so kernels that issue TMA loads link and register in the
// simulator build before the model exists. The model's own (strong) definition replaces it; then
// this file goes.

#include "sim/core.h"
#include "sim/sm90_tma.h"

namespace sim {

__attribute__((weak)) void tma_load(const void*, uint64_t*, void*, const int32_t*, int, bool multicast, uint16_t) {
    fault(multicast ? "cp.async.bulk.tensor.multicast::cluster" : "cp.async.bulk.tensor",
          "not yet modelled by the simulator");
}

}  // namespace sim
