// The two proxies of shared memory: who wrote each 16-byte chunk of a block's window through the
// generic proxy, and whether that thread has executed fence.proxy.async since (per thread, as
// on hardware); async-proxy reads (warpgroup MMA operands, bulk/TMA copies) of bytes whose
// writer has not fenced are faults.
//
// The other direction, generic reads then an async write (a consumer warp hands a stage back to
// the producer's next TMA): happens-before among a block's threads, a vector clock per thread that
// the modelled synchronisation joins (program order; mbarrier arrive -> a completed wait on the
// phase; bar.sync / bar.arrive; __syncwarp; the cluster barrier), and per chunk its last generic
// reader with the reader's clock and the issue number of its latest TMA. A TMA's issue faults if
// the issuing thread is not ordered after a chunk's last read (the read may still be pending when
// the box lands), and a generic read faults if the reader is not ordered after the completion that
// carries the chunk's latest TMA (it reads the in-flight box): so the refill of a stage released by
// one elected lane before the other lanes read it is reported in either order of the fibers.
// Only the last reader of a chunk is kept (an earlier one can go unreported, never the reverse),
// and a peer's window (mapa reads, multicast landings) is left to the exit checks.
//
// Writers. The instruction models record their own writes (cp.async, stmatrix; TMA records
// async-proxy writes, which need no fence before an async read). Plain stores of kernel code are
// seen through the compiler's access instrumentation: the simulator build compiles the kernel
// units with GCC's -fsanitize=kernel-address instrumentation in its inline form but links no
// sanitizer runtime. Before each load or store the code tests the access's shadow byte, at
// (address >> 3) + VELKO_SIM_SHADOW_OFFSET; the simulator maps that shadow for the whole address
// space (address space only, reading as zero) and sets it for the shared windows it hands out,
// and the __asan_report_* entry points below, which a set byte calls, are ours. So an access to
// registers, stacks or global memory costs a load and a branch, and only a shared one a call.
// (The AddressSanitizer build keeps the real runtime; there plain stores go unrecorded.)
// AddressSanitizer rather than ThreadSanitizer instrumentation: it leaves out the accesses a
// function makes to its own locals at constant offsets, which register fragments of kernel code
// often are once inlined (their address escapes to the MMA model, so both instrumentations see
// them as memory); those never reach a window.
//
// Windows. Every block's dynamic window is a fixed-size slot of one reserved address range, so
// the store hook tells a shared store from any other with one subtraction and compare, and the
// per-chunk records of a slot persist and are reset (only where touched) when a block takes it.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "sim/core.h"
#include "sim/core_internal.h"
#include "sim/sm90_model.h"

namespace sim {
namespace {

using detail::HbClock;

constexpr size_t kSlotBytes = size_t(256) << 10;  // >= the 232448-byte opt-in limit, 4 KiB aligned
constexpr size_t kMaxSlots = 1024;                // address space only (MAP_NORESERVE)
constexpr size_t kChunk = 16;
constexpr size_t kChunksPerSlot = kSlotBytes / kChunk;
constexpr int kMaxThreads = 1024;

// Writer of a chunk: a thread id of the block, or none: not written through the generic proxy
// since the block took the slot, or overwritten through the async proxy since (TMA, bulk copies),
// which an async read needs no fence for.
constexpr int16_t kNoWriter = -1;

// One chunk's writer and the low 16 bits of its fence count when it wrote (the write is fenced
// once the count has moved on). Four bytes, so a 232448-byte window's records take 57 KiB: the
// stores of a block touch fewer lines of them. A count that wraps would match an old record again;
// fence_proxy_async retires the thread's records when its low bits wrap to 0 (every 65536 fences).
struct ChunkRecord {
    int16_t writer = kNoWriter;
    uint16_t epoch = 0;
};

constexpr size_t kTouchedWords = kChunksPerSlot / 64;

// The other direction, a generic read then an async write (a stage released to the producer's
// next TMA while lanes still read it): per chunk, its last generic reader with the reader's clock
// at the read, and the issue number of its latest async write (valid above the slot's
// async_base, the global count when the block took it).
struct ReadRecord {
    uint64_t async = 0;   // issue number of the latest TMA into the chunk
    uint32_t clock = 0;   // the reader's own clock at its read
    int16_t reader = -1;  // thread id, -1: none
    uint16_t gen = 0;     // the slot's block generation of the read (the record is stale otherwise)
};

struct SlotState {
    ChunkRecord chunk[kChunksPerSlot];
    // Chunks whose writer may be a thread, one bit each: a store sets its bit without reading the
    // record it overwrites (that load was the store hook's costly miss), and the reset clears the
    // records of the set bits only.
    uint64_t touched[kTouchedWords];
    uint16_t fences[kMaxThreads];    // fence.proxy.async executed (mod 2^16), per thread of the block
    size_t size = 0;                 // the running block's window size
    size_t live_size = 0;            // size while the block runs, 0 once it exited: the store hook's one test
    bool exited = false;             // its block has ended (the slot waits for the cluster to end)
    uint3 block_idx{};               // ... which was this one
    uint32_t rank = 0;               // ... of this cluster rank
    ReadRecord reads[kChunksPerSlot];
    uint16_t read_gen = 0;           // the running block's generation in this slot (1.., wraps)
    uint64_t block_gen = 0;          // the running block's process-wide generation (HbClock::block)
    uint64_t async_base = 0;         // TMA issues before the block took the slot
    int threads = 0;
    // Per thread t, vc[t * threads + u]: the clock of thread u this thread is ordered after (its own
    // clock at u == t; it ticks at each release); known_async[t]: the latest TMA whose completion
    // it is ordered after.
    std::vector<uint32_t> vc;
    uint64_t known_async[kMaxThreads];
    HbClock scratch;                 // hb_join's
    SlotState() {
        std::fill(std::begin(chunk), std::end(chunk), ChunkRecord{});
        std::memset(touched, 0, sizeof touched);
        std::memset(fences, 0, sizeof fences);
        std::memset(known_async, 0, sizeof known_async);
    }
};

std::atomic<uint64_t> g_async_issues{0};  // TMA issues of the process: their numbers
std::atomic<uint64_t> g_block_gens{0};

// Set once, before any launch; the hooks read them without synchronisation.
char* g_region = nullptr;
size_t g_region_bytes = 0;
std::atomic<size_t> g_next_slot{0};
std::mutex g_free_mu;
std::vector<size_t> g_free_slots;
SlotState* g_states[kMaxSlots] = {};

std::string g_shadow_error;  // why the shadow could not be mapped (kernels cannot run then)

#if defined(VELKO_SIM_SHADOW_OFFSET)
// The instrumentation's shadow: one byte per 8 bytes of the 47-bit user address space, 16 TiB of
// address space at 16 TiB, above anything the loader or mmap places. Zero (no hook) everywhere but
// in the windows handed out, whose bytes hold a negative value: whatever the access's offset and
// size, the inline test then calls the hook.
constexpr uintptr_t kShadowOffset = VELKO_SIM_SHADOW_OFFSET;
constexpr size_t kShadowBytes = size_t(1) << 44;
constexpr unsigned char kWindowShadow = 0x80;

// Maps [lo, hi) of the shadow, address space only, where nothing is mapped yet: a mapping already
// there (the shadow of another copy of the simulator in the process, say) serves as the shadow of
// its part, whose bytes then at worst send non-window accesses to the hooks, which ignore them.
bool map_shadow_gaps(uintptr_t lo, uintptr_t hi, std::string& why) {
    std::vector<std::pair<uintptr_t, uintptr_t>> taken;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {  // whole lines: a long path is not read as one
        unsigned long a, b;
        if (std::sscanf(line.c_str(), "%lx-%lx", &a, &b) == 2 && b > lo && a < hi) taken.push_back({a, b});
    }
    std::sort(taken.begin(), taken.end());
    uintptr_t at = lo;
    taken.push_back({hi, hi});
    for (auto [a, b] : taken) {
        if (a > at) {
            void* want = reinterpret_cast<void*>(at);
            void* p = mmap(want, a - at, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != want) {
                why = p == MAP_FAILED ? std::strerror(errno) : "placed elsewhere";
                if (p != MAP_FAILED) munmap(p, a - at);  // a kernel without MAP_FIXED_NOREPLACE moved it
                return false;
            }
            // Read as the huge zero page where the kernel allows it: one TLB entry covers the
            // shadow of 16 MiB (32 fiber stacks) instead of 32 KiB.
            madvise(p, a - at, MADV_HUGEPAGE);
        }
        at = std::max(at, b);
    }
    return true;
}

void map_shadow() {
    std::string why;
    if (map_shadow_gaps(kShadowOffset, kShadowOffset + kShadowBytes, why)) return;
    g_shadow_error = strprintf("the simulator cannot map its access shadow, 16 TiB of address space at 0x%zx (%s); "
                               "its kernels cannot run in this process",
                               size_t(kShadowOffset), why.c_str());
}
void mark_window_shadow(const char* base) {
    std::memset(reinterpret_cast<char*>(kShadowOffset + (reinterpret_cast<uintptr_t>(base) >> 3)), kWindowShadow,
                kSlotBytes >> 3);
}
#else
void map_shadow() {}
void mark_window_shadow(const char*) {}
#endif

void reserve_region() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* p = mmap(nullptr, kSlotBytes * kMaxSlots, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        g_region = static_cast<char*>(p);
        g_region_bytes = kSlotBytes * kMaxSlots;
        map_shadow();
    });
}
// Reserved at load, so that the hooks' range is fixed before any kernel runs.
const bool g_reserved = (reserve_region(), true);

}  // namespace

const char* load_error() {
    reserve_region();
    return g_shadow_error.empty() ? nullptr : g_shadow_error.c_str();
}

namespace {

inline size_t slot_of(const char* p) { return size_t(p - g_region) / kSlotBytes; }

__attribute__((noinline)) SlotState& new_state(SlotState*& s) {
    s = new SlotState();
    return *s;
}
inline SlotState& state_of_window(const char* base) {
    SlotState*& s = g_states[slot_of(base)];
    return s ? *s : new_state(s);
}

// f(word, bits) for each word of touched bits that chunks [first_chunk, end_chunk) cover.
template <class F> inline void for_touched_words(size_t first_chunk, size_t end_chunk, F&& f) {
    for (size_t c = first_chunk; c < end_chunk;) {
        const size_t w = c / 64, lo = c % 64, n = std::min<size_t>(64 - lo, end_chunk - c);
        f(w, (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << lo);
        c += n;
    }
}

// A generic-proxy write of chunk c by thread tid: its record and its touched bit.
inline void mark_generic_chunk(SlotState& s, size_t c, int tid) {
    s.chunk[c] = {int16_t(tid), s.fences[tid]};
    s.touched[c / 64] |= uint64_t(1) << (c % 64);
}
// A generic-proxy write of chunks [first_chunk, end_chunk) by thread tid.
inline void mark_generic(SlotState& s, size_t first_chunk, size_t end_chunk, int tid) {
    const ChunkRecord r{int16_t(tid), s.fences[tid]};
    for (size_t c = first_chunk; c < end_chunk; ++c) s.chunk[c] = r;
    for_touched_words(first_chunk, end_chunk, [&](size_t w, uint64_t bits) { s.touched[w] |= bits; });
}
// An async-proxy write: nothing for a later async read to wait for. Only chunks with their bit set
// can have a writer, so a TMA box clears those and their bits, a word of bits at a time.
inline void mark_async(SlotState& s, size_t first_chunk, size_t end_chunk) {
    for_touched_words(first_chunk, end_chunk, [&](size_t w, uint64_t bits) {
        for (uint64_t b = s.touched[w] & bits; b; b &= b - 1) s.chunk[w * 64 + size_t(__builtin_ctzll(b))].writer = kNoWriter;
        s.touched[w] &= ~bits;
    });
}

inline bool unfenced(const SlotState& s, const ChunkRecord& r) { return r.writer >= 0 && s.fences[r.writer] == r.epoch; }

// For each chunk whose bit is set (the bits are cleared when `clear`).
template <class F> inline void for_touched(SlotState& s, bool clear, F&& f) {
    const size_t words = std::min(kTouchedWords, (s.size + kChunk * 64 - 1) / (kChunk * 64));
    for (size_t w = 0; w < words; ++w) {
        uint64_t b = s.touched[w];
        if (!b) continue;
        if (clear) s.touched[w] = 0;
        for (; b; b &= b - 1) f(w * 64 + size_t(__builtin_ctzll(b)));
    }
}

// A plain load or store of kernel code through a pointer into the window of a block that has
// exited: a mapa (shared::cluster) pointer kept past the peer's exit.
[[noreturn]] void exited_window_access(const SlotState& s, size_t off, size_t bytes, bool store) {
    fault(store ? "st.shared::cluster" : "ld.shared::cluster",
          strprintf("%zu bytes at shared offset 0x%zx of cluster rank %u (block (%u,%u,%u)), which has exited", bytes, off,
                    s.rank, s.block_idx.x, s.block_idx.y, s.block_idx.z));
}

// A generic read of chunk c by the running thread, which is not ordered after the completion of
// the chunk's latest async write.
[[noreturn]] __attribute__((noinline)) void unordered_async_read(size_t c) {
    fault("ld.shared",
          strprintf("generic-proxy read of shared offset 0x%zx, which a TMA writes through the async proxy, before "
                    "this thread is ordered after that write's completion: no mbarrier wait of this thread covers "
                    "it, nor a __syncwarp / bar.sync with a thread that waited (the read races with the landing)",
                    c * kChunk));
}

// A plain load by the running thread at p (anywhere in the region).
inline void on_plain_load(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    const size_t rel = size_t(c - g_region);
    if (rel >= g_region_bytes) return;  // not shared memory: the common case
    SlotState* s = g_states[rel / kSlotBytes];
    if (!s) return;
    if (s->exited) {
        if (in_kernel()) exited_window_access(*s, rel % kSlotBytes, bytes, false);
        return;
    }
    const ThreadInfo* t = detail::running_thread();
    if (!t || s->live_size == 0) return;
    const BlockInfo* b = detail::running_block();
    if (!b || b->smem != g_region + (rel - rel % kSlotBytes)) return;  // a peer's window (mapa): its own threads' records
    const size_t off = rel % kSlotBytes;
    if (off >= s->size) return;
    const int tid = t->tid;
    const size_t end = std::min(off + (bytes ? bytes : 1), s->size);
    const uint32_t clock = s->vc[size_t(tid) * size_t(s->threads) + size_t(tid)];
    const uint64_t known = s->known_async[tid];
    for (size_t k = off / kChunk; k * kChunk < end; ++k) {
        ReadRecord& r = s->reads[k];
        if (r.async > known && r.async > s->async_base) unordered_async_read(k);
        r.clock = clock;
        r.reader = int16_t(tid);
        r.gen = s->read_gen;
    }
}

// A plain store into an exited block's window, or one that may span chunks or reach past the
// window's end.
__attribute__((noinline)) void record_plain_store(SlotState& s, size_t off, size_t bytes, int tid) {
    if (s.exited) exited_window_access(s, off, bytes, true);
    if (off >= s.size) return;  // past the window: the window checks report what must be reported
    const size_t end = std::min(off + (bytes ? bytes : 1), s.size);
    mark_generic(s, off / kChunk, (end + kChunk - 1) / kChunk, tid);
}

// A generic-proxy store by the running thread at p (anywhere in the region).
inline void on_plain_store(const void* p, size_t bytes) {
    const size_t rel = size_t(static_cast<const char*>(p) - g_region);
    if (rel >= g_region_bytes) return;  // not shared memory: the common case
    const ThreadInfo* t = detail::running_thread();
    if (!t) return;
    SlotState* s = g_states[rel / kSlotBytes];
    if (!s) return;
    const size_t off = rel % kSlotBytes;
    // Kernel code stores an element or a vector inside one chunk of a live block's window: that
    // record is kept here, with stores only; every other store goes out of line, so the hook saves
    // no registers on its common path.
    if (bytes == 0 || off % kChunk + bytes > kChunk || off + bytes > s->live_size)
        return record_plain_store(*s, off, bytes, t->tid);
    mark_generic_chunk(*s, off / kChunk, t->tid);
}

inline SlotState& current_state() { return state_of_window(smem_base()); }

void on_block_end() {
    SlotState& s = current_state();
    s.exited = true;
    s.live_size = 0;
    s.block_idx = this_block().block_idx;
    s.rank = this_block().cluster_rank;
}
const bool registered = (add_block_end_hook(&on_block_end), true);

}  // namespace

// ---- windows ------------------------------------------------------------------------------------

char* internal::alloc_shared_window() {
    reserve_region();
    {
        std::lock_guard<std::mutex> g(g_free_mu);
        if (!g_free_slots.empty()) {
            const size_t s = g_free_slots.back();
            g_free_slots.pop_back();
            return g_region + s * kSlotBytes;
        }
    }
    if (!g_shadow_error.empty()) fatal(g_shadow_error.c_str());
    const size_t s = g_next_slot.fetch_add(1);
    if (s >= kMaxSlots) fatal("more simultaneous shared windows than the simulator reserves (1024)");
    mark_window_shadow(g_region + s * kSlotBytes);  // a new slot: from now on its accesses call the hooks
    return g_region + s * kSlotBytes;
}

void internal::free_shared_window(char* base) {
    std::lock_guard<std::mutex> g(g_free_mu);
    g_free_slots.push_back(slot_of(base));
}

size_t internal::shared_window_capacity() { return kSlotBytes; }

void internal::reset_shared_window(char* base, size_t size, int threads) {
    SlotState& s = state_of_window(base);
    for_touched(s, true, [&](size_t c) { s.chunk[c].writer = kNoWriter; });  // the previous block's records
    std::memset(s.fences, 0, sizeof(uint16_t) * size_t(std::min(threads, kMaxThreads)));
    s.size = size;
    s.live_size = size;
    s.exited = false;
    // Happens-before: every thread at its first clock, ordered after nothing; the read records of
    // earlier blocks stale by generation (all cleared once it wraps).
    if (++s.read_gen == 0) {
        std::fill(std::begin(s.reads), std::end(s.reads), ReadRecord{});
        s.read_gen = 1;
    }
    s.block_gen = ++g_block_gens;
    s.async_base = g_async_issues.load(std::memory_order_relaxed);
    const int n = std::min(threads, kMaxThreads);
    s.threads = n;
    s.vc.assign(size_t(n) * size_t(n), 0);
    for (int t = 0; t < n; ++t) s.vc[size_t(t) * size_t(n) + size_t(t)] = 1;
    std::memset(s.known_async, 0, sizeof(uint64_t) * size_t(n));
    s.scratch.clear();
    (void)registered;
}

// ---- happens-before ------------------------------------------------------------------------------

namespace {
inline uint32_t* row_of(SlotState& s, int tid) { return s.vc.data() + size_t(tid) * size_t(s.threads); }
void fresh(SlotState& s, HbClock& h) {
    if (h.block == s.block_gen) return;
    h.vc.assign(size_t(s.threads), 0);
    if (h.block != 0) h.async = 0;
    h.block = s.block_gen;
}
}  // namespace

void detail::hb_release(int tid, HbClock& into) {
    SlotState& s = current_state();
    if (tid < 0 || tid >= s.threads) return;
    fresh(s, into);
    uint32_t* row = row_of(s, tid);
    uint32_t* v = into.vc.data();
    for (int u = 0; u < s.threads; ++u) v[u] = std::max(v[u], row[u]);
    into.async = std::max(into.async, s.known_async[tid]);
    ++row[tid];
}

void detail::hb_acquire(int tid, const HbClock& from) {
    SlotState& s = current_state();
    if (tid < 0 || tid >= s.threads) return;
    s.known_async[tid] = std::max(s.known_async[tid], from.async);
    if (from.block != s.block_gen || from.vc.size() != size_t(s.threads)) return;
    uint32_t* row = row_of(s, tid);
    const uint32_t* v = from.vc.data();
    for (int u = 0; u < s.threads; ++u) row[u] = std::max(row[u], v[u]);
}

void detail::hb_merge(HbClock& into, const HbClock& from) {
    into.async = std::max(into.async, from.async);
    if (from.block == 0) return;
    if (into.block != from.block) {
        into.vc = from.vc;
        into.block = from.block;
        return;
    }
    for (size_t u = 0; u < into.vc.size() && u < from.vc.size(); ++u) into.vc[u] = std::max(into.vc[u], from.vc[u]);
}

void detail::hb_join(const int* tids, int n) {
    SlotState& s = current_state();
    s.scratch.clear();
    for (int i = 0; i < n; ++i) hb_release(tids[i], s.scratch);
    for (int i = 0; i < n; ++i) hb_acquire(tids[i], s.scratch);
}

// A TMA issued by the running thread writes [offset, offset + bytes) of cluster rank `rank`'s window
// through the async proxy (issue number `issue`): each chunk's last generic read must be ordered
// before this issue, and later reads must be ordered after the write's completion.
void note_async_issue(uint32_t rank, size_t offset, size_t bytes, uint64_t issue, const char* instruction) {
    const bool own = rank == this_block().cluster_rank;
    SlotState& s = state_of_window(own ? smem_base() : peer_block(rank).smem);
    if (offset >= s.size || bytes == 0) return;
    const size_t end = std::min(offset + bytes, s.size);
    const int me = thread_id();
    const uint32_t* row = own && me < s.threads ? row_of(s, me) : nullptr;
    for (size_t c = offset / kChunk; c * kChunk < end; ++c) {
        ReadRecord& r = s.reads[c];
        if (row && r.gen == s.read_gen && r.reader >= 0 && r.reader < s.threads && row[r.reader] < r.clock)
            fault(instruction,
                  strprintf("async-proxy write of shared offset 0x%zx, which thread %d (warp %d lane %d) read through the "
                            "generic proxy (ld.shared) without that read being ordered before this issue: the thread "
                            "(or its warp) released the buffer before the read, e.g. one elected lane arrived on the "
                            "empty mbarrier with no __syncwarp after the other lanes' last reads",
                            c * kChunk, int(r.reader), int(r.reader) / 32, int(r.reader) % 32));
        r.async = std::max(r.async, issue);
        r.reader = -1;
    }
}

uint64_t new_async_issue() { return ++g_async_issues; }

// ---- the proxy API ------------------------------------------------------------------------------

void record_generic_write(size_t offset, size_t bytes, int tid) {
    SlotState& s = current_state();
    if (offset % kChunk == 0 && bytes == kChunk && offset + kChunk <= s.size) {  // a cp.async's chunk
        mark_generic_chunk(s, offset / kChunk, tid);
        return;
    }
    if (offset >= s.size || bytes == 0) return;
    const size_t end = std::min(offset + bytes, s.size);
    mark_generic(s, offset / kChunk, (end + kChunk - 1) / kChunk, tid);
}

void record_generic_chunks(const uint32_t* offsets, size_t n, int tid) {
    SlotState& s = current_state();
    for (size_t i = 0; i < n; ++i)
        if (offsets[i] + kChunk <= s.size) mark_generic_chunk(s, offsets[i] / kChunk, tid);
        else record_generic_write(offsets[i], kChunk, tid);
}

void record_async_write(size_t offset, size_t bytes) {
    SlotState& s = current_state();
    if (offset >= s.size || bytes == 0) return;
    const size_t end = std::min(offset + bytes, s.size);
    mark_async(s, offset / kChunk, (end + kChunk - 1) / kChunk);
}

std::string unfenced_async_read(size_t offset, size_t bytes) {
    SlotState& s = current_state();
    const size_t end = std::min(offset + bytes, s.size);
    for (size_t c = offset / kChunk; c * kChunk < end; ++c) {
        const int16_t w = s.chunk[c].writer;
        if (unfenced(s, s.chunk[c]))
            return strprintf("the bytes at shared offset 0x%zx were written by thread %d through the generic proxy "
                             "(st.shared, cp.async or stmatrix) and thread %d has not executed fence.proxy.async since",
                             c * kChunk, int(w), int(w));
    }
    return {};
}

size_t first_unfenced_chunk(const uint32_t* offsets, size_t n) {
    const SlotState& s = current_state();
    for (size_t i = 0; i < n; ++i) {
        const size_t c = offsets[i] / kChunk;
        if (offsets[i] >= s.size) continue;
        if (unfenced(s, s.chunk[c])) return i;
    }
    return n;
}

void check_async_proxy_read(size_t offset, size_t bytes, const char* instruction) {
    const std::string bad = unfenced_async_read(offset, bytes);
    if (!bad.empty()) fault(instruction, "async-proxy read: " + bad);
}

char* async_proxy_span(uint32_t rank, size_t offset, size_t bytes) {
    const BlockInfo& b = rank == this_block().cluster_rank ? this_block() : peer_block(rank);
    SlotState& s = state_of_window(b.smem);
    if (offset < s.size && bytes > 0) {
        const size_t end = std::min(offset + bytes, s.size);
        mark_async(s, offset / kChunk, (end + kChunk - 1) / kChunk);
    }
    return b.smem;
}

void async_proxy_write(uint32_t rank, size_t offset, const void* src, size_t bytes) {
    std::memcpy(async_proxy_span(rank, offset, bytes) + offset, src, bytes);
}

void fence_proxy_async() {
    if (!in_kernel()) return;
    SlotState& s = current_state();
    const int t = thread_id();
    if (++s.fences[t] != 0) return;
    // The count wrapped: every record of this thread is fenced now, and one it wrote 65536 fences
    // ago would read as unfenced again.
    for_touched(s, false, [&](size_t c) {
        if (s.chunk[c].writer == t) s.chunk[c].writer = kNoWriter;
    });
}

}  // namespace sim

// ---- access instrumentation entry points ------------------------------------------------------
// GCC's -fsanitize=kernel-address instrumentation, inline and continuing after a report, calls
// these for an instrumented load or store whose shadow byte is set, an access to a shared window
// (the _n forms for sizes other than 1, 2, 4, 8 and 16 bytes, tested by their first and last
// byte). Its stack, global and use-after-scope parts are switched off, so the no-return notice
// and the dynamic-init pair are all that is left of the runtime interface. The AddressSanitizer
// build (VELKO_SIM_SANITIZE) links the real runtime, whose entry points these would shadow.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
#define VELKO_HOOK __attribute__((visibility("hidden")))
VELKO_HOOK void __asan_handle_no_return() {}
VELKO_HOOK void __asan_before_dynamic_init(const char*) {}
VELKO_HOOK void __asan_after_dynamic_init() {}
#define VELKO_SIZED_HOOKS(n)                                                                    \
    VELKO_HOOK void __asan_report_load##n##_noabort(void* p) { sim::on_plain_load(p, n); }     \
    VELKO_HOOK void __asan_report_store##n##_noabort(void* p) { sim::on_plain_store(p, n); }
VELKO_SIZED_HOOKS(1)
VELKO_SIZED_HOOKS(2)
VELKO_SIZED_HOOKS(4)
VELKO_SIZED_HOOKS(8)
VELKO_SIZED_HOOKS(16)
#undef VELKO_SIZED_HOOKS
VELKO_HOOK void __asan_report_load_n_noabort(void* p, unsigned long n) { sim::on_plain_load(p, size_t(n)); }
VELKO_HOOK void __asan_report_store_n_noabort(void* p, unsigned long n) { sim::on_plain_store(p, size_t(n)); }
#undef VELKO_HOOK
}
#endif
