#pragma once
// Simulated SM 9.0a device, core: launches, the threads of a block as cooperative fibers,
// blocking/wake, barriers, warp collectives, faults, counters and per-block/per-thread storage.
// Everything here runs on the host; "device" code calls it through sim/prelude.h, velko_mla/arch.h
// and sim/sm90.h.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <cuda_runtime_api.h>  // cudaError_t, cudaStream_t, dim3, uint3, the runtime declarations

namespace sim {

// ---------------------------------------------------------------------------------------------
// Faults.
// A check failure inside a launch: reports "velko-sim: fault in block (x,y,z) thread t (warp w lane l):
// <instruction>: <what>" on stderr, keeps the message for last_fault(), aborts the whole launch
// (no fiber of the grid resumes) and makes the next cudaGetLastError return 719. Outside a
// launch it reports and aborts the process.
[[noreturn]] void fault(const char* instruction, std::string what);
// Unrecoverable misuse (a real SM90 atom reached in this build, a broken invariant): report and
// std::abort(), also under -DNDEBUG.
[[noreturn]] void fatal(const char* what);
// The report line of the most recent fault ("" if none since the last clear_last_fault()).
std::string last_fault();
void clear_last_fault();
// printf-style formatting for fault and report texts (host code of the simulator).
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------------------------
// Counters of one launch. Inside a launch counters() is the running block's private copy (no
// atomics); it is folded into the launch's and the cumulative totals when the block ends.
struct LaunchCounters {
    uint64_t global_read_bytes = 0;
    uint64_t global_write_bytes = 0;
    uint64_t mma_m64n64k16 = 0;    // warpgroup MMA instructions by shape (one per warpgroup)
    uint64_t mma_m64n256k16 = 0;
    uint64_t mma_other = 0;
    uint64_t barrier_waits = 0;    // threads that blocked at a barrier (bar.sync / __syncthreads)
    uint64_t shared_read_bytes = 0;   // by the modelled instructions (MMA operands, ...)
    uint64_t shared_write_bytes = 0;  // by the modelled instructions (cp.async, stmatrix, ...)
    uint64_t blocks = 0;
    uint64_t threads = 0;
    uint64_t launches = 0;
};
inline constexpr int kNumCounters = 11;
// Comma separated names in field order (for the C ABI below).
const char* counter_names();
void counters_to_array(const LaunchCounters& c, uint64_t* out);  // kNumCounters values

LaunchCounters& counters();          // in a launch: the running block's counters
LaunchCounters last_launch_counters();
LaunchCounters total_counters();     // cumulative since the last reset_counters()
void reset_counters();

// ---------------------------------------------------------------------------------------------
// Schedules. Default: deterministic; the runnable thread woken last runs next (a thread that
// yields or polls goes behind every other), blocks taken in order.
// A seed randomises which runnable thread runs next at every scheduling point and the order in
// which blocks are taken. The initial value comes from VELKO_SIM_SEED (unset = deterministic).
void set_seed(uint64_t seed);
void clear_seed();                   // back to the deterministic schedule
bool seeded();
// A bias on top of either schedule: "ahead:<w>" lets warp w run whenever it can, "behind:<w>" only
// when no other thread of its block can; "ahead:wg<g>" / "behind:wg<g>" do so for warpgroup g
// (warps 4g-4g+3); "" for none. So one side of a hand-off gets far ahead of the other, where
// switching at random lets a late warp catch up. Initial value from VELKO_SIM_SCHEDULE; a
// malformed value is a fatal error.
void set_schedule(const char* setting);
bool try_set_schedule(const char* setting);  // false (and no change) for a malformed value
struct Schedule {
    bool ahead = false, behind = false;
    int first_warp = 0, warps = 0;
};
Schedule current_schedule();

// ---------------------------------------------------------------------------------------------
// Simulated device.
struct DeviceProperties {
    int major = 9;
    int minor = 0;
    int multiprocessor_count = 132;               // VELKO_SIM_SM_COUNT overrides
    int max_dynamic_smem_per_block_optin = 232448;
};
const DeviceProperties& device_properties();
// Why this process cannot run the simulated device's kernels (its access shadow could not be
// mapped), or nullptr.
const char* load_error();
inline constexpr size_t kDefaultMaxDynamicSmem = 48 * 1024;
inline constexpr size_t kMaxDynamicSmemOptin = 232448;

// ---------------------------------------------------------------------------------------------
// The running thread and block. Valid only inside a launch (in_kernel()).
struct ThreadInfo {
    uint3 thread_idx;
    int tid;    // linear id in the block: x + y*bx + z*bx*by
    int warp;   // tid / 32
    int lane;   // tid % 32
};
struct BlockInfo {
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    int num_threads;
    char* smem;          // the dynamic shared window (4096-byte aligned host buffer)
    size_t smem_size;    // bytes requested at launch
    LaunchCounters counters;
    // The block's cluster (a cluster of one without a cluster launch). Rank: x fastest.
    dim3 cluster_dim;     // blocks per cluster in each dimension
    uint3 cluster_idx;    // the cluster's coordinate in the grid of clusters
    uint3 cluster_ctaid;  // this block's coordinate inside the cluster
    uint32_t cluster_rank;
    uint32_t cluster_size;
    bool explicit_cluster;  // launched with a cluster shape
    bool seeded;            // the launch's schedule (for models that choose under a seed)
    uint64_t seed;
};

namespace detail {
inline thread_local ThreadInfo* cur_thread = nullptr;   // the fiber running on this OS thread
inline thread_local BlockInfo* cur_block = nullptr;     // the block running on this OS thread

// Extension records of a block or thread (see block_ext / thread_ext below).
using ExtMake = void* (*)();
using ExtDrop = void (*)(void*);
struct ExtEntry {
    void* p = nullptr;
    ExtDrop drop = nullptr;
};

// The running fiber's records, without a thread-local read (the extension is loaded with dlopen,
// so each thread-local access is a call through a TLS descriptor). Every fiber stack the
// simulator makes is a slot of one reserved range, aligned to the slot size, with this record at
// its top: code on a fiber finds it from the stack pointer. Off a fiber (the scheduler, block-end
// hooks, deferred cluster work) and on a stack outside the range, fiber_self() is null and the
// thread-locals above hold the same values.
struct FiberSelf {
    ThreadInfo* thread;
    BlockInfo* block;
    void* runner;            // the executor's records of the block and of the thread
    void* thread_ctx;
    void** thread_ext;       // the thread's extension records by slot
    ExtEntry* block_ext;     // the block's
};
struct FiberStackRange {
    uintptr_t lo = 0;    // first slot
    uintptr_t span = 0;  // bytes of slots (0: none reserved)
    uintptr_t mask = 0;  // slot size - 1 (a power of two)
};
extern FiberStackRange fiber_stacks;  // set once while the library loads
inline constexpr size_t kFiberSelfBytes = 64;  // reserved at the top of a slot
static_assert(sizeof(FiberSelf) <= kFiberSelfBytes);

inline FiberSelf* fiber_self() {
#if defined(__x86_64__)
    uintptr_t sp;
    asm("mov %%rsp, %0" : "=r"(sp));  // not volatile: any stack address of the fiber names the same slot
#else
    const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
    const FiberStackRange& r = fiber_stacks;
    if (sp - r.lo >= r.span) return nullptr;
    return reinterpret_cast<FiberSelf*>((sp | r.mask) + 1 - kFiberSelfBytes);
}
inline ThreadInfo* running_thread() {
    if (const FiberSelf* f = fiber_self()) return f->thread;
    return cur_thread;
}
inline BlockInfo* running_block() {
    if (const FiberSelf* f = fiber_self()) return f->block;
    return cur_block;
}
}  // namespace detail

// The running block's dynamic shared window (what velko::shared_memory names in this build).
inline thread_local char* shared_memory = nullptr;

inline bool in_kernel() { return detail::running_thread() != nullptr; }
inline const ThreadInfo& this_thread() { return *detail::running_thread(); }
inline const BlockInfo& this_block() { return *detail::running_block(); }
inline int thread_id() { return detail::running_thread()->tid; }
inline int warp_id() { return detail::running_thread()->warp; }
inline int lane_id() { return detail::running_thread()->lane; }
inline int block_threads() { return detail::running_block()->num_threads; }
inline char* smem_base() { return detail::running_block()->smem; }
inline size_t smem_size() { return detail::running_block()->smem_size; }
// Whether [p, p+bytes) lies inside the running block's dynamic window.
inline bool in_smem(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    const BlockInfo& b = *detail::running_block();
    return c >= b.smem && bytes <= b.smem_size && c <= b.smem + (b.smem_size - bytes);
}
// Offset of p in the window; a pointer outside it is a fault.
size_t smem_offset(const void* p, const char* instruction = "cvta.to.shared");

// Ordinary global accesses (velko::arch::ld_global / st_global); cp.async counts itself.
inline void count_global_read(size_t bytes) {
    if (BlockInfo* b = detail::running_block()) b->counters.global_read_bytes += bytes;
}
inline void count_global_write(size_t bytes) {
    if (BlockInfo* b = detail::running_block()) b->counters.global_write_bytes += bytes;
}

// ---------------------------------------------------------------------------------------------
// Scheduling and blocking (the primitives barriers and collectives are built from).
// A scheduling point: another runnable thread of the block may run before this one continues.
void yield();
// Block the calling thread until some other thread calls wake(tid). `what` names the wait in a
// deadlock report ("bar.sync 1, 256"); it must stay valid while blocked (e.g. a buffer on the
// caller's stack). If every live thread of the block is blocked, the launch faults with a report
// naming the block and what each thread waits on.
void block_current_thread(const char* what);
// A wait or poll description formatted only when a report needs it: text(ctx) gives it then, from
// the state ctx points to (which must stay valid while the thread blocks or polls). For texts
// that follow state (a barrier's phase and counts), which eager formatting would redo per event.
struct LazyText {
    std::string (*text)(const void* ctx) = nullptr;
    const void* ctx = nullptr;
};
void block_current_thread(LazyText what);
// Make a blocked thread of the running block runnable again (it resumes after the caller yields
// or blocks). Waking a thread that is not blocked is a fatal error.
void wake(int tid);
bool is_blocked(int tid);
bool has_exited(int tid);

// ---------------------------------------------------------------------------------------------
// The running cluster. All blocks of one cluster are resident at once: their threads are fibers
// of one executor, which switches the running block (cur_block, shared_memory, block_ext) with
// the fiber. The scheduling points and the deadlock check span the cluster: a thread blocked in
// one block may be woken from another.
int cluster_size();
BlockInfo& peer_block(uint32_t rank);      // rank < cluster_size()
bool peer_block_exited(uint32_t rank);     // every thread of that block has exited
void wake_peer(uint32_t rank, int tid);    // wake() for a thread of a peer block
bool peer_is_blocked(uint32_t rank, int tid);
// Progress for the spin-poll check: something a polling thread may be waiting for happened.
void note_progress();
// A poll that saw no change (`what` names it; it must stay valid) or one that did: see
// sim/sm90_async.h. A failed poll is a scheduling point across the cluster.
// kSpinLimit failed polls in a row of every live thread without progress make a livelock
// (VELKO_SIM_SPIN_LIMIT overrides it).
inline constexpr int kSpinLimit = 1000;
void poll_point(const char* what, bool progressed);
void poll_point(LazyText what, bool progressed);
// Deferred work of the running cluster (see sim::post_async in sim/sm90_async.h).
void post_cluster_work(void (*work)(void* ctx), void* ctx);

// Hardware barriers 0-15 with arrive/sync semantics: a phase completes when `count` threads have
// arrived (sync and arrive both count); every arrival of one phase must use the same count.
// Barrier 0 with count = block_threads() is __syncthreads. A thread exiting without having
// arrived while threads wait at a barrier whose count is the whole block is a fault (strict: exited
// threads are not counted), and so is a second arrival of one thread in the same phase.
void bar_sync(unsigned id, unsigned count, const char* instruction = "bar.sync");
void bar_arrive(unsigned id, unsigned count, const char* instruction = "bar.arrive");

// Happens-before of a block's threads, for the cross-proxy write-after-read check of shared
// memory (sim/sm90_proxy.cpp): a vector clock per thread, joined by the synchronisation the
// models know (bar.sync / bar.arrive, __syncwarp, mbarrier arrive -> completed wait, cluster
// barriers). An HbClock is what a synchronisation object carries from its releases to its
// acquires: the clocks of the threads of one block (`block`, a generation; 0: empty) and the
// latest async-proxy write (a TMA issue number) whose completion it carries.
namespace detail {
struct HbClock {
    std::vector<uint32_t> vc;
    uint64_t async = 0;
    uint64_t block = 0;
    void clear() { block = 0, async = 0; }
};
void hb_release(int tid, HbClock& into);        // thread tid of the running block releases into `into`
void hb_acquire(int tid, const HbClock& from);  // ... acquires what `from` carries
void hb_merge(HbClock& into, const HbClock& from);
void hb_join(const int* tids, int n);           // the threads meet (__syncwarp): each acquires all
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Collective rendezvous. Members are a range of threads [first, first+count) of the block, or for
// warp collectives the lanes of the caller's warp named by `mask`. Every member calls with the
// same instruction (and mask) and a pointer to its own payload (on its own stack); the call
// blocks until all members have arrived, then `complete` runs once (on the last arriver's fiber)
// with all members' payload pointers and may read every payload and write results into each,
// before any member resumes. A different instruction or mask arriving while one is pending for
// the same group, a member that has exited, or a member blocked at another collective that waits
// for the caller, is a fault ("divergent warp" for warps).
//   Range form: payloads[i] is member first+i.  Warp form: payloads[lane], nullptr for lanes
//   outside the mask.
using CollectiveFn = void (*)(void* ctx, void* const* payloads, int count);
void rendezvous(const char* instruction, int first, int count, void* payload, CollectiveFn complete,
                void* ctx);
void warp_rendezvous(const char* instruction, uint32_t mask, void* payload, CollectiveFn complete,
                     void* ctx);

template <class P, class F>
inline void rendezvous(const char* instruction, int first, int count, P& payload, const F& complete) {
    rendezvous(instruction, first, count, static_cast<void*>(&payload),
               [](void* c, void* const* p, int n) { (*static_cast<const F*>(c))(reinterpret_cast<P* const*>(p), n); },
               const_cast<void*>(static_cast<const void*>(&complete)));
}
template <class P, class F>
inline void warp_rendezvous(const char* instruction, uint32_t mask, P& payload, const F& complete) {
    warp_rendezvous(instruction, mask, static_cast<void*>(&payload),
                    [](void* c, void* const* p, int n) { (*static_cast<const F*>(c))(reinterpret_cast<P* const*>(p), n); },
                    const_cast<void*>(static_cast<const void*>(&complete)));
}

// Warp intrinsics (the prelude's __syncwarp / __shfl_*_sync forward here).
void syncwarp(uint32_t mask);
enum class ShflMode : int { idx = 0, up = 1, down = 2, bfly = 3 };
// Exchanges one 64-bit value (two 32-bit moves; 32-bit types use the low word) among the lanes
// of `mask`; `width` splits the warp into segments as on hardware.
uint64_t shfl_sync(ShflMode mode, uint32_t mask, uint64_t value, int lane_or_delta, int width);

// ---------------------------------------------------------------------------------------------
// Extension storage for the instruction models (sim/sm90*): lazily value-constructed on first
// use, per block or per thread, destroyed when the block's cluster ends (after the block-end hooks;
// a peer may still look at an exited block's state).
namespace detail {
int new_ext_slot();
void* block_ext(int slot, ExtMake make, ExtDrop drop);
void* thread_ext(int slot, ExtMake make, ExtDrop drop);
void* find_thread_ext(int slot);  // nullptr if the running thread has not made it
template <class T> inline const int ext_slot = new_ext_slot();
template <class T> void* ext_make() { return new T(); }
template <class T> void ext_drop(void* p) { delete static_cast<T*>(p); }
}  // namespace detail
template <class T> inline T& block_ext() {
    if (const detail::FiberSelf* f = detail::fiber_self())
        if (void* p = f->block_ext[detail::ext_slot<T>].p) return *static_cast<T*>(p);
    return *static_cast<T*>(detail::block_ext(detail::ext_slot<T>, &detail::ext_make<T>, &detail::ext_drop<T>));
}
namespace detail {
void* peer_block_ext(uint32_t rank, int slot, ExtMake make, ExtDrop drop);
void* find_peer_block_ext(uint32_t rank, int slot);
}
namespace detail {
inline bool is_own_rank(uint32_t rank) {
    const BlockInfo* b = running_block();  // none outside a kernel: the peer path reports that
    return b && b->cluster_rank == rank;
}
}  // namespace detail
// The extension storage of a peer block of the cluster (kept until the whole cluster ends); the
// running block's own comes from its storage without the peer lookup.
template <class T> inline T& peer_block_ext(uint32_t rank) {
    if (detail::is_own_rank(rank)) return block_ext<T>();
    return *static_cast<T*>(detail::peer_block_ext(rank, detail::ext_slot<T>, &detail::ext_make<T>, &detail::ext_drop<T>));
}
// The running block's record if it made one, else nullptr.
template <class T> inline T* find_block_ext() {
    if (const detail::FiberSelf* f = detail::fiber_self()) return static_cast<T*>(f->block_ext[detail::ext_slot<T>].p);
    return static_cast<T*>(detail::find_peer_block_ext(this_block().cluster_rank, detail::ext_slot<T>));
}
// A peer block's record if that block made one, else nullptr (for checks a fresh record passes).
template <class T> inline T* find_peer_block_ext(uint32_t rank) {
    if (detail::is_own_rank(rank)) return find_block_ext<T>();
    return static_cast<T*>(detail::find_peer_block_ext(rank, detail::ext_slot<T>));
}
template <class T> inline T& thread_ext() {
    if (const detail::FiberSelf* f = detail::fiber_self())
        if (void* p = f->thread_ext[detail::ext_slot<T>]) return *static_cast<T*>(p);
    return *static_cast<T*>(detail::thread_ext(detail::ext_slot<T>, &detail::ext_make<T>, &detail::ext_drop<T>));
}
// The running thread's record if it made one, else nullptr (for checks that a fresh record passes,
// such as the thread-exit hooks, so a thread that never used the model allocates nothing).
template <class T> inline T* find_thread_ext() {
    if (const detail::FiberSelf* f = detail::fiber_self()) return static_cast<T*>(f->thread_ext[detail::ext_slot<T>]);
    return static_cast<T*>(detail::find_thread_ext(detail::ext_slot<T>));
}

// A static shared variable of type T (VELKO_SHARED in velko_mla/arch.h; Tag is a type of the
// declaration's own): one instance per block, made at the block's first use and filled with 0xff
// bytes, as the dynamic window is, so a read before the block wrote it sees no earlier block's
// value (and a NaN in every float type).
namespace detail {
template <class T, class Tag> struct StaticShared {
    static_assert(std::is_trivially_default_constructible_v<T>, "a __shared__ variable needs a trivial type");
    alignas(alignof(T) > 16 ? alignof(T) : 16) unsigned char bytes[sizeof(T)];
    StaticShared() { std::memset(bytes, 0xff, sizeof bytes); }
};
}  // namespace detail
template <class T, class Tag> inline T& static_shared() {
    return *reinterpret_cast<T*>(block_ext<detail::StaticShared<T, Tag>>().bytes);
}

// Hooks (register at static-initialisation time). Thread-exit hooks run on the exiting thread's
// fiber after the kernel function returned normally (they may fault, e.g. outstanding async
// work). Block-end hooks run once per block after all its threads exited, before the extension
// storage is destroyed, with the block still current (they may fault too). Not run for an
// aborted block. A thread-record exit hook checks only the exiting thread's own extension records
// (thread_ext): it runs only for a thread that made at least one.
void add_thread_exit_hook(void (*hook)());
void add_thread_record_exit_hook(void (*hook)());
void add_block_end_hook(void (*hook)());

// ---------------------------------------------------------------------------------------------
// Device images and kernels (what nvcc's generated registration does in the CUDA build).
struct Image;
// Called by the prelude's per-TU registration object: opens a new image (the current one, into
// which kernels register until the next image opens) and arranges its unregistration at exit.
Image* register_image(const char* name);
void unregister_image(Image* image);
using Trampoline = void (*)(void** args);
void register_kernel(const void* func, Trampoline trampoline, const char* name);
// "image: kernel, kernel, ...\n" per registered image in load order.
std::string describe_images();

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELKO_SIM_PARAM_COPY_TUNING __attribute__((target("tune=znver3")))
#else
#define VELKO_SIM_PARAM_COPY_TUNING
#endif
namespace detail {
template <class K> struct kernel_arg;
template <class P> struct kernel_arg<void (*)(P)> { using type = P; };
template <auto Kernel> struct KernelEntry {
    using Arg = typename kernel_arg<decltype(Kernel)>::type;
    // Runs once per thread. The by-value parameter copy (hundreds of bytes) is a rep movsq under
    // GCC's generic x86-64 tuning, whose microcoded start-up shows in every thread start; a current
    // core's tuning (the machines' own) makes it a libc memcpy call. The copy reads the launch's
    // argument record and writes the thread's stack, never a shared window: the access
    // instrumentation of the kernel units (their shared-store hooks) has nothing to see here.
    VELKO_SIM_PARAM_COPY_TUNING __attribute__((no_sanitize_address)) static void trampoline(void** args) {
        Kernel(*static_cast<Arg*>(args[0]));
    }
    static bool enroll() {
        register_kernel(reinterpret_cast<const void*>(Kernel), &trampoline, __PRETTY_FUNCTION__);
        return true;
    }
    // Initialised while the TU that instantiates the kernel is loaded.
    static inline const bool registered = enroll();
};
}  // namespace detail

// A configured launch, like nvcc's <<<>>> stub: a by-value copy of the record, passed to
// cudaLaunchKernel as a one-element argument array. Errors are left for cudaGetLastError.
template <auto Kernel, class Params>
inline void launch(dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, const Params& params) {
    using Entry = detail::KernelEntry<Kernel>;
    (void)Entry::registered;
    typename Entry::Arg arg = params;
    void* args[] = {static_cast<void*>(&arg)};
    (void)cudaLaunchKernel(reinterpret_cast<const void*>(Kernel), grid, block, args, dynamic_smem, stream);
}

// Device printf: inside a launch buffered and printed to stdout at the end of the launch, ordered
// by block, thread and program order; outside a launch plain printf.
int device_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Trap: aborts the launch (a fault with instruction "trap").
[[noreturn]] void trap();

}  // namespace sim

// C ABI for Python (ctypes); exported from the extension by its version script.
extern "C" {
__attribute__((visibility("default"))) int velko_sim_counters(uint64_t* out, int n);   // totals
__attribute__((visibility("default"))) int velko_sim_last_launch_counters(uint64_t* out, int n);
__attribute__((visibility("default"))) const char* velko_sim_counter_names();
__attribute__((visibility("default"))) void velko_sim_reset_counters();
__attribute__((visibility("default"))) const char* velko_sim_last_fault();
__attribute__((visibility("default"))) void velko_sim_set_seed(uint64_t seed);
__attribute__((visibility("default"))) void velko_sim_clear_seed();
__attribute__((visibility("default"))) int velko_sim_set_schedule(const char* setting);  // 0, or -1: malformed
__attribute__((visibility("default"))) const char* velko_sim_images();
__attribute__((visibility("default"))) int velko_sim_multiprocessor_count();  // the device's SMs
}
