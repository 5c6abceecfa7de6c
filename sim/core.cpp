// Block executor of the simulated device: the threads of a block as fibers on one OS thread, a
// run queue, blocking/wake, hardware barriers, collective rendezvous, faults and the per-block /
// per-thread extension storage.

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/context/fiber.hpp>

#include "sim/core.h"
#include "sim/core_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VELKO_SIM_ASAN 1
#endif

namespace ctx = boost::context;
using sim::internal::LaunchState;

namespace sim {
namespace {
detail::FiberStackRange reserve_fiber_stacks();
}
detail::FiberStackRange detail::fiber_stacks = reserve_fiber_stacks();

std::string strprintf(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < int(sizeof buf)) return std::string(buf, size_t(std::max(n, 0)));
    std::string s(size_t(n), '\0');
    va_start(ap, fmt);
    vsnprintf(s.data(), size_t(n) + 1, fmt, ap);
    va_end(ap);
    return s;
}

namespace {

// A VELKO_SIM_SCHEDULE value: false for a malformed one.
bool parse_schedule(const char* setting, Schedule* out) {
    Schedule s;
    if (setting && *setting) {
        const std::string v = setting;
        const size_t colon = v.find(':');
        const std::string side = v.substr(0, colon);
        std::string who = colon == std::string::npos ? "" : v.substr(colon + 1);
        const bool group = who.rfind("wg", 0) == 0;
        if (group) who = who.substr(2);
        char* end = nullptr;
        const long n = who.empty() ? -1 : std::strtol(who.c_str(), &end, 10);
        if ((side != "ahead" && side != "behind") || n < 0 || n >= 32 || *end != '\0') return false;
        s.ahead = side == "ahead";
        s.behind = !s.ahead;
        s.first_warp = int(group ? 4 * n : n);
        s.warps = group ? 4 : 1;
    }
    *out = s;
    return true;
}

Schedule parse_schedule(const char* setting) {
    Schedule s;
    if (!parse_schedule(setting, &s))
        fatal(strprintf("VELKO_SIM_SCHEDULE '%s': expected ahead:<warp>, behind:<warp>, ahead:wg<g> or behind:wg<g>",
                        setting).c_str());
    return s;
}

std::mutex g_schedule_mu;
Schedule g_schedule = parse_schedule(std::getenv("VELKO_SIM_SCHEDULE"));

constexpr int kMaxThreads = 1024;
constexpr int kMaxWarps = kMaxThreads / 32;
constexpr int kNumBarriers = 16;
constexpr int kMaxExtSlots = 64;

// ---- small helpers -------------------------------------------------------------------------------

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// "0-127", "5", "0-3, 8-11" from sorted ids.
std::string ranges(const std::vector<int>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(ids[i]);
        if (j > i) out += "-" + std::to_string(ids[j]);
        i = j + 1;
    }
    return out;
}
std::string plural_threads(const std::vector<int>& ids) {
    return (ids.size() == 1 ? "thread " : "threads ") + ranges(ids);
}

size_t env_size(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    unsigned long long x = std::strtoull(v, &end, 10);
    return (end && *end == '\0') ? size_t(x) : fallback;
}

// ---- fiber stacks: fixed size, guard page, reused per OS thread ---------------------------------

#if defined(VELKO_SIM_ASAN)
// ASan clears a fiber stack's shadow at every swapcontext; below 512 KiB (64 KiB of shadow) that is
// a memset, above it an mmap call per switch, which is ~30x slower.
constexpr size_t kDefaultStackKiB = 448;
#else
constexpr size_t kDefaultStackKiB = 256;
#endif

// Every stack is a slot of one range reserved while the library loads (detail::fiber_stacks):
// slot size a power of two, a guard page at the slot's bottom, the fiber's FiberSelf record at its
// top, so a fiber finds its records from its stack pointer. Should the range be used up (or not
// reserved), stacks are mapped on their own and their fibers read the thread-locals instead.
constexpr size_t kReservedStackSlots = size_t(1) << 15;

size_t requested_stack_bytes() { return env_size("VELKO_SIM_STACK_KB", kDefaultStackKiB) * 1024; }
size_t page_bytes() { return size_t(sysconf(_SC_PAGESIZE)); }

struct StackSlots {
    std::mutex mu;
    size_t next = 0;          // slots [0, next) handed out
    std::vector<char*> free;  // returned by a pool that was destroyed
};
StackSlots& stack_slots() {
    static StackSlots* s = new StackSlots();  // leaked: pools may outlive static destruction
    return *s;
}

detail::FiberStackRange reserve_fiber_stacks() {
    detail::FiberStackRange r;
    const size_t slot = std::bit_ceil(requested_stack_bytes() + page_bytes() + detail::kFiberSelfBytes);
    const size_t span = slot * kReservedStackSlots;
    // Over-reserve by one slot so the range can start on a slot boundary.
    void* p = mmap(nullptr, span + slot, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return r;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + slot - 1) & ~uintptr_t(slot - 1);
    r.lo = lo;
    r.span = span;
    r.mask = slot - 1;
    return r;
}

struct StackPool {
    size_t size = requested_stack_bytes();
    size_t guard = page_bytes();
    std::vector<char*> free;    // slot bases (guard page first), either kind
    std::vector<char*> mine;    // slots of the reserved range this pool took

    ~StackPool() {
        StackSlots& g = stack_slots();
        std::lock_guard<std::mutex> lock(g.mu);
        for (char* b : free) {
            if (in_range(b)) g.free.push_back(b);
            else munmap(b, guard + size);
        }
    }
    static bool in_range(const char* b) {
        const detail::FiberStackRange& r = detail::fiber_stacks;
        return uintptr_t(b) - r.lo < r.span;
    }
    char* take_slot() {
        const detail::FiberStackRange& r = detail::fiber_stacks;
        if (r.span == 0) return nullptr;
        StackSlots& g = stack_slots();
        std::lock_guard<std::mutex> lock(g.mu);
        if (!g.free.empty()) {
            char* b = g.free.back();
            g.free.pop_back();
            return b;
        }
        if (g.next * (r.mask + 1) >= r.span) return nullptr;
        char* b = reinterpret_cast<char*>(r.lo + g.next * (r.mask + 1));
        void* p = mmap(b + guard, (r.mask + 1) - guard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        ++g.next;
        return b;
    }
    // A fresh stack whose FiberSelf record (if it has one) is `self`.
    ctx::stack_context allocate(const detail::FiberSelf& self) {
        char* base;
        if (!free.empty()) {
            base = free.back();
            free.pop_back();
        } else if (!(base = take_slot())) {
            void* p = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            base = static_cast<char*>(p);
            mprotect(base, guard, PROT_NONE);  // overflow faults instead of corrupting a neighbour
        }
        ctx::stack_context sc;
        if (in_range(base)) {
            const size_t slot = detail::fiber_stacks.mask + 1;
            char* top = base + slot - detail::kFiberSelfBytes;
            *reinterpret_cast<detail::FiberSelf*>(top) = self;
            sc.size = slot - guard - detail::kFiberSelfBytes;
            sc.sp = top;
        } else {
            sc.size = size;
            sc.sp = base + guard + size;
        }
#if defined(VELKO_SIM_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(sc.sp) - sc.size, sc.size);
#endif
        return sc;
    }
    void deallocate(ctx::stack_context& sc) { free.push_back(static_cast<char*>(sc.sp) - sc.size - guard); }
};

struct PooledStack {
    StackPool* pool;
    detail::FiberSelf self;
    detail::FiberSelf** record;  // set to the stack's FiberSelf record, or null when it has none
    ctx::stack_context allocate() {
        ctx::stack_context sc = pool->allocate(self);
        *record = StackPool::in_range(static_cast<char*>(sc.sp) - 1) ? static_cast<detail::FiberSelf*>(sc.sp) : nullptr;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept { pool->deallocate(sc); }
};

// ---- global registries -------------------------------------------------------------------------

std::vector<void (*)()>& thread_exit_hooks() {
    static std::vector<void (*)()> h;
    return h;
}
std::vector<void (*)()>& thread_record_exit_hooks() {
    static std::vector<void (*)()> h;
    return h;
}
std::vector<void (*)()>& block_end_hooks() {
    static std::vector<void (*)()> h;
    return h;
}
std::atomic<int> g_ext_slots{0};
// The destructor of each slot's type (one type per slot), recorded when a thread first makes one.
std::array<std::atomic<detail::ExtDrop>, kMaxExtSlots> g_thread_ext_drop{};

std::mutex g_fault_mu;
std::string g_last_fault;

// ---- per-block state -----------------------------------------------------------------------------

enum class St : uint8_t { unstarted, runnable, blocked, exited };

// Thread ids in arrival order, at most one entry per thread of a block: a fixed buffer, so an
// arrival is one store (a vector's push_back is a call with a capacity check on every arrival).
struct IdList {
    std::unique_ptr<int[]> ids{new int[kMaxThreads]};
    int n = 0;
    void push_back(int t) { ids[size_t(n++)] = t; }
    void clear() { n = 0; }
    bool empty() const { return n == 0; }
    const int* begin() const { return ids.get(); }
    const int* end() const { return ids.get() + n; }
    std::vector<int> sorted() const {
        std::vector<int> v(begin(), end());
        std::sort(v.begin(), v.end());
        return v;
    }
};

struct Rv;

using detail::ExtEntry;

// Two cache lines per thread, the per-thread records of a block contiguous: the scheduler, the
// collectives and setup_block walk them.
struct alignas(64) ThreadCtx {
    // What the scheduler and the collectives touch first, in the first cache line.
    ThreadInfo info{};
    St st = St::unstarted;
    bool tls_self = false;       // its stack has no FiberSelf record: the thread-locals name it
    int poll_streak = 0;         // see poll_epoch
    const char* what = nullptr;  // while blocked
    Rv* rv = nullptr;            // rendezvous waited in
    void* payload = nullptr;     // own payload of the pending rendezvous
    ctx::fiber fiber;
    detail::FiberSelf* record = nullptr;  // its fiber's stack record (null when tls_self)
    // Spin polls: consecutive failed polls while the cluster's progress count stayed poll_epoch.
    uint64_t poll_epoch = 0;
    const char* poll_what = nullptr;
    LazyText poll_lazy;  // in place of poll_what, when set
    LazyText what_lazy;  // in place of what (while blocked), when set
    // A bit per extension slot this thread made a record in (the records: Runner::thread_ext), so a
    // block whose threads never use one drops nothing.
    uint64_t ext_used = 0;
};
static_assert(sizeof(ThreadCtx) == 128);

// A fiber whose thread exited, waiting for the next thread of a block of the same executor slot:
// it runs thread_main in a loop, so a thread costs two switches and no fiber creation.
struct ParkedFiber {
    ctx::fiber fiber;
    detail::FiberSelf* record;  // its stack's FiberSelf record (null: the thread-locals name the thread)
};

std::string wait_text(const ThreadCtx& t) {
    return t.what_lazy.text ? t.what_lazy.text(t.what_lazy.ctx) : std::string(t.what ? t.what : "?");
}
std::string poll_text(const ThreadCtx& t) {
    return t.poll_lazy.text ? t.poll_lazy.text(t.poll_lazy.ctx) : std::string(t.poll_what ? t.poll_what : "?");
}

// A pending collective: members are lanes `mask` of the warp starting at `wbase` (single warp) or
// the range [first, first+count).
struct Rv {
    bool active = false;
    const char* instr = nullptr;
    bool warp_form = false;   // payload array indexed by lane (else by range position)
    bool single_warp = false;
    int first = 0, count = 0;
    int wbase = 0;
    uint32_t mask = 0;
    int arrived = 0, expected = 0;
    IdList waiters;
    // Multi-warp groups: threads of each warp blocked in this group (Runner::range_waiting counts the
    // same over all groups). Released when the group completes, not when each woken thread runs:
    // a woken thread that has not run yet is runnable, which the crossed-collective check passes, so
    // counting it would only make the next collective of its warp look at every lane.
    std::array<uint8_t, kMaxWarps> warp_waiting{};
    bool desc_ready = false;  // desc is formatted only when a report needs it
    char desc[96] = {};

    bool member(int tid) const {
        if (single_warp) {
            int l = tid - wbase;
            return l >= 0 && l < 32 && ((mask >> l) & 1u);
        }
        return tid >= first && tid < first + count;
    }
    bool same_group(bool wf, int f, int c, uint32_t m) const {
        return warp_form == wf && first == f && count == c && mask == m;
    }
};

struct Barrier {
    unsigned count = 0;  // 0: no phase in progress
    unsigned arrived = 0;
    IdList waiters;
    IdList arrivers;                 // threads arrived in the phase in progress (sync and arrive)
    std::vector<uint8_t> has_arrived;  // by thread id, for the phase in progress
    char desc[64] = {};
    detail::HbClock hb, hb_done;     // the arrivals' releases in the phase in progress, in the one completed last
};

struct Executor;

struct Runner {
    BlockInfo blk{};
    Executor* ex = nullptr;
    bool ended = false;  // every thread exited and the block-end hooks ran
    std::unique_ptr<ThreadCtx[]> threads{new ThreadCtx[kMaxThreads]};
    // Extension records of thread i by slot: row i (made on first use).
    std::unique_ptr<void*[]> thread_ext{new void*[size_t(kMaxThreads) * kMaxExtSlots]()};
    void** ext_of(const ThreadCtx& t) { return thread_ext.get() + size_t(t.info.tid) * kMaxExtSlots; }
    int live = 0;
    int exited = 0;
    // Run queue: a ring of thread ids (each at most once).
    std::vector<int> ring = std::vector<int>(kMaxThreads);
    int head = 0, qsize = 0;

    ctx::fiber sched;  // the scheduler's continuation while a fiber runs
    ThreadCtx* running = nullptr;
    bool aborted = false;
    bool unwinding = false;
    LaunchState* launch = nullptr;
    uint64_t linear = 0;
    bool seeded = false;
    uint64_t rng = 0;

    std::array<Barrier, kNumBarriers> bars;
    uint32_t bars_open = 0;  // a bit per barrier with a phase in progress (count != 0)
    std::array<Rv, kMaxWarps> warp_rv;
    std::vector<std::unique_ptr<Rv>> range_rv;  // multi-warp groups (active or free)
    std::array<int, kMaxWarps> range_waiting{};  // threads of each warp blocked in a multi-warp group
    int range_active = 0;                         // multi-warp groups pending (active in range_rv)
    std::array<uint8_t, kMaxWarps> warp_exited{};  // exited threads of each warp
    std::vector<void*> scratch = std::vector<void*>(kMaxThreads);

    std::array<ExtEntry, kMaxExtSlots> block_ext{};
    std::vector<internal::PrintEntry> prints;

    char* smem_buf = nullptr;
    size_t smem_cap = 0;
    StackPool stacks;
    std::vector<ParkedFiber> parked;  // after stacks: destroyed (unwound) while the pool lives

    ~Runner() {
        if (smem_buf) internal::free_shared_window(smem_buf);
    }

    // The default schedule takes the thread woken last (the ring's tail): the lanes a collective
    // just released run on while their stacks are still in the host's caches, where taking the
    // head would come back to each only after every other runnable thread had run (those cold
    // switches were a seventh of a step). A thread that yields or polls goes to the head, behind
    // every other, so a spin loop cannot keep the rest from running. Under a seed or a bias the
    // picks are those pop_chosen makes from the head, as before (their sequences are pinned).
    bool lifo() const { return bias == Bias::none && !seeded; }
    void push(int t) {
        ring[size_t((head + qsize) % kMaxThreads)] = t;
        ++qsize;
    }
    // A thread giving way: last in line.
    void push_behind(int t) {
        if (!lifo()) return push(t);
        head = head == 0 ? kMaxThreads - 1 : head - 1;
        ring[size_t(head)] = t;
        ++qsize;
    }
    // Bias of the schedule (VELKO_SIM_SCHEDULE): warps [bias_lo, bias_hi) run whenever they can
    // (ahead) or only when nothing else can (behind), so one side gets far ahead of the other.
    enum class Bias : uint8_t { none, ahead, behind } bias = Bias::none;
    int bias_lo = 0, bias_hi = 0;
    int held_back = 0;  // consecutive picks that passed over a runnable held-back thread

    int pop() {
        if (lifo()) {
            --qsize;
            return ring[size_t((head + qsize) % kMaxThreads)];
        }
        return pop_chosen();
    }
    // Under a seed or a bias: the pick those make.
    __attribute__((noinline)) int pop_chosen() {
        if (bias != Bias::none && qsize > 1) {
            // A held-back warp still runs now and then, so a thread that polls for it cannot spin forever.
            constexpr int kMaxHoldBack = 4096;
            int preferred = 0;
            for (int i = 0; i < qsize; ++i) {
                const int w = ring[size_t((head + i) % kMaxThreads)] / 32;
                preferred += ((w >= bias_lo && w < bias_hi) == (bias == Bias::ahead));
            }
            if (bias == Bias::behind && preferred < qsize && preferred > 0 && ++held_back > kMaxHoldBack) {
                held_back = 0;
                preferred = 0;
            }
            if (preferred > 0 && preferred < qsize) {
                int k = seeded ? int(splitmix(rng) % uint64_t(preferred)) : 0;
                for (int i = 0; i < qsize; ++i) {
                    const int w = ring[size_t((head + i) % kMaxThreads)] / 32;
                    if (((w >= bias_lo && w < bias_hi) == (bias == Bias::ahead)) && k-- == 0) {
                        std::swap(ring[size_t((head + i) % kMaxThreads)], ring[size_t(head)]);
                        break;
                    }
                }
                int t = ring[size_t(head)];
                head = (head + 1) % kMaxThreads;
                --qsize;
                return t;
            }
        }
        if (seeded && qsize > 1) {
            int i = int(splitmix(rng) % uint64_t(qsize));
            std::swap(ring[size_t((head + i) % kMaxThreads)], ring[size_t(head)]);
        }
        int t = ring[size_t(head)];
        head = (head + 1) % kMaxThreads;
        --qsize;
        return t;
    }
};

// The blocks of one cluster, run as fibers on one OS thread.
struct ClusterWork {
    void (*fn)(void*);
    void* ctx;
    Runner* issuer;
    ThreadInfo* thread;  // the issuing thread (named by a fault in the work), may be null
};
struct Executor {
    std::vector<std::unique_ptr<Runner>> runners;  // by cluster rank; [0, size) in use
    int size = 0;
    int next = 0;            // round-robin position over the blocks
    uint64_t progress = 0;   // events that may change what a poll sees
    int spin_limit = int(env_size("VELKO_SIM_SPIN_LIMIT", size_t(kSpinLimit)));
    std::vector<ClusterWork> work;
    bool seeded = false;
    uint64_t rng = 0;
    LaunchState* launch = nullptr;
    Runner* entered = nullptr;  // the block the thread-locals name (enter_block)
    ThreadCtx* handoff_from = nullptr;  // a thread switching directly to another (suspend)
    Runner* handoff_block = nullptr;    // its block (whose parked list takes it if it exited)

    // Whether a suspending or exiting thread may switch straight to the next pick: some block of the
    // cluster has a runnable thread and the launch is not stopping (any_runnable() && !stopped()).
    bool can_hand_off() const;
    bool any_runnable() const {
        for (int i = 0; i < size; ++i)
            if (runners[size_t(i)]->qsize > 0) return true;
        return false;
    }
};

// The running block (switched with the running fiber) and this OS thread's executor.
thread_local Runner* tl_runner = nullptr;
thread_local Executor* tl_exec = nullptr;

// An OS thread's executor lives as long as the thread. The pool's threads never end, but a host
// program's calling threads come and go (each runs blocks of its own launches): when one ends, its
// runners' fiber stacks, shared windows and records go back to the process-wide pools for the
// next thread. A pthread key holds it rather than a thread_local with a destructor: that would add
// a guard to the extension's static TLS, which is close to what a dlopened library is given
// (glibc's optional static TLS, 512 bytes by default, shared with every library loaded later).
void drop_executor(void* p) {
    tl_exec = nullptr;
    delete static_cast<Executor*>(p);
}
pthread_key_t executor_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, &drop_executor) != 0) fatal("pthread_key_create failed for the executor");
        return k;
    }();
    return key;
}
Executor& executor() {
    if (!tl_exec) {
        tl_exec = new Executor();
        pthread_setspecific(executor_key(), tl_exec);
    }
    return *tl_exec;
}

// Makes r the running block: the model state, the builtins and the shared window follow it.
void enter_block(Runner& r) {
    if (r.ex->entered == &r) return;
    r.ex->entered = &r;
    tl_runner = &r;
    detail::cur_block = &r.blk;
    shared_memory = r.blk.smem;
}

// The running block's executor records: from the fiber's own record on a simulator stack, else
// from the thread-locals (which enter_block/resume/suspend keep equal to it).
Runner* cur_runner() {
    if (const detail::FiberSelf* f = detail::fiber_self()) return static_cast<Runner*>(f->runner);
    return tl_runner;
}
ThreadCtx& self() {
    if (const detail::FiberSelf* f = detail::fiber_self()) return *static_cast<ThreadCtx*>(f->thread_ctx);
    return *tl_runner->running;
}
bool on_fiber() { return detail::fiber_self() != nullptr || (tl_runner && tl_runner->running); }

// ---- faults --------------------------------------------------------------------------------------

struct BlockAbort {};  // thrown when a fault is raised outside a fiber (scheduler, block-end hooks)

std::string block_str(const BlockInfo& b) {
    return strprintf("(%u,%u,%u)", b.block_idx.x, b.block_idx.y, b.block_idx.z);
}

// Records the first fault of the launch: printed, kept for last_fault(), launch aborted.
void raise_fault(Runner& r, const std::string& line) {
    r.aborted = true;
    bool first = false;
    {
        std::lock_guard<std::mutex> g(r.launch->mu);
        if (r.launch->fault.empty()) {
            r.launch->fault = line;
            first = true;
        }
    }
    r.launch->aborted.store(true, std::memory_order_relaxed);
    if (first) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        internal::set_last_fault(line);
    }
}

bool stopped(const Executor& ex) {
    for (int i = 0; i < ex.size; ++i)
        if (ex.runners[size_t(i)]->aborted) return true;
    return ex.launch->aborted.load(std::memory_order_relaxed);
}

bool Executor::can_hand_off() const {
    bool runnable = false;
    for (int i = 0; i < size; ++i) {
        const Runner& x = *runners[size_t(i)];
        if (x.aborted) return false;
        runnable |= x.qsize > 0;
    }
    return runnable && !launch->aborted.load(std::memory_order_relaxed);
}

// The block whose thread runs next (null: none is runnable): round-robin over the cluster's blocks,
// or one at random under a seed.
__attribute__((noinline)) Runner* pick_block_of_cluster(Executor& ex) {
    Runner* pick = nullptr;
    if (ex.seeded) {
        int runnable = 0;
        for (int i = 0; i < ex.size; ++i) runnable += ex.runners[size_t(i)]->qsize > 0;
        if (runnable > 0) {
            int k = int(splitmix(ex.rng) % uint64_t(runnable));
            for (int i = 0; i < ex.size && !pick; ++i)
                if (ex.runners[size_t(i)]->qsize > 0 && k-- == 0) pick = ex.runners[size_t(i)].get();
        }
    } else {
        for (int i = 0, k = ex.next; i < ex.size && !pick; ++i, k = k + 1 == ex.size ? 0 : k + 1) {
            Runner* c = ex.runners[size_t(k)].get();
            if (c->qsize > 0) pick = c;
        }
        ex.next = ex.next + 1 == ex.size ? 0 : ex.next + 1;
    }
    return pick;
}
// At every switch: a lone block without a seed has nothing to choose (and draws nothing).
inline __attribute__((always_inline)) Runner* pick_block(Executor& ex) {
    if (ex.size == 1 && !ex.seeded) {
        Runner* r = ex.runners[0].get();
        return r->qsize > 0 ? r : nullptr;
    }
    return pick_block_of_cluster(ex);
}

void start_fiber(Runner& r, ThreadCtx& t);

// On a thread's fiber that was just switched to: `from` is the continuation of what switched, the
// scheduler's (kept in the block's sched) or a thread's that handed off to this one (suspend).
inline __attribute__((always_inline)) void switched_in(Runner& r, ctx::fiber&& from) {
    Executor& ex = *r.ex;
    if (ThreadCtx* t = ex.handoff_from) {
        if (t->st == St::exited) ex.handoff_block->parked.push_back({std::move(from), t->record});
        else t->fiber = std::move(from);
        ex.handoff_from = nullptr;
    } else {
        r.sched = std::move(from);
    }
}

// Switches from thread me of r straight to next of nb, picked by the scheduler, as the scheduler
// would: nb takes over the scheduler's continuation and the thread-locals if it is another block.
// Returns what switches back to me's fiber.
// Inlined into its two callers: one frame fewer on the stack a resumed fiber first reads.
inline __attribute__((always_inline)) ctx::fiber hand_off(Runner& r, ThreadCtx& me, Runner& nb, ThreadCtx& next) {
    Executor& ex = *r.ex;
    if (&nb != &r) {
        nb.sched = std::move(r.sched);
        r.running = nullptr;
        enter_block(nb);
    }
    nb.running = &next;
    if (next.st == St::unstarted) start_fiber(nb, next);
    ex.handoff_from = &me;
    ex.handoff_block = &r;
    return std::move(next.fiber).resume();
}

// Switches from the running thread to another. Where the scheduler loop (run_cluster) would only
// pick the next thread and resume it, the running fiber does that itself and switches to it
// directly: the same picks in the same order (under a seed the same random draws), one switch
// instead of two. Whatever else the loop does (deferred cluster work, ending blocks, the deadlock
// check, an aborted launch) still goes through it. Invariant: the running thread's block holds
// the scheduler's continuation in sched, and ex.entered is that block.
void suspend() {
    Runner& r = *cur_runner();
    Executor& ex = *r.ex;
    ThreadCtx* me = r.running;
    ctx::fiber got;
    if (!r.unwinding && ex.work.empty() && ex.can_hand_off()) {
        Runner& nb = *pick_block(ex);
        ThreadCtx& next = nb.threads[size_t(nb.pop())];
        if (&next == me) return;  // picked again: it keeps running
        if (me->tls_self) detail::cur_thread = nullptr;
        got = hand_off(r, *me, nb, next);
    } else {
        got = std::move(r.sched).resume();
    }
    switched_in(r, std::move(got));
    r.running = me;
    if (me->tls_self) detail::cur_thread = &me->info;  // else nothing on this fiber reads it
}

[[noreturn]] void abandon_fiber() {
    // Never resumed again: the scheduler unwinds this fiber's stack when it aborts the block.
    for (;;) suspend();
}

// ---- scheduling ----------------------------------------------------------------------------------

void do_block(ThreadCtx& t, const char* what, LazyText lazy = {}) {
    t.st = St::blocked;
    t.what = what;
    t.what_lazy = lazy;
    suspend();
}

inline __attribute__((always_inline)) void do_wake(Runner& r, int tid) {
    ThreadCtx& t = r.threads[size_t(tid)];
    if (t.st != St::blocked) fatal(strprintf("wake of thread %d which is not blocked", tid).c_str());
    t.st = St::runnable;
    t.what = nullptr;
    t.what_lazy = {};
    r.push(tid);
    ++r.ex->progress;
}

void seeded_yield(Runner& r) {
    if ((r.seeded || r.bias != Runner::Bias::none) && r.ex->any_runnable()) {
        r.push(r.running->info.tid);
        suspend();
    }
}

// ---- thread lifecycle ----------------------------------------------------------------------------

std::string rv_members(const Rv& rv) {
    return rv.single_warp && rv.warp_form ? strprintf("mask 0x%08x", rv.mask)
                                          : strprintf("threads %d-%d", rv.first, rv.first + rv.count - 1);
}
const char* rv_desc(Rv& rv) {
    if (!rv.desc_ready) {
        std::snprintf(rv.desc, sizeof rv.desc, "%s (%s)", rv.instr, rv_members(rv).c_str());
        rv.desc_ready = true;
    }
    return rv.desc;
}

void check_exit(Runner& r, ThreadCtx& t) {
    const int tid = t.info.tid;
    Rv& wrv = r.warp_rv[size_t(t.info.warp)];
    if (wrv.active && wrv.member(tid))
        fault("exit", strprintf("divergent warp: lane %d exited while %s wait at %s", t.info.lane,
                                plural_threads(wrv.waiters.sorted()).c_str(), rv_desc(wrv)));
    for (size_t i = 0; r.range_active > 0 && i < r.range_rv.size(); ++i)
        if (Rv* rv = r.range_rv[i].get(); rv->active && rv->member(tid))
            fault("exit", strprintf("thread exited while %s wait for it at %s",
                                    plural_threads(rv->waiters.sorted()).c_str(), rv_desc(*rv)));
    // A thread that already arrived in the phase in progress (bar.arrive, then exit) has counted.
    for (uint32_t open = r.bars_open; open; open &= open - 1) {
        Barrier& b = r.bars[size_t(std::countr_zero(open))];
        if (b.count >= unsigned(r.blk.num_threads) && !b.waiters.empty() &&
            !(size_t(tid) < b.has_arrived.size() && b.has_arrived[size_t(tid)])) {
            const std::vector<int> w = b.waiters.sorted();
            fault("exit", strprintf("thread exited while %s wait at %s, which counts every thread of the block",
                                    plural_threads(w).c_str(), b.desc));
        }
    }
}

void thread_main(Runner& r, ThreadCtx& t) {
    std::string err;
    try {
        r.launch->kernel->trampoline(r.launch->args);
    } catch (const ctx::detail::forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        err = e.what();
    } catch (...) {
        err = "unknown exception";
    }
    if (!err.empty()) fault("exception", "the kernel threw: " + err);  // outside the handler: no fiber switch in a catch
    for (auto hook : thread_exit_hooks()) hook();
    if (t.ext_used)  // most threads of a block with no work made none
        for (auto hook : thread_record_exit_hooks()) hook();
    check_exit(r, t);
    t.st = St::exited;
    --r.live;
    ++r.exited;
    ++r.warp_exited[size_t(t.info.warp)];
    ++r.ex->progress;
}

detail::FiberSelf fiber_self_of(Runner& r, ThreadCtx& t) {
    return detail::FiberSelf{&t.info, &r.blk, &r, &t, r.ext_of(t), r.block_ext.data()};
}

// Thread t takes over a fiber whose thread exited (its stack record, if any, now names t).
void adopt_fiber(Runner& r, ThreadCtx& t, detail::FiberSelf* record) {
    t.st = St::runnable;
    t.record = record;
    if (record) *record = fiber_self_of(r, t);
    t.tls_self = !record;
}

// On the fiber of thread `me` of r, which just exited: what the scheduler loop would do next. Where
// that is only to pick the next thread and resume it, the fiber does it itself: an unstarted
// thread of the same block runs on this very fiber (the parked fiber the scheduler would give it),
// no switch at all; another thread is switched to directly, this fiber parked on the way. Anything
// else (ending the block, deferred work, the deadlock check, an aborted launch) goes through the
// scheduler. Returns when this fiber is to run r.running.
void after_exit(Runner& r, ThreadCtx& me) {
    Executor& ex = *r.ex;
    if (me.tls_self) detail::cur_thread = nullptr;
    if (r.live > 0 && ex.work.empty() && ex.can_hand_off()) {
        Runner& nb = *pick_block(ex);
        ThreadCtx& next = nb.threads[size_t(nb.pop())];
        if (&nb == &r && next.st == St::unstarted) {
            adopt_fiber(r, next, me.record);
            r.running = &next;
            return;
        }
        switched_in(r, hand_off(r, me, nb, next));
        return;
    }
    switched_in(r, std::move(r.sched).resume());  // parked; resumed for the next thread
}

// Gives thread t a fiber: a parked one or a new one. The fiber runs the thread it is resumed for
// (r.running) and, once that exited, the next (after_exit), or parks itself by switching away; the
// scheduler (resume below) or the thread it switched to keeps it for a later thread.
void start_fiber(Runner& r, ThreadCtx& t) {
    if (!r.parked.empty()) {
        ParkedFiber& p = r.parked.back();
        t.fiber = std::move(p.fiber);
        adopt_fiber(r, t, p.record);
        r.parked.pop_back();
        return;
    }
    t.st = St::runnable;
    const detail::FiberSelf self = fiber_self_of(r, t);
    t.fiber = ctx::fiber(std::allocator_arg, PooledStack{&r.stacks, self, &t.record}, [&r](ctx::fiber&& s) {
        switched_in(r, std::move(s));
        for (;;) {
            ThreadCtx& me = *r.running;
            if (me.tls_self) detail::cur_thread = &me.info;  // else nothing on this fiber reads it
            thread_main(r, me);
            after_exit(r, me);
        }
        return std::move(r.sched);
    });
    t.tls_self = !t.record;
}

// Runs thread tid of r until some thread switches back to the scheduler: it or one it handed off
// to (suspend), maybe of another block of the cluster. Returns that thread's block.
Runner& resume(Runner& r, int tid) {
    ThreadCtx& t = r.threads[size_t(tid)];
    r.running = &t;
    if (t.st == St::unstarted) start_fiber(r, t);
    ctx::fiber back = std::move(t.fiber).resume();
    Runner& b = *r.ex->entered;
    ThreadCtx& last = *b.running;
    last.fiber = std::move(back);
    b.running = nullptr;
    if (last.tls_self) detail::cur_thread = nullptr;
    if (last.st == St::exited) b.parked.push_back({std::move(last.fiber), last.record});
    return b;
}

std::string deadlock_report(Runner& r) {
    // Group blocked threads by what they wait on, in order of the first waiter.
    std::vector<std::pair<std::string, std::vector<int>>> groups;
    std::vector<int> exited;
    for (int i = 0; i < r.blk.num_threads; ++i) {
        ThreadCtx& t = r.threads[size_t(i)];
        if (t.st == St::exited) {
            exited.push_back(i);
            continue;
        }
        if (t.st != St::blocked) continue;
        if (t.rv) rv_desc(*t.rv);
        std::string w = wait_text(t);
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == w; });
        if (it == groups.end()) groups.push_back({w, {i}});
        else it->second.push_back(i);
    }
    std::string s;
    for (auto& g : groups) {
        if (!s.empty()) s += "; ";
        s += plural_threads(g.second) + " at " + g.first;
    }
    if (!exited.empty()) s += "; " + plural_threads(exited) + " exited";
    return s;
}

void drop_ext(Runner& r) {
    for (int i = 0; i < r.blk.num_threads; ++i) {
        ThreadCtx& t = r.threads[size_t(i)];
        void** ext = r.ext_of(t);
        while (t.ext_used) {  // highest slot first
            const int k = 63 - std::countl_zero(t.ext_used);
            t.ext_used &= ~(uint64_t(1) << k);
            g_thread_ext_drop[size_t(k)].load(std::memory_order_relaxed)(ext[size_t(k)]);
            ext[size_t(k)] = nullptr;
        }
    }
    for (size_t k = r.block_ext.size(); k-- > 0;)
        if (r.block_ext[k].p) {
            r.block_ext[k].drop(r.block_ext[k].p);
            r.block_ext[k] = {};
        }
}

void unwind_all(Runner& r) {
    r.unwinding = true;
    for (int i = 0; i < r.blk.num_threads; ++i) {
        ThreadCtx& t = r.threads[size_t(i)];
        if (t.fiber) {
            r.running = &t;
            detail::cur_thread = &t.info;
            t.fiber = ctx::fiber();  // resumes it with forced_unwind: its stack frames are destroyed
        }
    }
    r.running = nullptr;
    detail::cur_thread = nullptr;
    r.unwinding = false;
}

void setup_block(Runner& r, LaunchState& L, uint64_t cluster_linear, uint32_t rank) {
    r.launch = &L;
    r.aborted = false;
    r.ended = false;
    BlockInfo& b = r.blk;
    const dim3 cd = L.cluster;
    const uint64_t ncx = L.grid.x / cd.x, ncy = L.grid.y / cd.y;
    b.cluster_dim = cd;
    b.cluster_idx = uint3{unsigned(cluster_linear % ncx), unsigned((cluster_linear / ncx) % ncy),
                          unsigned(cluster_linear / (ncx * ncy))};
    b.cluster_ctaid = uint3{rank % cd.x, (rank / cd.x) % cd.y, rank / (cd.x * cd.y)};
    b.cluster_rank = rank;
    b.cluster_size = cd.x * cd.y * cd.z;
    b.explicit_cluster = L.explicit_cluster;
    b.seeded = L.seeded;
    b.seed = L.seed;
    b.block_idx = uint3{b.cluster_idx.x * cd.x + b.cluster_ctaid.x, b.cluster_idx.y * cd.y + b.cluster_ctaid.y,
                        b.cluster_idx.z * cd.z + b.cluster_ctaid.z};
    r.linear = b.block_idx.x + uint64_t(L.grid.x) * (b.block_idx.y + uint64_t(L.grid.y) * b.block_idx.z);
    const uint64_t linear = r.linear;
    b.block_dim = L.block;
    b.grid_dim = L.grid;
    b.num_threads = int(L.block.x * L.block.y * L.block.z);
    b.counters = LaunchCounters{};

    // Dynamic window: 4096-byte aligned, filled with a NaN pattern (shared memory is not zeroed).
    if (!r.smem_buf) {
        r.smem_buf = internal::alloc_shared_window();
        r.smem_cap = internal::shared_window_capacity();
    }
    if (L.smem > r.smem_cap) fatal("dynamic shared memory beyond the simulator's window slot");
#if defined(VELKO_SIM_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(r.smem_buf, r.smem_cap);
#endif
    std::memset(r.smem_buf, 0xff, L.smem);
#if defined(VELKO_SIM_ASAN)
    ASAN_POISON_MEMORY_REGION(r.smem_buf + L.smem, r.smem_cap - L.smem);
#endif
    b.smem = r.smem_buf;
    b.smem_size = L.smem;
    internal::reset_shared_window(b.smem, b.smem_size, b.num_threads);

    r.live = b.num_threads;
    r.exited = 0;
    r.head = 0;
    r.qsize = 0;
    r.seeded = L.seeded;
    {
        const Schedule s = current_schedule();
        r.bias = s.ahead ? Runner::Bias::ahead : s.behind ? Runner::Bias::behind : Runner::Bias::none;
        r.bias_lo = s.first_warp;
        r.bias_hi = s.first_warp + s.warps;
        r.held_back = 0;
    }
    const bool lifo = r.lifo();
    // One pass over the thread records, the thread index counted up (x fastest) rather than divided.
    uint3 idx{0, 0, 0};
    for (int i = 0; i < b.num_threads; ++i) {
        ThreadCtx& t = r.threads[size_t(i)];
        t.info.thread_idx = idx;
        if (++idx.x == L.block.x) {
            idx.x = 0;
            if (++idx.y == L.block.y) {
                idx.y = 0;
                ++idx.z;
            }
        }
        t.info.tid = i;
        t.info.warp = i / 32;
        t.info.lane = i % 32;
        t.st = St::unstarted;
        t.what = nullptr;
        t.what_lazy = {};
        t.rv = nullptr;
        t.payload = nullptr;
        t.poll_epoch = 0;
        t.poll_streak = 0;
        t.poll_what = nullptr;
        t.poll_lazy = {};
        r.ring[size_t(i)] = lifo ? b.num_threads - 1 - i : i;  // thread 0 first
    }
    r.qsize = b.num_threads;
    r.bars_open = 0;
    for (Barrier& bar : r.bars) {
        bar.count = bar.arrived = 0;
        bar.waiters.clear();
        bar.arrivers.clear();
        bar.has_arrived.clear();
    }
    for (Rv& rv : r.warp_rv) {
        rv.active = false;
        rv.waiters.clear();
    }
    for (auto& rv : r.range_rv) {
        rv->active = false;
        rv->waiters.clear();
        rv->warp_waiting.fill(0);
    }
    r.range_waiting.fill(0);
    r.range_active = 0;
    r.warp_exited.fill(0);
    r.prints.clear();
    uint64_t s = L.seed ^ (linear * 0xd1342543de82ef95ull);
    r.rng = splitmix(s);
}

void finish_block(Runner& r) {
    LaunchState& L = *r.launch;
    BlockInfo& b = r.blk;
    b.counters.blocks += 1;
    b.counters.threads += uint64_t(b.num_threads);
    std::lock_guard<std::mutex> g(L.mu);
    LaunchCounters& c = L.counters;
    c.global_read_bytes += b.counters.global_read_bytes;
    c.global_write_bytes += b.counters.global_write_bytes;
    c.mma_m64n64k16 += b.counters.mma_m64n64k16;
    c.mma_m64n256k16 += b.counters.mma_m64n256k16;
    c.mma_other += b.counters.mma_other;
    c.barrier_waits += b.counters.barrier_waits;
    c.shared_read_bytes += b.counters.shared_read_bytes;
    c.shared_write_bytes += b.counters.shared_write_bytes;
    c.blocks += b.counters.blocks;
    c.threads += b.counters.threads;
    for (auto& p : r.prints) L.prints.push_back(std::move(p));
    r.prints.clear();
}

// ---- rendezvous ----------------------------------------------------------------------------------

void rendezvous_impl(const char* instr, bool warp_form, int first, int count, uint32_t mask, void* payload,
                     CollectiveFn complete, void* cctx) {
    if (!on_fiber()) fatal(strprintf("%s outside a kernel thread", instr).c_str());
    Runner& r = *cur_runner();
    ThreadCtx& me = self();
    const int tid = me.info.tid;
    const int n = r.blk.num_threads;

    // Normalise the group: single-warp groups share the warp's slot, so two different collectives
    // of one warp meet there and the mismatch is seen.
    bool single_warp;
    int wbase;
    if (warp_form) {
        wbase = me.info.warp * 32;
        const int lanes = std::min(32, n - wbase);
        const uint32_t exist = lanes >= 32 ? 0xffffffffu : ((1u << lanes) - 1u);
        if (!((mask >> me.info.lane) & 1u))
            fault(instr, strprintf("lane %d is not in the member mask 0x%08x", me.info.lane, mask));
        mask &= exist;
        single_warp = true;
        first = wbase;
        count = 32;
    } else {
        if (count < 1 || first < 0 || first + count > n)
            fault(instr, strprintf("group threads %d-%d outside the block of %d threads", first, first + count - 1, n));
        if (tid < first || tid >= first + count)
            fault(instr, strprintf("thread is not a member of threads %d-%d", first, first + count - 1));
        wbase = (first / 32) * 32;
        single_warp = (first / 32) == ((first + count - 1) / 32);
        mask = single_warp ? uint32_t(((count >= 32) ? 0xffffffffull : ((1ull << count) - 1ull)) << (first - wbase)) : 0;
    }

    Rv* rv = nullptr;
    if (single_warp) {
        rv = &r.warp_rv[size_t(wbase / 32)];
    } else {
        for (auto& p : r.range_rv)
            if (p->active && p->first == first && p->count == count) {
                rv = p.get();
                break;
            }
        if (!rv)
            for (auto& p : r.range_rv)
                if (!p->active) {
                    rv = p.get();
                    break;
                }
        if (!rv) {
            r.range_rv.push_back(std::make_unique<Rv>());
            rv = r.range_rv.back().get();
        }
    }

    if (rv->active) {
        if ((rv->instr != instr && std::strcmp(rv->instr, instr) != 0) || !rv->same_group(warp_form, first, count, mask)) {
            Rv probe;
            probe.warp_form = warp_form;
            probe.single_warp = single_warp;
            probe.first = first;
            probe.count = count;
            probe.mask = mask;
            fault(instr, strprintf("divergent %s: arrived with %s while %s wait at %s", single_warp ? "warp" : "group",
                                   rv_members(probe).c_str(), plural_threads(rv->waiters.sorted()).c_str(), rv_desc(*rv)));
        }
    } else {
        rv->active = true;
        rv->instr = instr;
        rv->warp_form = warp_form;
        rv->single_warp = single_warp;
        rv->first = first;
        rv->count = count;
        rv->wbase = wbase;
        rv->mask = mask;
        rv->arrived = 0;
        rv->expected = single_warp ? std::popcount(mask) : count;
        rv->waiters.clear();
        rv->desc_ready = false;
        r.range_active += !single_warp;
        const bool any_exited = single_warp ? r.warp_exited[size_t(wbase / 32)] > 0 : r.exited > 0;
        for (int m = single_warp ? wbase : first; any_exited && m < (single_warp ? wbase + 32 : first + count); ++m)
            if (m < n && rv->member(m) && r.threads[size_t(m)].st == St::exited)
                fault(instr, strprintf("divergent %s: member thread %d (lane %d) has exited",
                                       single_warp ? "warp" : "group", m, m % 32));
    }

    // A lane of this warp that this collective needs, blocked at another collective that needs us,
    // can never arrive here. Such a lane is blocked in another multi-warp group or at the warp's own
    // slot (a different collective there): without either, the lanes need no look.
    const size_t wi = size_t(me.info.warp);
    const bool others = r.range_waiting[wi] > (single_warp ? 0 : rv->warp_waiting[wi]) ||
                        (r.warp_rv[wi].active && &r.warp_rv[wi] != rv);
    for (int l = 0; others && r.range_waiting[wi] > 0 && l < 32; ++l) {
        const int m = me.info.warp * 32 + l;
        if (m >= n || m == tid || !rv->member(m)) continue;
        const ThreadCtx& o = r.threads[size_t(m)];
        if (o.st == St::blocked && o.rv && o.rv != rv && o.rv->member(tid))
            fault(instr, strprintf("divergent warp: lane %d waits at %s", l, rv_desc(*o.rv)));
    }

    me.payload = payload;
    if (++rv->arrived < rv->expected) {
        me.rv = rv;
        rv->waiters.push_back(tid);
        if (!single_warp) {
            ++r.range_waiting[wi];
            ++rv->warp_waiting[wi];
        }
        do_block(me, rv->desc);  // formatted by the deadlock report if it comes to that
        return;
    }

    // Last arrival: complete once, then release everyone.
    void** arr = r.scratch.data();
    int np;
    if (warp_form) {
        np = 32;
        for (int l = 0; l < 32; ++l) arr[l] = ((rv->mask >> l) & 1u) ? r.threads[size_t(wbase + l)].payload : nullptr;
    } else {
        np = count;
        for (int i = 0; i < count; ++i) arr[i] = r.threads[size_t(first + i)].payload;
    }
    complete(cctx, arr, np);
    rv->active = false;
    r.range_active -= !single_warp;
    for (int w : rv->waiters) {
        ThreadCtx& o = r.threads[size_t(w)];
        o.rv = nullptr;
        if (!single_warp) {
            --r.range_waiting[size_t(o.info.warp)];
            --rv->warp_waiting[size_t(o.info.warp)];
        }
        do_wake(r, w);
    }
    rv->waiters.clear();
    seeded_yield(r);
}

}  // namespace

// =============================================================================================
// Public API
// =============================================================================================

void set_schedule(const char* setting) {
    const Schedule s = parse_schedule(setting);
    std::lock_guard<std::mutex> g(g_schedule_mu);
    g_schedule = s;
}
bool try_set_schedule(const char* setting) {
    Schedule s;
    if (!parse_schedule(setting, &s)) return false;
    std::lock_guard<std::mutex> g(g_schedule_mu);
    g_schedule = s;
    return true;
}
Schedule current_schedule() {
    std::lock_guard<std::mutex> g(g_schedule_mu);
    return g_schedule;
}

[[noreturn]] void fatal(const char* what) {
    if (cur_runner() && detail::running_block()) {
        const BlockInfo& b = *detail::running_block();
        if (detail::running_thread())
            std::fprintf(stderr, "velko-sim: fatal in block %s thread %d: %s\n", block_str(b).c_str(),
                         detail::running_thread()->tid, what);
        else
            std::fprintf(stderr, "velko-sim: fatal in block %s: %s\n", block_str(b).c_str(), what);
    } else {
        std::fprintf(stderr, "velko-sim: fatal: %s\n", what);
    }
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] void fault(const char* instruction, std::string what) {
    Runner* r = cur_runner();
    if (!r || !detail::running_block() || !r->launch) {
        std::fprintf(stderr, "velko-sim: fault outside a launch: %s: %s\n", instruction, what.c_str());
        std::fflush(stderr);
        std::abort();
    }
    const BlockInfo& b = *detail::running_block();
    std::string line;
    if (detail::running_thread()) {
        const ThreadInfo& t = *detail::running_thread();
        line = strprintf("velko-sim: fault in block %s thread %d (warp %d lane %d): %s: %s", block_str(b).c_str(), t.tid,
                         t.warp, t.lane, instruction, what.c_str());
    } else {
        line = strprintf("velko-sim: fault in block %s: %s: %s", block_str(b).c_str(), instruction, what.c_str());
    }
    raise_fault(*r, line);
    if (r->unwinding) throw BlockAbort{};  // a destructor faulting during unwinding
    if (on_fiber()) abandon_fiber();
    throw BlockAbort{};
}

[[noreturn]] void trap() { fault("trap", "the kernel executed a trap"); }

std::string last_fault() {
    std::lock_guard<std::mutex> g(g_fault_mu);
    return g_last_fault;
}
void clear_last_fault() {
    std::lock_guard<std::mutex> g(g_fault_mu);
    g_last_fault.clear();
}
void internal::set_last_fault(const std::string& line) {
    std::lock_guard<std::mutex> g(g_fault_mu);
    g_last_fault = line;
}

size_t smem_offset(const void* p, const char* instruction) {
    if (!detail::running_block()) fatal("shared address conversion outside a kernel");
    const char* c = static_cast<const char*>(p);
    const BlockInfo& b = *detail::running_block();
    if (c < b.smem || c >= b.smem + b.smem_size)
        fault(instruction, strprintf("shared address outside the block's dynamic window (%p, window %p + %zu)", p,
                                     static_cast<const void*>(b.smem), b.smem_size));
    return size_t(c - b.smem);
}

LaunchCounters& counters() {
    static thread_local LaunchCounters outside;
    return detail::running_block() ? detail::running_block()->counters : outside;
}

void yield() {
    if (!on_fiber()) return;
    Runner& r = *cur_runner();
    if (!r.ex->any_runnable()) return;  // nobody else in the cluster can run
    r.push_behind(r.running->info.tid);
    suspend();
}

void block_current_thread(const char* what) {
    if (!on_fiber()) fatal("block_current_thread outside a kernel thread");
    do_block(self(), what);
}
void block_current_thread(LazyText what) {
    if (!on_fiber()) fatal("block_current_thread outside a kernel thread");
    do_block(self(), nullptr, what);
}

void wake(int tid) {
    if (!cur_runner() || !detail::running_block()) fatal("wake outside a kernel");
    Runner& r = *cur_runner();
    if (tid < 0 || tid >= r.blk.num_threads) fatal(strprintf("wake of thread %d outside the block", tid).c_str());
    do_wake(r, tid);
}

bool is_blocked(int tid) { return cur_runner()->threads[size_t(tid)].st == St::blocked; }
bool has_exited(int tid) { return cur_runner()->threads[size_t(tid)].st == St::exited; }

// ---- the running cluster -----------------------------------------------------------------------

namespace {
Runner& peer(uint32_t rank) {
    if (!cur_runner() || !detail::running_block()) fatal("cluster peer access outside a kernel");
    Executor& ex = *cur_runner()->ex;
    if (rank >= uint32_t(ex.size)) fatal(strprintf("cluster rank %u outside a cluster of %d", rank, ex.size).c_str());
    return *ex.runners[rank];
}

std::string livelock_report(Executor& ex) {
    std::string s;
    for (int k = 0; k < ex.size; ++k) {
        Runner& r = *ex.runners[size_t(k)];
        std::vector<std::pair<std::string, std::vector<int>>> groups;
        for (int i = 0; i < r.blk.num_threads; ++i) {
            ThreadCtx& t = r.threads[size_t(i)];
            if (t.st == St::exited) continue;
            std::string w = t.st == St::blocked ? wait_text(t) : "polling " + poll_text(t);
            auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == w; });
            if (it == groups.end()) groups.push_back({w, {i}});
            else it->second.push_back(i);
        }
        std::string b;
        for (auto& g : groups) {
            if (!b.empty()) b += "; ";
            b += plural_threads(g.second) + " at " + g.first;
        }
        if (b.empty()) continue;
        if (!s.empty()) s += "; ";
        s += ex.size > 1 ? "block " + block_str(r.blk) + ": " + b : b;
    }
    return s;
}
}  // namespace

int cluster_size() { return cur_runner() && detail::running_block() ? cur_runner()->ex->size : 1; }
BlockInfo& peer_block(uint32_t rank) { return peer(rank).blk; }
bool peer_block_exited(uint32_t rank) { return peer(rank).live == 0; }
void wake_peer(uint32_t rank, int tid) {
    Runner& p = peer(rank);
    if (tid < 0 || tid >= p.blk.num_threads) fatal(strprintf("wake of thread %d outside the block", tid).c_str());
    do_wake(p, tid);
}
bool peer_is_blocked(uint32_t rank, int tid) { return peer(rank).threads[size_t(tid)].st == St::blocked; }
void* detail::peer_block_ext(uint32_t rank, int slot, ExtMake make, ExtDrop drop) {
    ExtEntry& e = peer(rank).block_ext[size_t(slot)];
    if (!e.p) e = {make(), drop};
    return e.p;
}

void* detail::find_peer_block_ext(uint32_t rank, int slot) { return peer(rank).block_ext[size_t(slot)].p; }

void note_progress() {
    if (cur_runner() && cur_runner()->ex) ++cur_runner()->ex->progress;
}

static void poll_impl(const char* what, LazyText lazy, bool progressed);
void poll_point(const char* what, bool progressed) { poll_impl(what, {}, progressed); }
void poll_point(LazyText what, bool progressed) { poll_impl(nullptr, what, progressed); }

static void poll_impl(const char* what, LazyText lazy, bool progressed) {
    if (!on_fiber()) fatal("poll outside a kernel thread");
    Runner& r = *cur_runner();
    Executor& ex = *r.ex;
    ThreadCtx& me = self();
    if (progressed) {
        me.poll_streak = 0;
        ++ex.progress;
        return;
    }
    if (me.poll_streak > 0 && me.poll_epoch == ex.progress) {
        ++me.poll_streak;
    } else {
        me.poll_streak = 1;
        me.poll_epoch = ex.progress;
    }
    me.poll_what = what;
    me.poll_lazy = lazy;
    if (me.poll_streak >= ex.spin_limit && me.poll_streak % ex.spin_limit == 0) {
        bool stuck = true;
        for (int k = 0; k < ex.size && stuck; ++k) {
            Runner& b = *ex.runners[size_t(k)];
            for (int i = 0; i < b.blk.num_threads && stuck; ++i) {
                const ThreadCtx& t = b.threads[size_t(i)];
                if (t.st == St::exited || t.st == St::blocked) continue;
                stuck = t.poll_streak >= ex.spin_limit && t.poll_epoch == ex.progress;
            }
        }
        if (stuck)
            fault("livelock", strprintf("every live thread%s only polls without progress (%d polls each): ",
                                        ex.size > 1 ? " of the cluster" : "", ex.spin_limit) +
                                  livelock_report(ex));
    }
    if (!ex.any_runnable()) return;
    r.push_behind(me.info.tid);
    suspend();
}

void post_cluster_work(void (*work)(void* ctx), void* ctx) {
    if (!cur_runner() || !detail::running_block()) fatal("post_cluster_work outside a kernel");
    cur_runner()->ex->work.push_back({work, ctx, cur_runner(), detail::running_thread()});
}

static void bar_impl(unsigned id, unsigned count, const char* instr, bool wait) {
    if (!on_fiber()) fatal(strprintf("%s outside a kernel thread", instr).c_str());
    Runner& r = *cur_runner();
    ThreadCtx& me = self();
    const unsigned n = unsigned(r.blk.num_threads);
    if (id >= unsigned(kNumBarriers)) fault(instr, strprintf("barrier id %u outside 0-15", id));
    if (count == 0 || count > (n + 31) / 32 * 32)
        fault(instr, strprintf("thread count %u for a block of %u threads", count, n));
    Barrier& b = r.bars[id];
    if (b.count == 0) {
        b.count = count;
        b.arrived = 0;
        r.bars_open |= 1u << id;
        if (id == 0 && count == n) std::snprintf(b.desc, sizeof b.desc, "bar.sync 0");
        else std::snprintf(b.desc, sizeof b.desc, "bar.sync %u (count %u)", id, count);
    } else if (b.count != count) {
        fault(instr, strprintf("barrier %u: count %u differs from the count %u of the phase in progress", id, count,
                               b.count));
    }
    if (b.has_arrived.size() < n) b.has_arrived.assign(n, 0);
    if (count >= n && r.exited > 0) {
        std::vector<int> gone;
        for (int i = 0; i < int(n); ++i)
            if (r.threads[size_t(i)].st == St::exited && !b.has_arrived[size_t(i)]) gone.push_back(i);
        if (!gone.empty())
            fault(instr, strprintf("%s counts every thread of the block, but %s exited", b.desc,
                                   plural_threads(gone).c_str()));
    }
    if (b.has_arrived[size_t(me.info.tid)])
        fault(instr, strprintf("barrier %u: this thread already arrived in the phase in progress", id));
    b.has_arrived[size_t(me.info.tid)] = 1;
    b.arrivers.push_back(me.info.tid);
    detail::hb_release(me.info.tid, b.hb);
    if (++b.arrived >= b.count) {
        b.count = 0;
        b.arrived = 0;
        r.bars_open &= ~(1u << id);
        for (int a : b.arrivers) b.has_arrived[size_t(a)] = 0;
        b.arrivers.clear();
        // Those that wait (this thread too if it syncs) are ordered after every arrival.
        std::swap(b.hb, b.hb_done);
        b.hb.clear();
        if (wait) detail::hb_acquire(me.info.tid, b.hb_done);
        for (int w : b.waiters) detail::hb_acquire(w, b.hb_done);
        for (int w : b.waiters) do_wake(r, w);
        b.waiters.clear();
        seeded_yield(r);
        return;
    }
    if (wait) {
        b.waiters.push_back(me.info.tid);
        r.blk.counters.barrier_waits += 1;
        do_block(me, b.desc);
    } else {
        seeded_yield(r);
    }
}

void bar_sync(unsigned id, unsigned count, const char* instruction) { bar_impl(id, count, instruction, true); }
void bar_arrive(unsigned id, unsigned count, const char* instruction) { bar_impl(id, count, instruction, false); }

void rendezvous(const char* instruction, int first, int count, void* payload, CollectiveFn complete, void* c) {
    rendezvous_impl(instruction, false, first, count, 0, payload, complete, c);
}
void warp_rendezvous(const char* instruction, uint32_t mask, void* payload, CollectiveFn complete, void* c) {
    rendezvous_impl(instruction, true, 0, 0, mask, payload, complete, c);
}

void syncwarp(uint32_t mask) {
    int tid = this_thread().tid;  // the payload: each member's id, so the meeting orders the lanes
    warp_rendezvous("bar.warp.sync", mask, static_cast<void*>(&tid),
                    [](void*, void* const* p, int n) {
                        int tids[32];
                        int k = 0;
                        for (int l = 0; l < n && l < 32; ++l)
                            if (p[l]) tids[k++] = *static_cast<const int*>(p[l]);
                        detail::hb_join(tids, k);
                    },
                    nullptr);
}

uint64_t shfl_sync(ShflMode mode, uint32_t mask, uint64_t value, int arg, int width) {
    static const char* const names[] = {"shfl.sync.idx", "shfl.sync.up", "shfl.sync.down", "shfl.sync.bfly"};
    const char* instr = names[int(mode)];
    if (!on_fiber()) fatal("warp shuffle outside a kernel thread");
    const ThreadInfo& t = this_thread();
    if (width < 1 || width > 32 || (width & (width - 1)) != 0)
        fault(instr, strprintf("width %d is not a power of two in 1-32", width));
    const int lane = t.lane;
    const int seg = lane & ~(width - 1);
    int src = lane;
    switch (mode) {
        case ShflMode::idx: src = seg + (arg & (width - 1)); break;
        case ShflMode::up: src = (lane - seg) >= arg ? lane - arg : lane; break;
        case ShflMode::down: src = (lane - seg) + arg < width ? lane + arg : lane; break;
        case ShflMode::bfly: {
            const int x = lane ^ arg;
            src = (x & 31) != x || (x / width) > (lane / width) ? lane : x;  // later segments give the own value
            break;
        }
    }
    const int wbase = t.warp * 32;
    if (src != lane && (!((mask >> src) & 1u) || wbase + src >= block_threads()))
        fault(instr, strprintf("source lane %d is not in the member mask 0x%08x", src, mask));
    struct Slot {
        uint64_t value;
        int src;
        uint64_t out;
    } slot{value, src, 0};
    warp_rendezvous(instr, mask, static_cast<void*>(&slot),
                    [](void*, void* const* p, int n) {
                        for (int l = 0; l < n; ++l)
                            if (p[l]) {
                                Slot* s = static_cast<Slot*>(p[l]);
                                s->out = static_cast<Slot*>(p[s->src])->value;
                            }
                    },
                    nullptr);
    return slot.out;
}

// ---- extension storage and hooks ----------------------------------------------------------------

int detail::new_ext_slot() {
    int s = g_ext_slots.fetch_add(1);
    if (s >= kMaxExtSlots) fatal("too many simulator extension types");
    return s;
}
void* detail::block_ext(int slot, ExtMake make, ExtDrop drop) {
    if (!cur_runner() || !detail::running_block()) fatal("block_ext outside a kernel");
    ExtEntry& e = cur_runner()->block_ext[size_t(slot)];
    if (!e.p) e = {make(), drop};
    return e.p;
}
void* detail::thread_ext(int slot, ExtMake make, ExtDrop drop) {
    if (!on_fiber()) fatal("thread_ext outside a kernel thread");
    ThreadCtx& t = self();
    void*& p = cur_runner()->ext_of(t)[size_t(slot)];
    if (!p) {
        g_thread_ext_drop[size_t(slot)].store(drop, std::memory_order_relaxed);
        p = make();
        t.ext_used |= uint64_t(1) << slot;
    }
    return p;
}
void* detail::find_thread_ext(int slot) {
    if (!on_fiber()) fatal("thread_ext outside a kernel thread");
    return cur_runner()->ext_of(self())[size_t(slot)];
}
void add_thread_exit_hook(void (*hook)()) { thread_exit_hooks().push_back(hook); }
void add_thread_record_exit_hook(void (*hook)()) { thread_record_exit_hooks().push_back(hook); }
void add_block_end_hook(void (*hook)()) { block_end_hooks().push_back(hook); }

// ---- device printf ------------------------------------------------------------------------------

int device_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n;
    if (cur_runner() && detail::running_block() && cur_runner()->launch) {
        char buf[512];
        va_list ap2;
        va_copy(ap2, ap);
        n = vsnprintf(buf, sizeof buf, fmt, ap);
        std::string text;
        if (n < int(sizeof buf)) {
            text.assign(buf, size_t(std::max(n, 0)));
        } else {
            text.resize(size_t(n));
            vsnprintf(text.data(), size_t(n) + 1, fmt, ap2);
        }
        va_end(ap2);
        cur_runner()->prints.push_back({cur_runner()->linear, detail::running_thread() ? detail::running_thread()->tid : -1, std::move(text)});
    } else {
        n = std::vprintf(fmt, ap);
    }
    va_end(ap);
    return n;
}

// ---- the block executor -------------------------------------------------------------------------

namespace {

// A block whose threads have all exited: its end hooks run with it current. Pending deferred
// work of the cluster is performed first (it may still target this block).
void end_block(Executor& ex, Runner& r);
void run_cluster_work(Executor& ex, size_t i) {
    ClusterWork w = ex.work[i];
    ex.work.erase(ex.work.begin() + ptrdiff_t(i));
    enter_block(*w.issuer);
    detail::cur_thread = w.thread;
    ++ex.progress;
    w.fn(w.ctx);
    detail::cur_thread = nullptr;
}
void end_block(Executor& ex, Runner& r) {
    while (!ex.work.empty()) run_cluster_work(ex, 0);
    enter_block(r);
    detail::cur_thread = nullptr;
    r.ended = true;
    // A phase some threads arrived in but that never completed: on hardware the barrier keeps that
    // state, and a later block on the multiprocessor may hang or pass early on it.
    for (size_t id = 0; id < r.bars.size(); ++id) {
        Barrier& b = r.bars[id];
        if (b.count == 0) continue;
        const std::vector<int> a = b.arrivers.sorted();
        fault("exit", strprintf("barrier %zu: the block exited with a phase left open: %s arrived of the %u it counts",
                                id, plural_threads(a).c_str(), b.count));
    }
    for (auto hook : block_end_hooks()) hook();
}

std::string cluster_deadlock_report(Executor& ex) {
    if (ex.size == 1) return deadlock_report(*ex.runners[0]);
    std::string s;
    for (int i = 0; i < ex.size; ++i) {
        Runner& r = *ex.runners[size_t(i)];
        if (!s.empty()) s += "; ";
        s += "block " + block_str(r.blk) + (r.live == 0 ? ": exited" : ": " + deadlock_report(r));
    }
    return s;
}

}  // namespace

void internal::run_cluster(LaunchState& L, uint64_t cluster_linear) {
    Executor& ex = executor();
    const uint32_t n = L.cluster.x * L.cluster.y * L.cluster.z;
    while (ex.runners.size() < n) ex.runners.push_back(std::make_unique<Runner>());
    ex.size = int(n);
    ex.next = 0;
    ex.progress = 0;
    ex.work.clear();
    ex.launch = &L;
    ex.seeded = L.seeded;
    uint64_t seed = L.seed ^ (cluster_linear * 0x9fb21c651e98df25ull);
    ex.rng = splitmix(seed);
    for (uint32_t k = 0; k < n; ++k) {
        Runner& r = *ex.runners[k];
        r.ex = &ex;
        setup_block(r, L, cluster_linear, k);
    }
    auto stopped = [&] { return sim::stopped(ex); };
    try {
        for (;;) {
            if (stopped()) break;
            // Deferred work lands at scheduling points: the oldest first by default, a random one at
            // random points under a seeded schedule.
            if (!ex.work.empty() && (!ex.seeded || splitmix(ex.rng) % 4 == 0)) {
                run_cluster_work(ex, ex.seeded ? size_t(splitmix(ex.rng) % ex.work.size()) : 0);
                continue;
            }
            Runner* pick = pick_block(ex);
            if (!pick) {
                if (!ex.work.empty()) {
                    run_cluster_work(ex, ex.seeded ? size_t(splitmix(ex.rng) % ex.work.size()) : 0);
                    continue;
                }
                bool all_ended = true;
                for (int i = 0; i < ex.size; ++i) all_ended &= ex.runners[size_t(i)]->ended;
                if (all_ended) break;
                // Blocks without live threads end here (before the deadlock check, which they could
                // otherwise hide).
                bool ended_one = false;
                for (int i = 0; i < ex.size; ++i) {
                    Runner& r = *ex.runners[size_t(i)];
                    if (r.live == 0 && !r.ended) {
                        end_block(ex, r);
                        ended_one = true;
                    }
                }
                if (ended_one) continue;
                for (int i = 0; i < ex.size; ++i)
                    if (ex.runners[size_t(i)]->live > 0) {
                        enter_block(*ex.runners[size_t(i)]);
                        break;
                    }
                detail::cur_thread = nullptr;
                fault("deadlock", std::string(ex.size > 1 ? "every live thread of the cluster is blocked: "
                                                          : "every live thread is blocked: ") +
                                      cluster_deadlock_report(ex));
            }
            enter_block(*pick);
            Runner& back = resume(*pick, pick->pop());
            if (back.live == 0 && !back.ended && !stopped()) end_block(ex, back);
        }
    } catch (const BlockAbort&) {
        // recorded by fault()
    }
    if (stopped()) {
        for (int i = 0; i < ex.size; ++i) {
            Runner& r = *ex.runners[size_t(i)];
            enter_block(r);
            try {
                unwind_all(r);
            } catch (const BlockAbort&) {
            }
        }
    }
    for (int i = 0; i < ex.size; ++i) {
        Runner& r = *ex.runners[size_t(i)];
        enter_block(r);
        drop_ext(r);
        finish_block(r);
        r.launch = nullptr;
    }
    ex.work.clear();
    ex.launch = nullptr;
    ex.entered = nullptr;
    tl_runner = nullptr;
    detail::cur_block = nullptr;
    shared_memory = nullptr;
}

}  // namespace sim
