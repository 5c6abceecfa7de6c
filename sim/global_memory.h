#pragma once
// Global memory of the simulated device: every global access of the kernels (ld/st.global,
// cp.async sources, atomics, fences) comes here through velko_mla/arch.h (the forms only the test
// kernels use through tests/kernels/test_arch.h), and is checked:
//   - natural alignment of 2-, 4-, 8- and 16-byte accesses (the hardware faults otherwise);
//   - bounds, when the launcher declared the buffers a launch may touch (LaunchBuffers): any
//     access outside them, or a write into a buffer the launch only reads, is a fault naming the
//     access and the nearest buffer; the declared argument pointers are checked for alignment
//     before the launch runs;
//   - weak ordering (VELKO_SIM_WEAK=1 or set_weak_memory): a block's global stores stay in its
//     own store buffer, which only that block reads through, and reach memory (become visible to
//     other blocks) at a fence, a release, the end of the launch, or after a random delay; plain
//     loads may be served from the block's own non-coherent L1 copy of a line, which a fence or
//     an acquire drops. Without the right fence or acquire, another block then sees stale data.
//     A store reaching memory is progress for the spin-poll check (sim/sm90_async.h), and a
//     plain load is a poll there: a spin on a line L1 keeps is a livelock once nothing moves.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include <cuda_runtime_api.h>  // cudaError_t

namespace sim {

// ---------------------------------------------------------------------------------------------
// The buffers of a launch. Declared on the host thread that launches; every launch made while a
// LaunchBuffers object lives is checked against its list.
struct GlobalBuffer {
    const char* name;      // a literal: "q", "out", ...
    const void* base;      // first byte the launch may touch
    size_t bytes;          // extent
    const void* argument;  // the pointer the parameter record carries (nullptr: base)
    size_t align;          // alignment the kernels need of `argument`
    bool writable;         // false: the launch only reads it
};

class LaunchBuffers {
  public:
    explicit LaunchBuffers(std::vector<GlobalBuffer> buffers);
    LaunchBuffers(std::initializer_list<GlobalBuffer> buffers) : LaunchBuffers(std::vector<GlobalBuffer>(buffers)) {}
    ~LaunchBuffers();
    LaunchBuffers(const LaunchBuffers&) = delete;
    LaunchBuffers& operator=(const LaunchBuffers&) = delete;

  private:
    std::vector<GlobalBuffer> buffers_;
    const std::vector<GlobalBuffer>* previous_;
};

// ---------------------------------------------------------------------------------------------
// Weak ordering of global memory between blocks. The initial value comes from VELKO_SIM_WEAK.
void set_weak_memory(bool on);
bool weak_memory();

// ---------------------------------------------------------------------------------------------
// The accesses (device side). `instr` names the instruction in a fault report.
enum class GlobalOp : uint8_t { load, load_volatile, load_acquire, store, store_release, atomic, atomic_release, async_copy };

namespace detail {
inline bool g_weak_or_bounds = false;  // true while a launch is bounds-checked or weak: take the slow path
void global_check(const void* p, size_t bytes, size_t align, GlobalOp op, const char* instr);
void global_load_slow(const void* p, void* out, size_t bytes, size_t align, GlobalOp op, const char* instr);
void global_store_slow(void* p, const void* in, size_t bytes, size_t align, GlobalOp op, const char* instr);
void count_read(size_t bytes);
void count_write(size_t bytes);
void poll_global(const void* p, const void* value, size_t bytes, const char* instr);
[[noreturn]] void misaligned(const void* p, size_t bytes, size_t align, const char* instr);

template <size_t N> constexpr const char* ld_name() {
    return N == 1 ? "ld.global.u8" : N == 2 ? "ld.global.b16" : N == 4 ? "ld.global.b32" : N == 8 ? "ld.global.b64"
         : N == 16 ? "ld.global.v4.b32" : "ld.global (a record copied field by field)";
}
template <size_t N> constexpr const char* st_name() {
    return N == 1 ? "st.global.u8" : N == 2 ? "st.global.b16" : N == 4 ? "st.global.b32" : N == 8 ? "st.global.b64"
         : N == 16 ? "st.global.v4.b32" : "st.global (a record copied field by field)";
}
}  // namespace detail

// ld.global / st.global of one value: aligned as its type (what the compiler's vector access
// needs: 16 for int4, float4 and uint128_t, 8 for uint2 and float2, ...).
template <class T> inline T global_load(const T* p, GlobalOp op = GlobalOp::load, const char* instr = nullptr) {
    static_assert(std::is_trivially_copyable_v<T>, "a global load of a non-trivial type");
    if (!instr) instr = detail::ld_name<sizeof(T)>();
    if (reinterpret_cast<uintptr_t>(p) % alignof(T) != 0) detail::misaligned(p, sizeof(T), alignof(T), instr);
    T v;
    if (detail::g_weak_or_bounds) {
        detail::global_load_slow(p, &v, sizeof(T), alignof(T), op, instr);
    } else {
        std::memcpy(&v, p, sizeof(T));
        detail::count_read(sizeof(T));
    }
    // A volatile or acquire load reads a flag some other thread sets: a poll (a scheduling point;
    // the same value again and again with nothing else moving is a livelock).
    if (op == GlobalOp::load_volatile || op == GlobalOp::load_acquire) detail::poll_global(p, &v, sizeof(T), instr);
    return v;
}
template <class T> inline void global_store(T* p, const T& v, GlobalOp op = GlobalOp::store, const char* instr = nullptr) {
    static_assert(std::is_trivially_copyable_v<T>, "a global store of a non-trivial type");
    if (!instr) instr = detail::st_name<sizeof(T)>();
    if (reinterpret_cast<uintptr_t>(p) % alignof(T) != 0) detail::misaligned(p, sizeof(T), alignof(T), instr);
    if (detail::g_weak_or_bounds) {
        detail::global_store_slow(p, &v, sizeof(T), alignof(T), op, instr);
    } else {
        std::memcpy(p, &v, sizeof(T));
        detail::count_write(sizeof(T));
    }
}

// The source of a cp.async, checked at issue (alignment and bounds; not counted: the copy counts
// itself when it lands) and read when it lands, through the block's view of memory.
void global_check_async_source(const void* p, size_t bytes, const char* instr);
void global_read_async(const void* p, void* out, size_t bytes);

// atom.add.gpu.s32 (relaxed) and atom.add.release.gpu.s32; both return the old value.
int global_atomic_add(int* p, int v, bool release);
// fence.sc.gpu / fence.acq_rel.gpu (__threadfence): this block's stores reach memory, its L1
// copies are dropped.
void global_fence();
// Release and acquire as parts of other instructions (a cluster-scope mbarrier arrive and a
// completed wait, barrier.cluster.arrive.release and wait.acquire): a release makes the block's
// buffered stores reach memory, an acquire drops its L1 copies. A release at CTA scope publishes
// nothing to other blocks and does not come here. (Outside the weak mode: nothing to do.)
void global_release();
void global_acquire();
// A completed mbarrier wait whose phase took an arrival released at CTA scope from a thread of a
// cluster peer: an acquire as above that orders none of that peer's stores. From then on a load
// of the waiting thread (not a copy it issued) that reads bytes the peer still holds in its store
// buffer is a fault naming the reader, the load, the peer's arriving thread and its arrive (the
// value read would be stale: the hand-off needed a release at cluster scope).
struct CtaScopeArrival {
    uint32_t rank;  // the arriving block's cluster rank
    int tid;        // its thread
    size_t off;     // the barrier's shared offset in the waiting block
};
void global_acquire_after(const std::vector<CtaScopeArrival>& cta_scope_arrivals);

// The runtime's side (sim/runtime.cpp): begin checks the declared argument pointers of the launch
// (an error: the launch is refused, its fault line printed); end makes every store visible.
namespace internal {
cudaError_t global_launch_begin(const char* kernel);
void global_launch_end();
}  // namespace internal

}  // namespace sim
