// mbarrier.* on the block's shared window: init, arrive (local and remote), transaction counts,
// parity waits, inval; the transaction completion the TMA model performs.

#include "sim/core.h"
#include "sim/sm90_async.h"

namespace sim {

namespace {
[[noreturn]] void not_modelled(const char* instr) { fault(instr, "not yet modelled by the simulator"); }
}  // namespace

void mbarrier_init(uint64_t*, uint32_t) { not_modelled("mbarrier.init.shared::cta.b64"); }
void fence_mbarrier_init() { not_modelled("fence.mbarrier_init.release.cluster"); }
void mbarrier_arrive(uint64_t*, uint32_t) { not_modelled("mbarrier.arrive.shared::cta.b64"); }
void mbarrier_arrive_cluster(uint64_t*, uint32_t) { not_modelled("mbarrier.arrive.shared::cluster.b64"); }
void mbarrier_arrive_expect_tx(uint64_t*, uint32_t) { not_modelled("mbarrier.arrive.expect_tx.shared::cta.b64"); }
void mbarrier_expect_tx(uint64_t*, uint32_t) { not_modelled("mbarrier.expect_tx.shared::cta.b64"); }
bool mbarrier_try_wait_parity(uint64_t*, uint32_t) { not_modelled("mbarrier.try_wait.parity.shared::cta.b64"); }
bool mbarrier_test_wait_parity(uint64_t*, uint32_t) { not_modelled("mbarrier.test_wait.parity.shared::cta.b64"); }
void mbarrier_wait_parity(uint64_t* bar, uint32_t parity) {
    while (!mbarrier_try_wait_parity(bar, parity)) {
    }
}
void mbarrier_inval(uint64_t*) { not_modelled("mbarrier.inval.shared::cta.b64"); }
void mbarrier_complete_tx(uint32_t, size_t, uint32_t, const char* instruction) { not_modelled(instruction); }

}  // namespace sim
