// cp.async.cg 16-byte global-to-shared copies (per-thread commit groups) and stmatrix.x4.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "sim/core.h"
#include "sim/global_memory.h"
#include "sim/sm90_model.h"

namespace sim {
namespace {

constexpr const char* kCpAsync = "cp.async.cg.shared.global [dst], [src], 16";
constexpr const char* kCpAsyncZfill = "cp.async.cg.shared.global [dst], [src], 16, src_size";
constexpr const char* kCpAsyncWait = "cp.async.wait_group";
constexpr const char* kStmatrix = "stmatrix.sync.aligned.m8n8.x4.shared.b16";

// Destination bytes between issue and completion: every 16-bit element reads as a NaN.
constexpr unsigned char kCopyPoison = 0xff;

struct Copy {
    char* dst;
    const char* src;
    int src_bytes;
};

// Issued copies in order; copies[head..] are not yet performed. group_end[g] is the end position
// of committed group g; groups [group_head..] are not yet complete.
struct CpAsyncState {
    std::vector<Copy> copies;
    std::vector<size_t> group_end;
    size_t head = 0;
    size_t group_head = 0;
};

// A thread's records live from its first cp.async to the end of its cluster; threads come and go by
// the thousand per launch, so the records go back to a pool of the executor's OS thread (where the
// cluster's threads are made and dropped) and keep their vectors' storage for the next thread.
struct CpAsyncPool {
    std::vector<CpAsyncState*> free;
    ~CpAsyncPool() {
        for (CpAsyncState* st : free) delete st;
    }
};
CpAsyncPool& pool() {
    static thread_local CpAsyncPool p;
    return p;
}

}  // namespace

template <> void* detail::ext_make<CpAsyncState>() {
    std::vector<CpAsyncState*>& f = pool().free;
    if (f.empty()) return new CpAsyncState();
    CpAsyncState* st = f.back();
    f.pop_back();
    return st;
}
template <> void detail::ext_drop<CpAsyncState>(void* p) {
    auto* st = static_cast<CpAsyncState*>(p);
    st->copies.clear();
    st->group_end.clear();
    st->head = st->group_head = 0;
    pool().free.push_back(st);
}

namespace {

void on_thread_exit() {
    const CpAsyncState* found = sim::find_thread_ext<CpAsyncState>();
    if (!found) return;  // issued no cp.async
    const CpAsyncState& st = *found;
    if (st.head != st.copies.size()) {
        const size_t committed = st.group_end.empty() ? 0 : st.group_end.back();
        fault("exit", strprintf("%zu cp.async copies issued by this thread were never completed by a cp.async.wait_group "
                           "(%zu of them not committed)",
                           st.copies.size() - st.head, st.copies.size() - (committed > st.head ? committed : st.head)));
    }
}
const bool registered = (add_thread_record_exit_hook(&on_thread_exit), true);

}  // namespace

void detail::cp_async_issue(const void* gmem_src, void* smem_dst, int src_bytes) {
    (void)registered;
    const char* name = src_bytes == 16 ? kCpAsync : kCpAsyncZfill;
    if (!in_smem(smem_dst, 16))
        fault(name, strprintf("destination %p is not inside the block's dynamic shared window (%p, %zu bytes)", smem_dst,
                         static_cast<void*>(smem_base()), smem_size()));
    const size_t off = size_t(static_cast<char*>(smem_dst) - smem_base());
    if (off % 16 != 0) fault(name, strprintf("destination shared offset 0x%zx is not 16-byte aligned", off));
    if (reinterpret_cast<uintptr_t>(gmem_src) % 16 != 0)
        fault(name, strprintf("source %p is not 16-byte aligned", gmem_src));
    if (in_smem(gmem_src, 1))
        fault(name, strprintf("source %p lies in the shared window; cp.async reads global memory", gmem_src));
    global_check_async_source(gmem_src, size_t(src_bytes), name);
    CpAsyncState& st = sim::thread_ext<CpAsyncState>();
    std::memset(smem_dst, kCopyPoison, 16);
    record_generic_write(off, 16, thread_id());  // in flight: not readable by the async proxy either
    st.copies.push_back({static_cast<char*>(smem_dst), static_cast<const char*>(gmem_src), src_bytes});
}

void cp_async_fence() {
    CpAsyncState& st = sim::thread_ext<CpAsyncState>();
    st.group_end.push_back(st.copies.size());
}

void detail::cp_async_wait(int n) {
    CpAsyncState& st = sim::thread_ext<CpAsyncState>();
    const size_t pending_groups = st.group_end.size() - st.group_head;
    if (pending_groups > size_t(n)) {
        const size_t last = st.group_end.size() - size_t(n);  // complete groups [group_head, last)
        const size_t end = st.group_end[last - 1];
        const char* const base = smem_base();
        const int tid = thread_id();
        uint64_t read = 0;
        uint32_t landed[64];  // window offsets, recorded 64 at a time
        size_t k = 0;
        for (size_t i = st.head; i < end; ++i) {
            const Copy& cp = st.copies[i];
            if (cp.src_bytes > 0) global_read_async(cp.src, cp.dst, size_t(cp.src_bytes));
            if (cp.src_bytes < 16) std::memset(cp.dst + cp.src_bytes, 0, size_t(16 - cp.src_bytes));
            read += uint64_t(cp.src_bytes);
            landed[k++] = uint32_t(cp.dst - base);
            if (k == std::size(landed)) {
                record_generic_chunks(landed, k, tid);
                k = 0;
            }
        }
        record_generic_chunks(landed, k, tid);
        LaunchCounters& c = counters();
        c.global_read_bytes += read;
        c.shared_write_bytes += 16 * uint64_t(end - st.head);
        st.head = end;
        st.group_head = last;
        if (st.head == st.copies.size() && st.group_head == st.group_end.size()) {
            st.copies.clear();
            st.group_end.clear();
            st.head = st.group_head = 0;
        } else if (st.head >= 4096) {  // keep a long pipeline's history bounded
            st.copies.erase(st.copies.begin(), st.copies.begin() + std::ptrdiff_t(st.head));
            st.group_end.erase(st.group_end.begin(), st.group_end.begin() + std::ptrdiff_t(st.group_head));
            for (size_t& e : st.group_end) e -= st.head;
            st.head = st.group_head = 0;
        }
    }
    (void)kCpAsyncWait;
    // Let another thread run: a reader that skipped its barrier then sees the poison.
    yield();
}

// ---------------------------------------------------------------------------------------------
// stmatrix: lane 8i+j supplies the address of row j of matrix i; register i of lane t holds row
// t/4, columns 2(t%4) and +1 of matrix i. All 32 lanes must arrive before anything is written.

namespace {
struct StsmLane {
    uint32_t r[4];
    char* row;
};
}  // namespace

void detail::stmatrix_x4(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3, void* smem_row) {
    StsmLane me{{r0, r1, r2, r3}, static_cast<char*>(smem_row)};
    warp_rendezvous(kStmatrix, 0xffffffffu, me, [](StsmLane* const* lanes, int) {
        const char* base = smem_base();
        for (int l = 0; l < 32; ++l) {
            const char* a = lanes[l]->row;
            if (!in_smem(a, 16))
                fault(kStmatrix, strprintf("lane %d: row address %p is not inside the block's dynamic shared window", l,
                                      static_cast<const void*>(a)));
            if (size_t(a - base) % 16 != 0)
                fault(kStmatrix, strprintf("lane %d: row address (shared offset 0x%zx) is not 16-byte aligned", l,
                                      size_t(a - base)));
        }
        // The row's writer, for the proxy fence, is the lane that supplied its address (which lane the
        // hardware attributes a collective store to is not documented; every lane fences in practice).
        const int warp_base = thread_id() / 32 * 32;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 8; ++j) {
                char* dst = lanes[8 * i + j]->row;
                for (int q = 0; q < 4; ++q) std::memcpy(dst + 4 * q, &lanes[4 * j + q]->r[i], 4);
                record_generic_write(size_t(dst - base), 16, warp_base + 8 * i + j);
            }
        counters().shared_write_bytes += 512;
    });
}

}  // namespace sim
