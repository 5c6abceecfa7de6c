// mbarrier.* on the block's shared window: init, arrive (local and remote), transaction counts,
// parity waits, inval, and the transaction completion the TMA model performs. The state of each
// barrier lives beside the window, keyed by its offset; waiters block (try_wait suspends on
// hardware too) and are woken by the completion of their phase.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sim/core.h"
#include "sim/global_memory.h"
#include "sim/sm90_async.h"
#include "sim/sm90_tma.h"

namespace sim {
namespace {

constexpr const char* kInit = "mbarrier.init.shared::cta.b64";
constexpr const char* kFence = "fence.mbarrier_init.release.cluster";
constexpr const char* kArrive = "mbarrier.arrive.release.cta.shared::cta.b64";
constexpr const char* kArriveRemote = "mbarrier.arrive.release.cta.shared::cluster.b64";
constexpr const char* kArriveRemoteCluster = "mbarrier.arrive.release.cluster.shared::cluster.b64";
constexpr const char* kArriveTx = "mbarrier.arrive.expect_tx.release.cta.shared::cta.b64";
constexpr const char* kExpectTx = "mbarrier.expect_tx.relaxed.cta.shared::cta.b64";
constexpr const char* kTryWait = "mbarrier.try_wait.parity.acquire.cta.shared::cta.b64";
constexpr const char* kTestWait = "mbarrier.test_wait.parity.acquire.cta.shared::cta.b64";
constexpr const char* kInval = "mbarrier.inval.shared::cta.b64";

constexpr uint32_t kMaxArrivals = (1u << 20) - 1;
// The transaction count's range: +-(2^20-1) (unconfirmed; the stricter of the readings).
constexpr int64_t kMaxTx = (1 << 20) - 1;

struct Waiter {
    int tid;
    uint32_t parity;
};

struct Mbar {
    bool live = false;         // initialised and not invalidated
    bool ever = false;         // initialised at some point (for the report of a use after inval)
    uint32_t expected = 0;     // arrivals per phase
    uint32_t pending = 0;      // arrivals still missing in the current phase
    int64_t tx = 0;            // transaction bytes still expected in the current phase
    uint64_t phase = 0;        // phases completed since init
    int init_tid = -1;         // the initialising thread
    bool fenced = false;       // it executed fence.mbarrier_init after the init
    std::vector<uint64_t> seen;  // per thread of the block: phases completed at its last successful wait (+1; 0: none yet)
    std::vector<Waiter> waiters;
    size_t off = 0;            // its shared offset (for the text of a wait on it)
    // Arrivals of cluster peers' threads released at CTA scope, in the current phase and in the
    // phase completed last: a wait that completes acquires none of those peers' stores.
    std::vector<CtaScopeArrival> cta_scope, cta_scope_done;
    // Happens-before (sim/sm90_proxy.cpp): the releases of the block's own threads (arrivals) and
    // the TMA completions of the phase in progress, and of every completed phase, which a wait
    // acquires.
    detail::HbClock hb, hb_done;
};

// The barriers of one block, by shared offset.
struct MbarTable {
    std::map<size_t, Mbar> bars;
};

// A thread's last failed test_wait, for the livelock report.
struct TestWaitSeen {
    uint32_t parity = 0;
    size_t off = 0;
};
struct TryWaitRng {
    uint64_t s = 0;
};

// What a thread blocked in (or polling with) try_wait waits on: the barrier's state when a report
// asks (a report comes only when nothing has moved since the wait).
std::string try_wait_text(const void* ctx) {
    const Mbar& b = *static_cast<const Mbar*>(ctx);
    return strprintf("mbarrier.try_wait.parity on the barrier at shared offset 0x%zx (phase %" PRIu64
                     ", parity %u running: %u of %u arrivals pending, tx %" PRId64 ")",
                     b.off, b.phase, unsigned(b.phase & 1), b.pending, b.expected, b.tx);
}
std::string test_wait_text(const void* ctx) {
    const TestWaitSeen& t = *static_cast<const TestWaitSeen*>(ctx);
    return strprintf("mbarrier.test_wait.parity %u on the barrier at shared offset 0x%zx", t.parity & 1, t.off);
}

std::string where(size_t off) { return strprintf("barrier at shared offset 0x%zx", off); }
std::string where(uint32_t rank, size_t off) {
    if (rank == cluster_rank_of_current_block()) return where(off);
    return strprintf("barrier at shared offset 0x%zx of cluster rank %u (%s)", off, rank,
                     detail::block_name(peer_block(rank)).c_str());
}

// The barrier `bar` of the running block: its offset, alignment and size checked.
size_t offset_of(const void* bar, const char* instr) {
    const size_t off = smem_offset(bar, instr);
    if (off % 8 != 0) fault(instr, strprintf("mbarrier address at shared offset 0x%zx is not 8-byte aligned", off));
    if (off + 8 > smem_size())
        fault(instr, strprintf("mbarrier at shared offset 0x%zx runs past the %zu-byte window", off, smem_size()));
    return off;
}

// The live barrier at `off` of block `rank`; `local_thread` is the caller's thread id when the
// caller is a thread of that block (-1: a peer or the async proxy, which need the fence).
Mbar& live_barrier(MbarTable& t, uint32_t rank, size_t off, const char* instr, int local_thread) {
    auto it = t.bars.find(off);
    if (it == t.bars.end() || !it->second.live)
        fault(instr, strprintf("no initialised mbarrier at the %s%s", where(rank, off).c_str(),
                               it != t.bars.end() && it->second.ever ? " (it was invalidated)" : ""));
    Mbar& b = it->second;
    if (!b.fenced && local_thread != b.init_tid)
        fault(instr, strprintf("the %s is used before its initialising thread %d executed fence.mbarrier_init",
                               where(rank, off).c_str(), b.init_tid));
    return b;
}

void wake_all(Mbar& b, uint32_t rank) {
    for (const Waiter& w : b.waiters) wake_peer(rank, w.tid);
    b.waiters.clear();
}

// Phase completion once every arrival and every transaction byte is in.
void maybe_complete(Mbar& b, uint32_t rank) {
    if (b.pending == 0 && b.tx == 0) {
        ++b.phase;
        b.cta_scope_done.swap(b.cta_scope);
        b.cta_scope.clear();
        detail::hb_merge(b.hb_done, b.hb);
        b.hb.clear();
        b.pending = b.expected;
        wake_all(b, rank);
    }
    note_progress();
}

void arrive_on(Mbar& b, uint32_t rank, size_t off, uint32_t count, const char* instr) {
    if (count == 0 || count > b.pending)
        fault(instr, strprintf("%u arrival%s on the %s, which has %u of %u arrivals pending in phase %" PRIu64, count,
                               count == 1 ? "" : "s", where(rank, off).c_str(), b.pending, b.expected, b.phase));
    b.pending -= count;
    maybe_complete(b, rank);
}

void add_tx(Mbar& b, uint32_t rank, size_t off, int64_t delta, const char* instr) {
    const int64_t tx = b.tx + delta;
    if (tx > kMaxTx || tx < -kMaxTx)
        fault(instr, strprintf("transaction count %" PRId64 " of the %s leaves the hardware range +-%" PRId64, tx,
                               where(rank, off).c_str(), kMaxTx));
    if (delta < 0 && b.pending == 0 && tx < 0)
        fault(instr, strprintf("%" PRId64 " more transaction bytes completed on the %s than phase %" PRIu64
                               " expects (all arrivals are in)",
                               -tx, where(rank, off).c_str(), b.phase));
    b.tx = tx;
}

MbarTable& local_table() { return block_ext<MbarTable>(); }

bool phase_done(const Mbar& b, uint32_t parity) { return uint32_t(b.phase & 1) != (parity & 1); }

// A parity wait names a phase by its parity alone: the phase a thread means is the first one of
// that parity after the last completion it saw. Once the barrier has completed that phase and the
// next, the hardware cannot tell it from the phase two later, and waits for that one (or returns
// on a phase the thread has not consumed). The model sees it between a thread's own successive
// waits on one barrier (its first wait has nothing to compare with).
void check_parity(Mbar& b, size_t off, uint32_t parity, const char* instr) {
    const size_t tid = size_t(thread_id());
    if (b.seen.size() <= tid || b.seen[tid] == 0) return;
    const uint64_t seen = b.seen[tid] - 1;
    const uint64_t meant = (seen & 1) == (parity & 1) ? seen : seen + 1;
    if (b.phase >= meant + 2)
        fault(instr, strprintf("parity %u names phase %" PRIu64 " of the %s (this thread's last wait saw %" PRIu64
                               " phase%s complete), but phases %" PRIu64 " and %" PRIu64
                               " have completed: the hardware takes it for phase %" PRIu64,
                               parity & 1, meant, where(off).c_str(), seen, seen == 1 ? "" : "s", meant, meant + 1,
                               meant + 2));
}
void note_seen(Mbar& b) {
    const size_t tid = size_t(thread_id());
    if (b.seen.size() <= tid) b.seen.resize(size_t(block_threads()), 0);
    b.seen[tid] = b.phase + 1;
    detail::hb_acquire(int(tid), b.hb_done);
}

// At block end: a transaction count left over means bytes were expected that never came (or came
// and were not expected).
void on_block_end() {
    MbarTable& t = local_table();
    for (auto& [off, b] : t.bars)
        if (b.live && b.tx != 0)
            fault("exit", strprintf("the %s has a transaction count of %" PRId64 " left over at kernel end (phase %" PRIu64
                                    ", %u of %u arrivals pending)",
                                    where(off).c_str(), b.tx, b.phase, b.pending, b.expected));
}
const bool registered = (add_block_end_hook(&on_block_end), true);

}  // namespace

uint64_t detail::mbarrier_phases_completed(uint32_t cta_rank, size_t off) {
    const MbarTable* t = ::sim::find_peer_block_ext<MbarTable>(cta_rank);
    if (!t) return 0;
    const auto it = t->bars.find(off);
    return it == t->bars.end() ? 0 : it->second.phase;
}
uint64_t detail::mbarrier_phases_seen(size_t off) {
    const MbarTable* t = ::sim::find_block_ext<MbarTable>();
    uint64_t most = 0;
    if (!t) return most;
    const auto it = t->bars.find(off);
    if (it != t->bars.end())
        for (uint64_t s : it->second.seen) most = std::max(most, s == 0 ? 0 : s - 1);
    return most;
}

void mbarrier_init(uint64_t* bar, uint32_t arrive_count) {
    (void)registered;
    const size_t off = offset_of(bar, kInit);
    if (arrive_count < 1 || arrive_count > kMaxArrivals)
        fault(kInit, strprintf("arrival count %u of the %s is outside [1, 2^20-1]", arrive_count, where(off).c_str()));
    Mbar& b = local_table().bars[off];
    if (b.live)
        fault(kInit, strprintf("the %s is initialised again while live (phase %" PRIu64
                               ", %zu waiting): mbarrier.inval it first",
                               where(off).c_str(), b.phase, b.waiters.size()));
    b = Mbar{};
    b.off = off;
    b.live = b.ever = true;
    b.expected = b.pending = arrive_count;
    b.init_tid = thread_id();
    note_progress();
}

void fence_mbarrier_init() {
    const int me = thread_id();
    for (auto& [off, b] : local_table().bars)
        if (b.live && b.init_tid == me) b.fenced = true;
}

// Arrives release at the scope they name, and completed waits acquire. For global memory under the
// weak mode: a release at CTA scope orders the thread's accesses for the threads of its own block,
// which read through the block's store buffer anyway, so it publishes nothing to another block, not
// even to the block whose barrier it arrives on (a peer's thread is outside the scope: the pair is
// not morally strong, and the peer's acquire orders nothing of this block's stores). A release at
// cluster scope is cumulative for every block of the cluster: the block's buffered stores reach
// memory first (all of them, the weaker reading global_fence explains).
void mbarrier_arrive(uint64_t* bar, uint32_t count) {
    const size_t off = offset_of(bar, kArrive);
    const uint32_t rank = cluster_rank_of_current_block();
    Mbar& b = live_barrier(local_table(), rank, off, kArrive, thread_id());
    detail::hb_release(thread_id(), b.hb);
    arrive_on(b, rank, off, count, kArrive);
}

void mbarrier_arrive_cluster(uint64_t* bar, uint32_t cta_rank, Scope release) {
    const char* instr = release == Scope::cluster ? kArriveRemoteCluster : kArriveRemote;
    const size_t off = offset_of(bar, instr);
    const uint32_t me = cluster_rank_of_current_block();
    if (release == Scope::cluster) global_release();
    if (cta_rank == me) {
        Mbar& b = live_barrier(local_table(), me, off, instr, thread_id());
        detail::hb_release(thread_id(), b.hb);
        arrive_on(b, me, off, 1, instr);
        return;
    }
    MbarTable& t = detail::cluster_block_state<MbarTable>(cta_rank, instr);
    Mbar& b = live_barrier(t, cta_rank, off, instr, -1);
    if (release == Scope::cta && b.pending > 0) b.cta_scope.push_back({me, thread_id(), off});
    arrive_on(b, cta_rank, off, 1, instr);
}

void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) {
    const size_t off = offset_of(bar, kArriveTx);
    const uint32_t rank = cluster_rank_of_current_block();
    Mbar& b = live_barrier(local_table(), rank, off, kArriveTx, thread_id());
    add_tx(b, rank, off, int64_t(bytes), kArriveTx);
    detail::hb_release(thread_id(), b.hb);
    arrive_on(b, rank, off, 1, kArriveTx);
}

void mbarrier_expect_tx(uint64_t* bar, uint32_t bytes) {
    const size_t off = offset_of(bar, kExpectTx);
    const uint32_t rank = cluster_rank_of_current_block();
    Mbar& b = live_barrier(local_table(), rank, off, kExpectTx, thread_id());
    add_tx(b, rank, off, int64_t(bytes), kExpectTx);
    maybe_complete(b, rank);
}

void mbarrier_complete_tx(uint32_t cta_rank, size_t smem_offset, uint32_t bytes, const char* instruction,
                          uint64_t async_issue) {
    MbarTable& t = detail::cluster_block_state<MbarTable>(cta_rank, instruction);
    Mbar& b = live_barrier(t, cta_rank, smem_offset, instruction, -1);
    add_tx(b, cta_rank, smem_offset, -int64_t(bytes), instruction);
    b.hb.async = std::max(b.hb.async, async_issue);
    maybe_complete(b, cta_rank);
}

bool mbarrier_try_wait_parity(uint64_t* bar, uint32_t parity) {
    const size_t off = offset_of(bar, kTryWait);
    const uint32_t rank = cluster_rank_of_current_block();
    Mbar& b = live_barrier(local_table(), rank, off, kTryWait, thread_id());
    check_parity(b, off, parity, kTryWait);
    if (phase_done(b, parity)) {
        note_seen(b);
        global_acquire_after(b.cta_scope_done);
        return true;
    }
    // The hardware's time limit: under a seeded schedule the wait sometimes gives up, so the
    // caller's retry loop runs.
    const BlockInfo& blk = this_block();
    if (blk.seeded) {
        uint64_t& s = thread_ext<TryWaitRng>().s;
        if (s == 0) s = blk.seed * 0x9e3779b97f4a7c15ull + uint64_t(thread_id()) * 0xbf58476d1ce4e5b9ull + 1;
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        if (s % 8 == 0) {
            poll_point(LazyText{&try_wait_text, &b}, false);
            if (!phase_done(b, parity)) return false;
            note_seen(b);
            global_acquire_after(b.cta_scope_done);
            return true;
        }
    }
    b.waiters.push_back({thread_id(), parity});
    block_current_thread(LazyText{&try_wait_text, &b});
    note_seen(b);
    global_acquire_after(b.cta_scope_done);
    return true;  // woken by the completion of the phase
}

bool mbarrier_test_wait_parity(uint64_t* bar, uint32_t parity) {
    const size_t off = offset_of(bar, kTestWait);
    const uint32_t rank = cluster_rank_of_current_block();
    Mbar& b = live_barrier(local_table(), rank, off, kTestWait, thread_id());
    check_parity(b, off, parity, kTestWait);
    if (phase_done(b, parity)) {
        note_seen(b);
        global_acquire_after(b.cta_scope_done);
        poll("mbarrier.test_wait.parity", true);
        return true;
    }
    TestWaitSeen& seen = thread_ext<TestWaitSeen>();
    seen = {parity, off};
    poll_point(LazyText{&test_wait_text, &seen}, false);
    return false;
}

void mbarrier_wait_parity(uint64_t* bar, uint32_t parity) {
    while (!mbarrier_try_wait_parity(bar, parity)) {
    }
}

void mbarrier_inval(uint64_t* bar) {
    const size_t off = offset_of(bar, kInval);
    const uint32_t rank = cluster_rank_of_current_block();
    Mbar& b = live_barrier(local_table(), rank, off, kInval, thread_id());
    if (!b.waiters.empty())
        fault(kInval, strprintf("the %s is invalidated while %zu thread%s wait on it", where(off).c_str(),
                                b.waiters.size(), b.waiters.size() == 1 ? "" : "s"));
    if (b.tx != 0)
        fault(kInval, strprintf("the %s is invalidated with a transaction count of %" PRId64 " outstanding",
                                where(off).c_str(), b.tx));
    b.live = false;
}

}  // namespace sim
