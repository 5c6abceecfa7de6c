// Thread-block clusters (special registers, barrier.cluster, mapa and the peers' windows),
// setmaxnreg, elect.sync and volatile polls. The blocks of a cluster run as fibers of one executor
// (sim/core.cpp), so a peer's window and model state are plain memory here.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/core.h"
#include "sim/global_memory.h"
#include "sim/sm90_async.h"
#include "sim/sm90_tma.h"

namespace sim {
namespace {

constexpr const char* kArriveRelease = "barrier.cluster.arrive.release.aligned";
constexpr const char* kArriveRelaxed = "barrier.cluster.arrive.relaxed.aligned";
constexpr const char* kWait = "barrier.cluster.wait.acquire.aligned";
constexpr const char* kMapa = "mapa.u64";
constexpr const char* kPeer = "shared::cluster access";

using detail::block_name;

// ---- cluster barrier ---------------------------------------------------------------------------

// One per cluster, kept in rank 0's block storage (which lasts until the cluster ends).
struct ClusterBarrier {
    uint64_t phase = 0;     // phases completed
    uint32_t arrived = 0;   // threads arrived in the phase in progress
    uint32_t expected = 0;  // every thread of the cluster
    uint32_t gone = 0;      // exited threads that can no longer arrive in the phase in progress
    uint32_t gone_next = 0; // exited after arriving in the phase in progress: gone from the next one
    std::vector<std::pair<uint32_t, int>> waiters;  // (rank, tid)
};

constexpr uint64_t kNotPinned = UINT64_MAX;

// Per block: each thread's place in the cluster barrier, and the latest use of this block's
// window by a peer that a later cluster barrier phase must order before this block's exit.
struct ClusterThreads {
    std::vector<uint8_t> arrived;        // arrived in arrive_phase, not yet waited
    std::vector<uint64_t> arrive_phase;
    std::vector<uint64_t> arrivals;      // arrivals so far
    std::vector<uint64_t> waited;        // phases completed as of the last wait
    uint64_t need = 0;                   // phase count a peer's access requires (0: none)
    uint32_t user_rank = 0;
    int user_tid = -1;
    const char* user_instr = nullptr;
    // While asynchronous work issued earlier lands (detail::IssuedAccess), its uses of peers'
    // windows count from the issuer's arrivals at the issue, not from where the issuer is now: a
    // phase the issuer arrived in after the issue but before the landing does not order the use.
    uint64_t pinned_arrivals = kNotPinned;
    // Happens-before among this block's threads: the releases of the arrivals of phase p in
    // hb[p % 2] (tagged p + 1); a thread arrives in p + 2 only after every thread waited for p.
    detail::HbClock hb[2];
    uint64_t hb_phase[2] = {0, 0};

    void size_for(int n) {
        if (arrived.size() < size_t(n)) {
            arrived.assign(size_t(n), 0);
            arrive_phase.assign(size_t(n), 0);
            arrivals.assign(size_t(n), 0);
            waited.assign(size_t(n), 0);
        }
    }
};

ClusterBarrier& cluster_barrier() {
    ClusterBarrier& cb = peer_block_ext<ClusterBarrier>(0);
    if (cb.expected == 0)
        for (int r = 0; r < cluster_size(); ++r) cb.expected += uint32_t(peer_block(uint32_t(r)).num_threads);
    return cb;
}
ClusterThreads& threads_of(uint32_t rank) {
    ClusterThreads& ct = peer_block_ext<ClusterThreads>(rank);
    ct.size_for(peer_block(rank).num_threads);
    return ct;
}
ClusterThreads& my_threads() {
    ClusterThreads& ct = block_ext<ClusterThreads>();
    ct.size_for(block_threads());
    return ct;
}

// What a waiting thread waits on: the phase in progress when a report asks.
std::string wait_text(const void* ctx) {
    const ClusterBarrier& cb = *static_cast<const ClusterBarrier*>(ctx);
    return strprintf("barrier.cluster.wait (phase %" PRIu64 ": %u of %u threads of the cluster arrived)", cb.phase,
                     cb.arrived, cb.expected);
}

void check_not_gone(ClusterBarrier& cb, const char* instr) {
    if (cb.gone > 0)
        fault(instr, strprintf("%u thread%s of the cluster exited without arriving in barrier.cluster phase %" PRIu64
                               ", which can never complete",
                               cb.gone, cb.gone == 1 ? "" : "s", cb.phase));
}

// The .aligned forms meet as a warp first: a lane elsewhere is a divergent warp.
void meet_aligned(const char* instr) {
    char dummy = 0;
    warp_rendezvous(instr, 0xffffffffu, dummy, [](char* const*, int) {});
}

void cluster_arrive(const char* instr) {
    meet_aligned(instr);
    ClusterBarrier& cb = cluster_barrier();
    ClusterThreads& ct = my_threads();
    const int tid = thread_id();
    if (ct.arrived[size_t(tid)])
        fault(instr, strprintf("arrived again without a barrier.cluster.wait for phase %" PRIu64, ct.arrive_phase[size_t(tid)]));
    check_not_gone(cb, instr);
    ct.arrived[size_t(tid)] = 1;
    ct.arrive_phase[size_t(tid)] = cb.phase;
    {
        const size_t k = size_t(cb.phase % 2);
        if (ct.hb_phase[k] != cb.phase + 1) ct.hb[k].clear(), ct.hb_phase[k] = cb.phase + 1;
        detail::hb_release(tid, ct.hb[k]);
    }
    ++ct.arrivals[size_t(tid)];
    if (++cb.arrived == cb.expected) {
        ++cb.phase;
        cb.arrived = 0;
        cb.gone += cb.gone_next;
        cb.gone_next = 0;
        for (auto [rank, t] : cb.waiters) wake_peer(rank, t);
        cb.waiters.clear();
    }
    note_progress();
}

void on_thread_exit() {
    if (!in_kernel()) return;
    // A cluster that never used its barrier has nothing to check (a later first use that waits for
    // this thread is reported as a deadlock).
    ClusterBarrier* found = find_peer_block_ext<ClusterBarrier>(0);
    if (!found || found->expected == 0) return;
    ClusterBarrier& cb = *found;
    ClusterThreads& ct = my_threads();
    const int tid = thread_id();
    if (ct.arrived[size_t(tid)] && ct.arrive_phase[size_t(tid)] == cb.phase) {
        ++cb.gone_next;
        return;
    }
    ++cb.gone;
    if (cb.arrived > 0)
        fault("exit", strprintf("thread exited while %u thread%s of the cluster are in barrier.cluster phase %" PRIu64
                                " without it",
                                cb.arrived, cb.arrived == 1 ? "" : "s", cb.phase));
}

// A block ends: no live peer may still use its window (the last use must be ordered before the
// exit by a cluster barrier phase the user arrived in after it and this block waited for).
void on_block_end() {
    if (cluster_size() == 1) return;
    ClusterThreads& ct = my_threads();
    if (ct.need == 0 || peer_block_exited(ct.user_rank)) return;
    const int n = block_threads();
    uint64_t waited = UINT64_MAX;
    for (int i = 0; i < n; ++i) waited = std::min(waited, ct.waited[size_t(i)]);
    if (waited < ct.need)
        fault("exit", strprintf("the block exits while cluster rank %u (%s, still running) may access its shared "
                                "memory: its thread %d's %s is not ordered before this exit by a cluster barrier "
                                "(end the kernel with a cluster barrier)",
                                ct.user_rank, block_name(peer_block(ct.user_rank)).c_str(), ct.user_tid, ct.user_instr));
}

const bool registered = (add_thread_exit_hook(&on_thread_exit), add_block_end_hook(&on_block_end), true);

// ---- setmaxnreg ----------------------------------------------------------------------------------

struct RegState {
    bool ready = false;
    uint32_t pool = 0;                 // registers of the block
    std::vector<uint32_t> limit;       // per-thread limit of each warpgroup
    std::vector<uint32_t> threads;     // threads of each warpgroup
    std::vector<uint32_t> pending;     // an .inc waiting for registers (0: none)
    std::vector<std::vector<int>> waiters;
    std::vector<std::string> desc;

    void setup(int n) {
        if (ready) return;
        ready = true;
        const uint32_t entry = registers_at_entry(n);
        const int groups = (n + 127) / 128;
        for (int g = 0; g < groups; ++g) {
            limit.push_back(entry);
            threads.push_back(uint32_t(std::min(128, n - 128 * g) + 31) / 32 * 32);
            pool += entry * threads.back();
        }
        pending.assign(size_t(groups), 0);
        waiters.resize(size_t(groups));
        desc.resize(size_t(groups));
    }
    uint32_t in_use() const {
        uint32_t s = 0;
        for (size_t g = 0; g < limit.size(); ++g) s += limit[g] * threads[g];
        return s;
    }
    bool fits(size_t g, uint32_t n) const { return in_use() - limit[g] * threads[g] + n * threads[g] <= pool; }
    // Grants the .incs that now fit.
    void retry() {
        for (size_t g = 0; g < limit.size(); ++g)
            if (pending[g] && fits(g, pending[g])) {
                limit[g] = pending[g];
                pending[g] = 0;
                for (int t : waiters[g]) wake(t);
                waiters[g].clear();
            }
    }
};

const char* setmaxnreg_name(bool inc, uint32_t n) {
    static const auto names = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 2; ++i)
            for (uint32_t k = 24; k <= 256; k += 8)
                v.push_back(strprintf("setmaxnreg.%s.sync.aligned.u32 %u", i ? "inc" : "dec", k));
        return v;
    }();
    return names[size_t(inc ? 30 : 0) + (n - 24) / 8].c_str();
}

// ---- volatile polls ------------------------------------------------------------------------------

struct VolatileSeen {
    struct Entry {
        const void* p;
        uint64_t bits;
    };
    Entry last[8] = {};
    int used = 0, next = 0;
    const char* instr = nullptr;  // the last poll that saw no change
    const void* p = nullptr;
};

std::string unchanged_text(const void* ctx) {
    const VolatileSeen& v = *static_cast<const VolatileSeen*>(ctx);
    return strprintf("%s of %p (value unchanged)", v.instr, v.p);
}

}  // namespace

// ---- special registers ---------------------------------------------------------------------------

uint32_t cluster_ctarank() { return this_block().cluster_rank; }
uint32_t cluster_nctarank() { return this_block().cluster_size; }
dim3 cluster_ctaid() {
    const uint3 c = this_block().cluster_ctaid;
    return dim3(c.x, c.y, c.z);
}
dim3 cluster_nctaid() { return this_block().cluster_dim; }
dim3 cluster_id() {
    const uint3 c = this_block().cluster_idx;
    return dim3(c.x, c.y, c.z);
}
dim3 cluster_nclusterid() {
    const BlockInfo& b = this_block();
    return dim3(b.grid_dim.x / b.cluster_dim.x, b.grid_dim.y / b.cluster_dim.y, b.grid_dim.z / b.cluster_dim.z);
}
uint32_t cluster_rank_of_current_block() { return this_block().cluster_rank; }
uint32_t cluster_size_of_current_block() { return this_block().cluster_size; }

// ---- barrier.cluster -----------------------------------------------------------------------------

// .release and .acquire order global memory too: the weak mode's store buffers and L1 copies.
void cluster_arrive_release() {
    (void)registered;
    global_release();
    cluster_arrive(kArriveRelease);
}
void cluster_arrive_relaxed() { cluster_arrive(kArriveRelaxed); }

namespace {
// met: the warp has just met at the arrive before this wait (cluster_sync), with nothing between.
void cluster_wait(bool met) {
    if (!met) meet_aligned(kWait);
    ClusterBarrier& cb = cluster_barrier();
    ClusterThreads& ct = my_threads();
    const int tid = thread_id();
    if (!ct.arrived[size_t(tid)]) fault(kWait, "no barrier.cluster.arrive before this wait");
    const uint64_t phase = ct.arrive_phase[size_t(tid)];
    if (cb.phase <= phase) {
        check_not_gone(cb, kWait);
        cb.waiters.push_back({this_block().cluster_rank, tid});
        block_current_thread(LazyText{&wait_text, &cb});
    }
    ct.arrived[size_t(tid)] = 0;
    ct.waited[size_t(tid)] = phase + 1;
    if (ct.hb_phase[phase % 2] == phase + 1) detail::hb_acquire(tid, ct.hb[phase % 2]);
    global_acquire();
}
}  // namespace
void cluster_wait_acquire() { cluster_wait(false); }

// arrive.release then wait.acquire with nothing in between: the lanes that met at the arrive reach
// the wait together, so the wait's own meeting would check nothing more (and cost each thread a
// switch).
void cluster_sync() {
    cluster_arrive_release();
    cluster_wait(true);
}

// ---- distributed shared memory ------------------------------------------------------------------

std::string detail::block_name(const BlockInfo& b) {
    return strprintf("block (%u,%u,%u)", b.block_idx.x, b.block_idx.y, b.block_idx.z);
}

uint64_t detail::cluster_arrivals() { return in_kernel() ? my_threads().arrivals[size_t(thread_id())] : 0; }

// Deferred work runs with its issuing block current, so the pin lives in that block's records.
detail::IssuedAccess::IssuedAccess(uint64_t arrivals) {
    ClusterThreads& ct = my_threads();
    issuer_ = &ct;
    prev_ = ct.pinned_arrivals;
    ct.pinned_arrivals = arrivals;
}
// Through the record itself: a fault in the work unwinds through here, with no lookup wanted.
detail::IssuedAccess::~IssuedAccess() { static_cast<ClusterThreads*>(issuer_)->pinned_arrivals = prev_; }

void detail::note_remote_access(uint32_t cta_rank, const char* instruction) {
    const uint32_t me = this_block().cluster_rank;
    if (cta_rank == me || !in_kernel()) return;
    const int tid = thread_id();
    const ClusterThreads& mine = my_threads();
    const uint64_t need = (mine.pinned_arrivals != kNotPinned ? mine.pinned_arrivals : mine.arrivals[size_t(tid)]) + 1;
    ClusterThreads& target = threads_of(cta_rank);
    if (need >= target.need) {
        target.need = need;
        target.user_rank = me;
        target.user_tid = tid;
        target.user_instr = instruction;
    }
}

char* detail::peer_window(uint32_t cta_rank, const char* instr) {
    const BlockInfo& b = this_block();
    if (cta_rank >= b.cluster_size)
        fault(instr, strprintf("cluster rank %u outside the cluster of %u block%s", cta_rank, b.cluster_size,
                               b.cluster_size == 1 ? "" : "s"));
    if (cta_rank != b.cluster_rank && peer_block_exited(cta_rank))
        fault(instr, strprintf("access to the shared memory of cluster rank %u (%s), which has exited", cta_rank,
                               block_name(peer_block(cta_rank)).c_str()));
    detail::note_remote_access(cta_rank, instr);
    return peer_block(cta_rank).smem;
}

void* map_shared_rank(const void* p, uint32_t cta_rank) {
    const size_t off = smem_offset(p, kMapa);
    return detail::peer_window(cta_rank, kMapa) + off;
}

char* cluster_peer_smem(uint32_t cta_rank) { return detail::peer_window(cta_rank, kPeer); }
size_t cluster_peer_smem_size(uint32_t cta_rank) {
    (void)detail::peer_window(cta_rank, kPeer);
    return peer_block(cta_rank).smem_size;
}

void post_async(void (*work)(void* ctx), void* ctx) { post_cluster_work(work, ctx); }

// ---- setmaxnreg ----------------------------------------------------------------------------------

uint32_t registers_at_entry(int block_threads) {
    const int padded = (block_threads + 127) / 128 * 128;
    const int per_thread = 65536 / padded / 8 * 8;
    return uint32_t(std::min(per_thread, 248));
}

uint32_t current_max_registers() {
    RegState& rs = block_ext<RegState>();
    rs.setup(block_threads());
    return rs.limit[size_t(thread_id() / 128)];
}

void setmaxnreg(bool inc, uint32_t n) {
    const char* generic = inc ? "setmaxnreg.inc.sync.aligned.u32" : "setmaxnreg.dec.sync.aligned.u32";
    if (n < 24 || n > 256 || n % 8 != 0)
        fault(generic, strprintf("register count %u is not a multiple of 8 in [24, 256]", n));
    const char* name = setmaxnreg_name(inc, n);
    const int nthreads = block_threads();
    const int g = thread_id() / 128;
    if (128 * (g + 1) > nthreads)
        fault(name, strprintf("warpgroup %d of a block of %d threads is incomplete: setmaxnreg needs all 128 threads", g,
                              nthreads));
    RegState& rs = block_ext<RegState>();
    rs.setup(nthreads);
    struct Ctx {
        RegState* rs;
        size_t g;
        bool inc;
        uint32_t n;
        const char* name;
    } ctx{&rs, size_t(g), inc, n, name};
    char dummy = 0;
    rendezvous(name, 128 * g, 128, dummy, [&ctx](char* const*, int) {
        RegState& r = *ctx.rs;
        const uint32_t cur = r.limit[ctx.g];
        if (ctx.inc ? ctx.n < cur : ctx.n > cur)
            fault(ctx.name, strprintf("warpgroup %zu's limit is %u registers: .%s cannot go %s to %u", ctx.g, cur,
                                      ctx.inc ? "inc" : "dec", ctx.inc ? "down" : "up", ctx.n));
        if (!ctx.inc || r.fits(ctx.g, ctx.n)) {
            r.limit[ctx.g] = ctx.n;
            r.retry();
        } else {
            r.pending[ctx.g] = ctx.n;
            r.desc[ctx.g] = strprintf("%s (waiting for registers: %u of the block's %u in use, warpgroup %zu holds %u "
                                      "per thread)",
                                      ctx.name, r.in_use(), r.pool, ctx.g, cur);
        }
    });
    while (rs.pending[size_t(g)] != 0) {
        rs.waiters[size_t(g)].push_back(thread_id());
        block_current_thread(rs.desc[size_t(g)].c_str());
    }
    note_progress();
}

// ---- elect.sync ----------------------------------------------------------------------------------

bool elect_sync(uint32_t mask) {
    struct Slot {
        bool leader;
    } slot{false};
    const BlockInfo& b = this_block();
    struct Ctx {
        uint32_t mask;
        bool seeded;
        uint64_t seed;
    } ctx{mask, b.seeded, b.seed};
    warp_rendezvous("elect.sync", mask, slot, [&ctx](Slot* const* p, int n) {
        int lanes[32], k = 0;
        for (int l = 0; l < n; ++l)
            if (p[l]) lanes[k++] = l;
        int pick = 0;
        if (ctx.seeded) {  // fixed per (seed, mask): the same lane every time in this launch
            uint64_t z = ctx.seed ^ (uint64_t(ctx.mask) * 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 31)) * 0xbf58476d1ce4e5b9ull;
            pick = int((z ^ (z >> 29)) % uint64_t(k));
        }
        p[lanes[pick]]->leader = true;
    });
    return slot.leader;
}

// ---- volatile polls ------------------------------------------------------------------------------

void poll(const char* what, bool progressed) { poll_point(what, progressed); }

void poll_volatile_load(const void* p, const void* value, size_t size, const char* instr) {
    uint64_t bits = 0;
    std::memcpy(&bits, value, std::min<size_t>(size, 8));
    VolatileSeen& v = thread_ext<VolatileSeen>();
    for (int i = 0; i < v.used; ++i)
        if (v.last[i].p == p) {
            if (v.last[i].bits == bits) {
                v.instr = instr;
                v.p = p;
                poll_point(LazyText{&unchanged_text, &v}, false);
                return;
            }
            v.last[i].bits = bits;
            poll(instr, true);
            return;
        }
    VolatileSeen::Entry& e = v.used < 8 ? v.last[v.used++] : v.last[v.next++ % 8];
    e = {p, bits};
    poll(instr, true);
}

void note_volatile_store(const void*) { note_progress(); }

}  // namespace sim
