// Global memory of the simulated device: alignment and bounds checks of every global access, the
// launch's declared buffers, and the weak-ordering mode (per-block store buffers and L1 copies).

#include "sim/global_memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sim/core.h"
#include "sim/core_internal.h"
#include "sim/sm90_async.h"

namespace sim {
namespace {

constexpr uintptr_t kLine = 16;  // bytes per store-buffer / L1 entry; no access crosses two unaligned
constexpr uint64_t kMaxDelay = 48;  // a buffered store reaches memory within this many of the block's accesses
constexpr int kPoolDrainOdds = 8;   // an access of any block drains one ended block's store with odds 1/8

// ---- declared buffers -----------------------------------------------------------------------------

thread_local const std::vector<GlobalBuffer>* t_declared = nullptr;  // the launching host thread's

bool env_weak() {
    const char* v = std::getenv("VELKO_SIM_WEAK");
    return v && *v && std::strcmp(v, "0") != 0;
}
std::atomic<bool> g_weak{env_weak()};

struct Line {
    std::array<uint8_t, kLine> data{};
    uint16_t mask = 0;  // bytes held
};

// The declared buffers of the running launch as address ranges [lo, hi), fixed while it runs
// (ranges[0] holds nothing: the first access of a launch misses), and the ones the last
// bounds-checked read and write fell in. Accesses come in runs on one buffer, so the check tries
// that buffer first; a miss scans them all (and reports). Atomic: blocks on other host threads
// share them; a stale index only costs a scan.
struct BoundsRange {
    uintptr_t lo, hi;
    bool writable;
};
const BoundsRange* g_ranges = nullptr;
std::atomic<uint32_t> g_last_read{0}, g_last_write{0};

// A relaxed atomic of a block that still had stores no release had covered: the lines those
// stores touched (whether or not they have reached memory since), for the blocks that observe the
// atomic's word. A block that observes it and then loads one of those lines reads data whose order
// nothing carried: a fault, whatever value the load happens to see.
struct RelaxedHandoff {
    uintptr_t word;                         // the atomic's address
    uint3 block;                            // the atomic's block
    std::string block_name;
    int tid;                                // and thread
    std::unordered_set<uintptr_t> lines;    // lines it stored since its last release
};

// The running launch (launches run one at a time).
struct LaunchMem {
    std::vector<GlobalBuffer> buffers;
    std::vector<BoundsRange> ranges;  // buffers[i] is ranges[i + 1]; ranges[0] holds nothing
    bool bounds = false;
    bool weak = false;
    std::mutex mu;  // guards pool and rng
    std::vector<std::pair<uintptr_t, Line>> pool;  // stores of ended blocks not yet in memory
    std::atomic<size_t> pool_size{0};
    uint64_t rng = 0;
    // Relaxed atomics that handed off unreleased stores, by word (guarded by mu).
    std::unordered_map<uintptr_t, std::vector<std::shared_ptr<const RelaxedHandoff>>> handoffs;
};
LaunchMem g_launch;

uint64_t next_random(uint64_t& s) {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void write_line(uintptr_t line, const Line& l) {
    char* dst = reinterpret_cast<char*>(line);
    for (unsigned i = 0; i < kLine; ++i)
        if ((l.mask >> i) & 1u) dst[i] = char(l.data[i]);
    note_progress();  // a poller of this line may now see a change
}

// ---- bounds ------------------------------------------------------------------------------------

inline bool in_range(const BoundsRange& r, const void* p, size_t n) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= r.lo && a < r.hi && n <= r.hi - a;
}
inline bool in_last_read(const void* p, size_t n) { return in_range(g_ranges[g_last_read.load(std::memory_order_relaxed)], p, n); }
inline bool in_last_write(const void* p, size_t n) {
    const BoundsRange& r = g_ranges[g_last_write.load(std::memory_order_relaxed)];
    return r.writable && in_range(r, p, n);
}

std::string describe(const GlobalBuffer& b) {
    return strprintf("%s [%p, +%zu bytes)", b.name, b.base, b.bytes);
}

// Where [p, p + n) lies: past the end of the nearest buffer below it, before the start of the
// nearest one above it, or across the edge of one.
std::string nearest(const char* p, size_t n) {
    const GlobalBuffer *below = nullptr, *above = nullptr;
    for (const GlobalBuffer& b : g_launch.buffers) {
        const char* lo = static_cast<const char*>(b.base);
        const char* hi = lo + b.bytes;
        if (p < hi && p + n > lo) return strprintf("across the %s of %s", p < lo ? "start" : "end", describe(b).c_str());
        if (hi <= p && (!below || hi > static_cast<const char*>(below->base) + below->bytes)) below = &b;
        if (lo >= p + n && (!above || lo < static_cast<const char*>(above->base))) above = &b;
    }
    std::string s;
    if (below)
        s = strprintf("%zu bytes past the end of %s", size_t(p - (static_cast<const char*>(below->base) + below->bytes)),
                      describe(*below).c_str());
    if (above)
        s += (s.empty() ? "" : ", ") + strprintf("%zu bytes before the start of %s",
                                                 size_t(static_cast<const char*>(above->base) - p), describe(*above).c_str());
    return s.empty() ? std::string("the launch declared no buffers") : s;
}

bool is_write(GlobalOp op) {
    return op == GlobalOp::store || op == GlobalOp::store_release || op == GlobalOp::atomic ||
           op == GlobalOp::atomic_release;
}

void check_bounds(const void* p, size_t n, GlobalOp op, const char* instr) {
    const char* c = static_cast<const char*>(p);
    const bool write = is_write(op);
    if (write ? in_last_write(p, n) : in_last_read(p, n)) return;
    const GlobalBuffer* read_only = nullptr;
    for (size_t i = 0; i < g_launch.buffers.size(); ++i) {
        const GlobalBuffer& b = g_launch.buffers[i];
        const char* lo = static_cast<const char*>(b.base);
        if (c >= lo && n <= b.bytes && c <= lo + (b.bytes - n)) {
            if (!write || b.writable) {
                (write ? g_last_write : g_last_read).store(uint32_t(i + 1), std::memory_order_relaxed);
                return;
            }
            read_only = &b;
        }
    }
    if (read_only)
        fault(instr, strprintf("%zu bytes at %p write into %s, which this launch only reads", n, p,
                               describe(*read_only).c_str()));
    fault(instr, strprintf("%zu bytes at %p lie outside the launch's buffers: %s", n, p, nearest(c, n).c_str()));
}

// ---- weak ordering: the block's store buffer and L1 -------------------------------------------------

struct BlockMem {
    std::unordered_map<uintptr_t, Line> stores;  // line -> bytes stored by this block, not yet in memory
    std::vector<std::pair<uint64_t, uintptr_t>> due;  // (clock at which the line drains, line), a min-heap
    std::unordered_map<uintptr_t, Line> l1;      // line -> bytes this block's plain loads saw
    std::unordered_set<uintptr_t> unreleased;     // lines stored since the block's last release
    std::vector<std::shared_ptr<const RelaxedHandoff>> observed;  // relaxed hand-offs it observed
    uint64_t clock = 0;
    uint64_t rng = 0;
    bool seeded = false;
};

BlockMem& block_mem() {
    BlockMem& m = block_ext<BlockMem>();
    if (!m.seeded) {
        const BlockInfo& b = this_block();
        uint64_t s = (uint64_t(b.block_idx.x) << 40) ^ (uint64_t(b.block_idx.y) << 20) ^ b.block_idx.z;
        uint64_t launch_seed = 0;
        if (internal::current_seed(&launch_seed)) s ^= launch_seed * 0x2545f4914f6cdd1dull;
        m.rng = next_random(s);
        m.seeded = true;
    }
    return m;
}

// A relaxed atomic on `word` by a block with unreleased stores: recorded for its observers.
void note_relaxed_handoff(const BlockMem& m, const void* word) {
    if (m.unreleased.empty()) return;
    auto h = std::make_shared<RelaxedHandoff>();
    h->word = reinterpret_cast<uintptr_t>(word);
    h->block = this_block().block_idx;
    h->block_name = detail::block_name(this_block());
    h->tid = this_thread().tid;
    h->lines = m.unreleased;
    std::lock_guard<std::mutex> g(g_launch.mu);
    g_launch.handoffs[h->word].push_back(std::move(h));
}

// An atomic or acquire load of `word`: the block observes every relaxed hand-off made through it
// (by other blocks: its own stores it reads through its own buffer).
void observe_handoffs(BlockMem& m, const void* word) {
    const uint3 self = this_block().block_idx;
    std::lock_guard<std::mutex> g(g_launch.mu);
    auto it = g_launch.handoffs.find(reinterpret_cast<uintptr_t>(word));
    if (it == g_launch.handoffs.end()) return;
    for (const auto& h : it->second) {
        if (h->block.x == self.x && h->block.y == self.y && h->block.z == self.z) continue;
        if (std::find(m.observed.begin(), m.observed.end(), h) == m.observed.end()) m.observed.push_back(h);
    }
}

bool heap_later(const std::pair<uint64_t, uintptr_t>& a, const std::pair<uint64_t, uintptr_t>& b) {
    return a.first > b.first;
}

void drain_line(BlockMem& m, uintptr_t line) {
    auto it = m.stores.find(line);
    if (it == m.stores.end()) return;
    write_line(line, it->second);
    m.stores.erase(it);
}

void drain_all(BlockMem& m) {
    for (auto& [line, l] : m.stores) write_line(line, l);
    m.stores.clear();
    m.due.clear();
}

// One access of the block: lines whose delay has run out reach memory, and now and then one store
// of an ended block does.
void tick(BlockMem& m) {
    ++m.clock;
    while (!m.due.empty() && m.due.front().first <= m.clock) {
        std::pop_heap(m.due.begin(), m.due.end(), heap_later);
        drain_line(m, m.due.back().second);
        m.due.pop_back();
    }
    if (g_launch.pool_size.load(std::memory_order_relaxed) > 0 && next_random(m.rng) % kPoolDrainOdds == 0) {
        std::lock_guard<std::mutex> g(g_launch.mu);
        auto& pool = g_launch.pool;
        if (!pool.empty()) {
            const size_t i = size_t(next_random(g_launch.rng) % pool.size());
            write_line(pool[i].first, pool[i].second);
            pool[i] = std::move(pool.back());
            pool.pop_back();
            g_launch.pool_size.store(pool.size(), std::memory_order_relaxed);
        }
    }
}

// Lines [first, last] of the access [p, p + n) and each line's byte range.
template <class F> void for_lines(uintptr_t p, size_t n, F&& f) {
    for (uintptr_t a = p; a < p + n;) {
        const uintptr_t line = a & ~(kLine - 1);
        const uintptr_t end = std::min<uintptr_t>(line + kLine, p + n);
        f(line, unsigned(a - line), unsigned(end - a), size_t(a - p));
        a = end;
    }
}

uint16_t byte_mask(unsigned off, unsigned len) { return uint16_t(((1u << len) - 1u) << off); }

// The peers whose CTA-scope arrivals the running thread acquired (sim/sm90_mbarrier.cpp).
struct CtaScopeHandoffs {
    std::vector<CtaScopeArrival> from;  // one entry per peer rank: its latest such arrival
};

// A load of `line` bytes `want` by a thread that acquired a peer's CTA-scope arrival: the peer
// must not still hold a store of those bytes.
void check_handoffs(const CtaScopeHandoffs& h, uintptr_t line, uint16_t want, const char* instr) {
    for (const CtaScopeArrival& a : h.from) {
        const BlockMem* pm = find_peer_block_ext<BlockMem>(a.rank);
        if (!pm) continue;
        auto it = pm->stores.find(line);
        if (it == pm->stores.end() || (it->second.mask & want) == 0) continue;
        fault(instr, strprintf("reads bytes of the 16-byte line at %p that cluster rank %u (%s) stored and has not "
                               "published: its thread %d arrived on this block's barrier at shared offset 0x%zx with "
                               "mbarrier.arrive.release.cta.shared::cluster.b64, a release at CTA scope, which orders "
                               "nothing for this block's threads (the value read is stale; a hand-off of data needs "
                               ".release.cluster)",
                               reinterpret_cast<const void*>(line), a.rank,
                               detail::block_name(peer_block(a.rank)).c_str(), a.tid, a.off));
    }
}

// A load of `line` by a block that observed relaxed hand-offs: none of them may cover the line.
void check_relaxed_handoffs(const BlockMem& m, uintptr_t line, const char* instr) {
    for (const auto& h : m.observed) {
        if (!h->lines.count(line)) continue;
        fault(instr ? instr : "cp.async",
              strprintf("reads the 16-byte line at %p, which %s (thread %d) stored before its relaxed atom.add.gpu "
                        "on %p with no release in between (no fence.sc.gpu / fence.acq_rel.gpu before the atomic, "
                        "no release form); this block observed that atomic, which orders none of those stores for "
                        "it (the value read may be stale: the hand-off needs a release before the atomic)",
                        reinterpret_cast<const void*>(line), h->block_name.c_str(), h->tid,
                        reinterpret_cast<const void*>(h->word)));
    }
}

void weak_load(const void* p, void* out, size_t n, GlobalOp op, const char* instr) {
    BlockMem& m = block_mem();
    tick(m);
    if (!m.observed.empty())
        for_lines(reinterpret_cast<uintptr_t>(p), n, [&](uintptr_t line, unsigned, unsigned, size_t) {
            check_relaxed_handoffs(m, line, instr);
        });
    // The thread's own loads (a copy lands outside its issuing thread: not checked).
    const CtaScopeHandoffs* handoffs = op == GlobalOp::async_copy ? nullptr : find_thread_ext<CtaScopeHandoffs>();
    if (handoffs && !handoffs->from.empty())
        for_lines(reinterpret_cast<uintptr_t>(p), n, [&](uintptr_t line, unsigned off, unsigned len, size_t) {
            check_handoffs(*handoffs, line, byte_mask(off, len), instr);
        });
    uint8_t* o = static_cast<uint8_t*>(out);
    for_lines(reinterpret_cast<uintptr_t>(p), n, [&](uintptr_t line, unsigned off, unsigned len, size_t pos) {
        const uint16_t want = byte_mask(off, len);
        const char* mem = reinterpret_cast<const char*>(line);
        if (op == GlobalOp::load) {  // through L1: a copy the block saw before, however old
            Line& l = m.l1[line];
            for (unsigned i = off; i < off + len; ++i)
                if (!((l.mask >> i) & 1u)) l.data[i] = uint8_t(mem[i]);
            l.mask |= want;
            std::memcpy(o + pos, l.data.data() + off, len);
        } else {  // volatile, acquire, cp.async.cg: from memory
            std::memcpy(o + pos, mem + off, len);
        }
        auto it = m.stores.find(line);  // the block's own stores come first
        if (it != m.stores.end())
            for (unsigned i = off; i < off + len; ++i)
                if ((it->second.mask >> i) & 1u) o[pos + i - off] = it->second.data[i];
    });
    if (op == GlobalOp::load_acquire) {
        m.l1.clear();
        observe_handoffs(m, p);
    }
}

void weak_store(void* p, const void* in, size_t n) {
    BlockMem& m = block_mem();
    tick(m);
    const uint8_t* v = static_cast<const uint8_t*>(in);
    for_lines(reinterpret_cast<uintptr_t>(p), n, [&](uintptr_t line, unsigned off, unsigned len, size_t pos) {
        m.unreleased.insert(line);
        auto [it, fresh] = m.stores.try_emplace(line);
        std::memcpy(it->second.data.data() + off, v + pos, len);
        it->second.mask |= byte_mask(off, len);
        if (fresh) {
            m.due.emplace_back(m.clock + 1 + next_random(m.rng) % kMaxDelay, line);
            std::push_heap(m.due.begin(), m.due.end(), heap_later);
        }
        m.l1.erase(line);  // L1 is write-through: the block's own line is not stale
    });
}

// No launch checks its bounds: the inline paths take the plain copy.
void reset_ranges() {
    detail::g_weak_or_bounds = false;
    g_launch.ranges.assign(1, BoundsRange{UINTPTR_MAX, 0, false});
    g_ranges = g_launch.ranges.data();
    g_last_read.store(0);
    g_last_write.store(0);
}

// Block end: what the block stored and no fence published waits in the launch's pool.
void on_block_end() {
    if (!g_launch.weak) return;
    BlockMem& m = block_mem();
    if (m.stores.empty()) return;
    std::lock_guard<std::mutex> g(g_launch.mu);
    for (auto& e : m.stores) g_launch.pool.emplace_back(e.first, e.second);
    g_launch.pool_size.store(g_launch.pool.size(), std::memory_order_relaxed);
    m.stores.clear();
    m.due.clear();
}
const bool registered = (add_block_end_hook(&on_block_end), true);

}  // namespace

// ---- public API ---------------------------------------------------------------------------------

LaunchBuffers::LaunchBuffers(std::vector<GlobalBuffer> buffers) : buffers_(std::move(buffers)), previous_(t_declared) {
    (void)registered;
    for (GlobalBuffer& b : buffers_)
        if (!b.argument) b.argument = b.base;
    t_declared = &buffers_;
}
LaunchBuffers::~LaunchBuffers() { t_declared = previous_; }

void set_weak_memory(bool on) { g_weak.store(on); }
bool weak_memory() { return g_weak.load(); }

void detail::count_read(size_t bytes) { count_global_read(bytes); }
void detail::count_write(size_t bytes) { count_global_write(bytes); }

void detail::poll_global(const void* p, const void* value, size_t bytes, const char* instr) {
    if (in_kernel()) poll_volatile_load(p, value, bytes, instr);
}

void detail::misaligned(const void* p, size_t bytes, size_t align, const char* instr) {
    fault(instr, strprintf("%zu bytes at %p: the address is not %zu-byte aligned", bytes, p, align));
}

void detail::global_check(const void* p, size_t bytes, size_t align, GlobalOp op, const char* instr) {
    if (align > 1 && reinterpret_cast<uintptr_t>(p) % align != 0) misaligned(p, bytes, align, instr);
    if (g_launch.bounds) check_bounds(p, bytes, op, instr);
}

// A bounds-checked access of a launch that is not weak, aligned and inside the buffer the last
// read (write) hit: every check global_check makes passes.
// (Alignments are powers of two, alignof's; any other takes global_check.)
inline bool passes_fast(const void* p, size_t bytes, size_t align, bool write) {
    return g_launch.bounds && !g_launch.weak && (align & (align - 1)) == 0 &&
           (reinterpret_cast<uintptr_t>(p) & (align - 1)) == 0 && (write ? in_last_write(p, bytes) : in_last_read(p, bytes));
}

// The copy of one access: the sizes of ld/st.global inline, anything else (a record) by memcpy.
inline void copy_access(void* dst, const void* src, size_t bytes) {
    switch (bytes) {
        case 1: std::memcpy(dst, src, 1); break;
        case 2: std::memcpy(dst, src, 2); break;
        case 4: std::memcpy(dst, src, 4); break;
        case 8: std::memcpy(dst, src, 8); break;
        case 16: std::memcpy(dst, src, 16); break;
        default: std::memcpy(dst, src, bytes);
    }
}

// The full paths: every check, the weak mode's buffers.
[[gnu::noinline]] void load_checked(const void* p, void* out, size_t bytes, size_t align, GlobalOp op, const char* instr) {
    detail::global_check(p, bytes, align, op, instr);
    count_global_read(bytes);
    if (!g_launch.weak) {
        copy_access(out, p, bytes);
        return;
    }
    weak_load(p, out, bytes, op, instr);
    // A plain load may be served from L1 however long the line changes elsewhere: polling with it
    // is a spin that never ends (volatile and acquire loads are polls in global_load).
    if (op == GlobalOp::load) detail::poll_global(p, out, bytes, instr);
}

[[gnu::noinline]] void store_checked(void* p, const void* in, size_t bytes, size_t align, GlobalOp op, const char* instr) {
    detail::global_check(p, bytes, align, op, instr);
    count_global_write(bytes);
    if (!g_launch.weak) {
        copy_access(p, in, bytes);
        return;
    }
    if (op == GlobalOp::store_release) {  // what the thread stored before reaches memory first
        global_fence();
        std::memcpy(p, in, bytes);
        return;
    }
    weak_store(p, in, bytes);
}

void detail::global_load_slow(const void* p, void* out, size_t bytes, size_t align, GlobalOp op, const char* instr) {
    if (!passes_fast(p, bytes, align, false)) return load_checked(p, out, bytes, align, op, instr);
    count_global_read(bytes);
    copy_access(out, p, bytes);
}

void detail::global_store_slow(void* p, const void* in, size_t bytes, size_t align, GlobalOp op, const char* instr) {
    if (!passes_fast(p, bytes, align, true)) return store_checked(p, in, bytes, align, op, instr);
    count_global_write(bytes);
    copy_access(p, in, bytes);
}

void global_check_async_source(const void* p, size_t bytes, const char* instr) {
    // Inside the buffer the last read hit (the common case, copies come in runs): no call.
    if (g_launch.bounds && bytes > 0 && !in_last_read(p, bytes)) check_bounds(p, bytes, GlobalOp::async_copy, instr);
}

void global_read_async(const void* p, void* out, size_t bytes) {
    if (g_launch.weak) weak_load(p, out, bytes, GlobalOp::async_copy, nullptr);
    else copy_access(out, p, bytes);  // a cp.async's 16 bytes without a call
}

int global_atomic_add(int* p, int v, bool release) {
    const char* instr = release ? "atom.add.release.gpu.s32" : "atom.add.gpu.s32";
    const GlobalOp op = release ? GlobalOp::atomic_release : GlobalOp::atomic;
    detail::global_check(p, sizeof(int), alignof(int), op, instr);
    count_global_read(sizeof(int));
    count_global_write(sizeof(int));
    if (g_launch.weak) {
        BlockMem& m = block_mem();
        tick(m);
        if (release) global_fence();
        // Atomics are performed at the L2: the block's own earlier store of the line goes first.
        const uintptr_t line = reinterpret_cast<uintptr_t>(p) & ~(kLine - 1);
        drain_line(m, line);
        m.l1.erase(line);
        m.unreleased.erase(line);
        note_relaxed_handoff(m, p);
        observe_handoffs(m, p);
    }
    return std::atomic_ref<int>(*p).fetch_add(v, std::memory_order_seq_cst);
}

void global_fence() {
    // The weaker of two readings: a fence publishes every store of its block, not only the fencing
    // thread's. The PTX model's release is cumulative (stores ordered before the fence by a
    // barrier are published too), and telling those apart from unordered ones would need a
    // happens-before clock per thread; publishing all of them never reports correct code.
    if (g_launch.weak && in_kernel()) {
        BlockMem& m = block_mem();
        drain_all(m);
        m.l1.clear();
        m.unreleased.clear();
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void global_release() {
    if (g_launch.weak && in_kernel()) {
        drain_all(block_mem());
        block_mem().unreleased.clear();
    }
}

void global_acquire() {
    if (g_launch.weak && in_kernel()) block_mem().l1.clear();
}

void global_acquire_after(const std::vector<CtaScopeArrival>& cta_scope_arrivals) {
    global_acquire();
    if (!g_launch.weak || !in_kernel() || cta_scope_arrivals.empty()) return;
    std::vector<CtaScopeArrival>& from = thread_ext<CtaScopeHandoffs>().from;
    for (const CtaScopeArrival& a : cta_scope_arrivals) {
        auto it = std::find_if(from.begin(), from.end(), [&](const CtaScopeArrival& f) { return f.rank == a.rank; });
        if (it == from.end()) from.push_back(a);
        else *it = a;
    }
}

cudaError_t internal::global_launch_begin(const char* kernel) {
    LaunchMem& L = g_launch;
    L.buffers = t_declared ? *t_declared : std::vector<GlobalBuffer>{};
    L.bounds = t_declared != nullptr;
    L.weak = g_weak.load();
    L.pool.clear();
    L.pool_size.store(0);
    L.handoffs.clear();
    uint64_t seed = 0;
    L.rng = internal::current_seed(&seed) ? seed : 0x5eed;
    L.ranges.assign(1, BoundsRange{UINTPTR_MAX, 0, false});
    for (const GlobalBuffer& b : L.buffers)
        L.ranges.push_back({reinterpret_cast<uintptr_t>(b.base), reinterpret_cast<uintptr_t>(b.base) + b.bytes, b.writable});
    g_ranges = L.ranges.data();
    g_last_read.store(0);
    g_last_write.store(0);
    detail::g_weak_or_bounds = L.bounds || L.weak;
    for (const GlobalBuffer& b : L.buffers) {
        const char* arg = static_cast<const char*>(b.argument);
        const char* lo = static_cast<const char*>(b.base);
        std::string what;
        cudaError_t e = cudaSuccess;
        if (b.align > 1 && reinterpret_cast<uintptr_t>(arg) % b.align != 0) {
            what = strprintf("%p is not %zu-byte aligned", b.argument, b.align);
            e = cudaErrorMisalignedAddress;
        } else if (b.bytes > 0 && (arg < lo || arg >= lo + b.bytes)) {
            what = strprintf("%p lies outside %s", b.argument, describe(b).c_str());
            e = cudaErrorIllegalAddress;
        }
        if (!what.empty()) {
            const std::string line =
                strprintf("velko-sim: fault at the launch of %s: argument %s: %s", kernel, b.name, what.c_str());
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
            internal::set_last_fault(line);
            L.buffers.clear();
            L.bounds = false;
            reset_ranges();
            return e;
        }
    }
    return cudaSuccess;
}

void internal::global_launch_end() {
    LaunchMem& L = g_launch;
    if (L.weak) {  // the kernel boundary: everything reaches memory
        std::lock_guard<std::mutex> g(L.mu);
        for (auto& [line, l] : L.pool) write_line(line, l);
        L.pool.clear();
        L.pool_size.store(0);
    }
    L.buffers.clear();
    L.bounds = false;
    reset_ranges();
}

}  // namespace sim
