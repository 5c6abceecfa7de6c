// The CUDA runtime of the simulated device: device images and kernel registration, function
// attributes, configured launches (validated, then run synchronously over a pool of host
// threads), the per-thread error state, device properties, counters and the C ABI for Python.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <device_launch_parameters.h>

#include "sim/core.h"
#include "sim/core_internal.h"
#include "sim/global_memory.h"

namespace sim {

struct Image {
    std::string name;
    std::vector<internal::KernelRec*> kernels;
};

namespace {

using internal::KernelRec;
using internal::LaunchState;

// ---- registry (leaked: it must outlive every exit handler) --------------------------------------

struct Registry {
    std::mutex mu;
    std::vector<Image*> images;  // registered, load order
    Image* current = nullptr;
    std::unordered_map<const void*, KernelRec*> kernels;
};
// VELKO_SIM_TRACE_IMAGES=1 logs registration events to stderr (read at each event, so a process
// may switch it on before it exits).
bool trace_images() {
    const char* v = std::getenv("VELKO_SIM_TRACE_IMAGES");
    return v && *v && std::strcmp(v, "0") != 0;
}
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// "static bool sim::detail::KernelEntry<Kernel>::enroll() [with auto Kernel = velko::k<4>]" -> "velko::k<4>"
std::string kernel_name(const char* pretty) {
    std::string s(pretty);
    const std::string key = "Kernel = ";
    size_t p = s.find(key);
    if (p == std::string::npos) return s;
    p += key.size();
    size_t e = s.rfind(']');
    std::string n = s.substr(p, e == std::string::npos || e < p ? std::string::npos : e - p);
    if (!n.empty() && n[0] == '&') n.erase(0, 1);
    return n;
}

KernelRec* find_kernel(const void* func) {
    Registry& R = registry();
    std::lock_guard<std::mutex> g(R.mu);
    auto it = R.kernels.find(func);
    return it == R.kernels.end() ? nullptr : it->second;
}

// ---- error state: per host thread, like the runtime's ---------------------------------------------

thread_local cudaError_t t_last_error = cudaSuccess;

cudaError_t record(cudaError_t e) {
    if (e != cudaSuccess) t_last_error = e;
    return e;
}

// ---- configuration ----------------------------------------------------------------------------

// The CPUs this process may run on (taskset, a cgroup's cpuset), not every CPU of the machine:
// more pool threads than that only take turns on the same CPUs.
int usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return int(std::thread::hardware_concurrency());  // a mask wider than cpu_set_t
}

struct Config {
    int pool_threads;
    DeviceProperties props;
    Config() {
        const char* t = std::getenv("VELKO_SIM_THREADS");
        int n = t && *t ? std::atoi(t) : usable_cpus();
        pool_threads = std::max(1, n);
        const char* sm = std::getenv("VELKO_SIM_SM_COUNT");
        if (sm && *sm && std::atoi(sm) > 0) props.multiprocessor_count = std::atoi(sm);
    }
};
const Config& config() {
    static const Config c;
    return c;
}

struct SeedState {
    std::mutex mu;
    bool seeded = false;
    uint64_t seed = 0;
    SeedState() {
        const char* s = std::getenv("VELKO_SIM_SEED");
        if (s && *s) {
            seeded = true;
            seed = std::strtoull(s, nullptr, 0);
        }
    }
};
SeedState& seed_state() {
    static SeedState s;
    return s;
}

// ---- counters -----------------------------------------------------------------------------------

std::mutex g_counter_mu;
LaunchCounters g_total, g_last;

void add(LaunchCounters& a, const LaunchCounters& b) {
    uint64_t x[kNumCounters], y[kNumCounters];
    counters_to_array(a, x);
    counters_to_array(b, y);
    for (int i = 0; i < kNumCounters; ++i) x[i] += y[i];
    a.global_read_bytes = x[0];
    a.global_write_bytes = x[1];
    a.mma_m64n64k16 = x[2];
    a.mma_m64n256k16 = x[3];
    a.mma_other = x[4];
    a.barrier_waits = x[5];
    a.shared_read_bytes = x[6];
    a.shared_write_bytes = x[7];
    a.blocks = x[8];
    a.threads = x[9];
    a.launches = x[10];
}

// ---- host thread pool ----------------------------------------------------------------------------

void run_blocks(LaunchState& L, std::atomic<uint64_t>& next, const std::vector<uint64_t>& order) {
    for (;;) {
        if (L.aborted.load(std::memory_order_relaxed)) return;
        uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= L.num_clusters) return;
        internal::run_cluster(L, order.empty() ? i : order[size_t(i)]);
    }
}

class Pool {
  public:
    explicit Pool(int workers) {
        for (int i = 0; i < workers; ++i) std::thread([this, i] { loop(i); }).detach();
        nworkers_ = workers;
    }
    int workers() const { return nworkers_; }

    void run(LaunchState& L, const std::vector<uint64_t>& order, int helpers) {
        std::atomic<uint64_t> next{0};
        {
            std::lock_guard<std::mutex> g(mu_);
            job_ = &L;
            next_ = &next;
            order_ = &order;
            wanted_ = helpers;
            pending_ = helpers;
            ++generation_;
        }
        cv_.notify_all();
        run_blocks(L, next, order);
        std::unique_lock<std::mutex> g(mu_);
        done_cv_.wait(g, [&] { return pending_ == 0; });
        job_ = nullptr;
    }

  private:
    void loop(int index) {
        uint64_t seen = 0;
        for (;;) {
            LaunchState* L;
            std::atomic<uint64_t>* next;
            const std::vector<uint64_t>* order;
            {
                std::unique_lock<std::mutex> g(mu_);
                cv_.wait(g, [&] { return generation_ != seen; });
                seen = generation_;
                if (index >= wanted_) continue;
                L = job_;
                next = next_;
                order = order_;
            }
            run_blocks(*L, *next, *order);
            std::lock_guard<std::mutex> g(mu_);
            if (--pending_ == 0) done_cv_.notify_one();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_, done_cv_;
    uint64_t generation_ = 0;
    LaunchState* job_ = nullptr;
    std::atomic<uint64_t>* next_ = nullptr;
    const std::vector<uint64_t>* order_ = nullptr;
    int wanted_ = 0, pending_ = 0, nworkers_ = 0;
};

Pool& pool() {
    // The launching thread is the last one. A forked child has none of the parent's workers: it
    // starts its own pool (the parent's is leaked there).
    static Pool* p = nullptr;
    static pid_t owner = 0;
    if (!p || owner != getpid()) {
        p = new Pool(config().pool_threads - 1);
        owner = getpid();
    }
    return *p;
}

std::mutex g_launch_mu;  // one in-order stream: launches from several host threads run one at a time

cudaError_t validate(const KernelRec* k, dim3 grid, dim3 block, size_t smem) {
    if (!k) return cudaErrorInvalidDeviceFunction;
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
        return cudaErrorInvalidConfiguration;
    if (grid.x > 0x7fffffffu || grid.y > 65535u || grid.z > 65535u) return cudaErrorInvalidConfiguration;
    if (block.x > 1024u || block.y > 1024u || block.z > 64u || uint64_t(block.x) * block.y * block.z > 1024u)
        return cudaErrorInvalidConfiguration;
    if (smem > size_t(k->max_dynamic_smem)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

// What a 132-SM H100 accepts as a cluster shape: at most 8 blocks (16 with the non-portable opt-in),
// a grid that is a whole number of clusters, and a cluster that fits in one GPC. The GPC check
// assumes 16 usable SMs per GPC (132 SMs over 8 GPCs leaves at least 16 in each; unconfirmed which
// GPCs are cut) and 228 KiB of shared memory per SM with 1 KiB reserved per block.
cudaError_t validate_cluster(const KernelRec* k, dim3 grid, dim3 block, dim3 cluster, size_t smem) {
    if (cluster.x == 0 || cluster.y == 0 || cluster.z == 0) return cudaErrorInvalidClusterSize;
    const uint64_t n = uint64_t(cluster.x) * cluster.y * cluster.z;
    if (n > (k->non_portable_cluster_size ? 16u : 8u)) return cudaErrorInvalidClusterSize;
    if (grid.x % cluster.x != 0 || grid.y % cluster.y != 0 || grid.z % cluster.z != 0) return cudaErrorInvalidClusterSize;
    constexpr uint64_t kSmsPerGpc = 16, kSmemPerSm = 228 * 1024, kReservedPerBlock = 1024, kThreadsPerSm = 2048;
    const uint64_t threads = uint64_t(block.x) * block.y * block.z;
    const uint64_t by_smem = kSmemPerSm / (smem + kReservedPerBlock);
    const uint64_t by_threads = kThreadsPerSm / threads;
    const uint64_t per_sm = std::min<uint64_t>({by_smem, by_threads, 32});
    if (per_sm == 0 || (n + per_sm - 1) / per_sm > kSmsPerGpc) return cudaErrorInvalidClusterSize;
    return cudaSuccess;
}

void flush_prints(LaunchState& L) {
    if (L.prints.empty()) return;
    std::stable_sort(L.prints.begin(), L.prints.end(), [](const internal::PrintEntry& a, const internal::PrintEntry& b) {
        return a.block != b.block ? a.block < b.block : a.tid < b.tid;
    });
    for (auto& p : L.prints) std::fwrite(p.text.data(), 1, p.text.size(), stdout);
    std::fflush(stdout);
}

thread_local bool t_pending_launch_failure = false;

}  // namespace

// ---- images and kernels ---------------------------------------------------------------------------

Image* register_image(const char* name) {
    Registry& R = registry();
    std::lock_guard<std::mutex> g(R.mu);
    Image* im = new Image{name, {}};
    R.images.push_back(im);
    R.current = im;
    if (trace_images()) std::fprintf(stderr, "velko-sim: register image %s\n", name);
    return im;
}

void unregister_image(Image* image) {
    Registry& R = registry();
    std::lock_guard<std::mutex> g(R.mu);
    auto it = std::find(R.images.begin(), R.images.end(), image);
    if (it == R.images.end()) return;
    if (trace_images()) std::fprintf(stderr, "velko-sim: unregister image %s\n", image->name.c_str());
    for (KernelRec* k : image->kernels) {
        R.kernels.erase(k->func);
        delete k;
    }
    R.images.erase(it);
    if (R.current == image) R.current = nullptr;
    delete image;
}

void register_kernel(const void* func, Trampoline trampoline, const char* name) {
    Registry& R = registry();
    std::lock_guard<std::mutex> g(R.mu);
    if (R.kernels.count(func)) return;
    if (!R.current) {  // a kernel in a TU without the prelude: an image of its own
        R.images.push_back(new Image{"(host)", {}});
        R.current = R.images.back();
    }
    KernelRec* k = new KernelRec{func, trampoline, kernel_name(name), R.current};
    R.current->kernels.push_back(k);
    R.kernels[func] = k;
    if (trace_images()) std::fprintf(stderr, "velko-sim: register kernel %s\n", k->name.c_str());
}

std::string describe_images() {
    Registry& R = registry();
    std::lock_guard<std::mutex> g(R.mu);
    std::string s;
    for (Image* im : R.images) {
        s += im->name + ":";
        for (size_t i = 0; i < im->kernels.size(); ++i) s += (i ? ", " : " ") + im->kernels[i]->name;
        s += "\n";
    }
    return s;
}

// ---- device, seeds, counters ------------------------------------------------------------------

const DeviceProperties& device_properties() { return config().props; }

void set_seed(uint64_t seed) {
    SeedState& s = seed_state();
    std::lock_guard<std::mutex> g(s.mu);
    s.seeded = true;
    s.seed = seed;
}
void clear_seed() {
    SeedState& s = seed_state();
    std::lock_guard<std::mutex> g(s.mu);
    s.seeded = false;
}
bool seeded() {
    uint64_t x;
    return internal::current_seed(&x);
}
bool internal::current_seed(uint64_t* seed) {
    SeedState& s = seed_state();
    std::lock_guard<std::mutex> g(s.mu);
    *seed = s.seed;
    return s.seeded;
}

const char* counter_names() {
    return "global_read_bytes,global_write_bytes,mma_m64n64k16,mma_m64n256k16,mma_other,barrier_waits,"
           "shared_read_bytes,shared_write_bytes,blocks,threads,launches";
}
void counters_to_array(const LaunchCounters& c, uint64_t* out) {
    const uint64_t v[kNumCounters] = {c.global_read_bytes, c.global_write_bytes, c.mma_m64n64k16, c.mma_m64n256k16,
                                      c.mma_other,         c.barrier_waits,      c.shared_read_bytes, c.shared_write_bytes,
                                      c.blocks,            c.threads,            c.launches};
    std::memcpy(out, v, sizeof v);
}
LaunchCounters last_launch_counters() {
    std::lock_guard<std::mutex> g(g_counter_mu);
    return g_last;
}
LaunchCounters total_counters() {
    std::lock_guard<std::mutex> g(g_counter_mu);
    return g_total;
}
void reset_counters() {
    std::lock_guard<std::mutex> g(g_counter_mu);
    g_total = LaunchCounters{};
    g_last = LaunchCounters{};
}

}  // namespace sim

// =============================================================================================
// CUDA runtime entry points (bound inside the library; the extension exports none of them)
// =============================================================================================

using namespace sim;

extern "C" {

const int warpSize = 32;  // declared by <device_launch_parameters.h>

}  // extern "C"

namespace {

cudaError_t launch_impl(const void* func, dim3 grid, dim3 block, void** args, size_t smem, const dim3* cluster) {
    if (in_kernel()) fatal("cudaLaunchKernel from inside a kernel");
    KernelRec* k = find_kernel(func);
    if (cudaError_t e = validate(k, grid, block, smem); e != cudaSuccess) return record(e);
    if (cluster)
        if (cudaError_t e = validate_cluster(k, grid, block, *cluster, smem); e != cudaSuccess) return record(e);

    std::lock_guard<std::mutex> g(g_launch_mu);
    LaunchState L;
    L.kernel = k;
    L.args = args;
    L.grid = grid;
    L.block = block;
    L.smem = smem;
    L.num_blocks = uint64_t(grid.x) * grid.y * grid.z;
    if (cluster) {
        L.cluster = *cluster;
        L.explicit_cluster = true;
    }
    L.num_clusters = L.num_blocks / (uint64_t(L.cluster.x) * L.cluster.y * L.cluster.z);
    L.seeded = internal::current_seed(&L.seed);
    std::vector<uint64_t> order;
    if (L.seeded && L.num_clusters > 1) {  // clusters taken in a seed-dependent order
        order.resize(size_t(L.num_clusters));
        for (uint64_t i = 0; i < L.num_clusters; ++i) order[size_t(i)] = i;
        uint64_t s = L.seed * 0x9e3779b97f4a7c15ull + 1;
        for (size_t i = order.size(); i > 1; --i) {
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            std::swap(order[i - 1], order[size_t(s % i)]);
        }
    }
    if (cudaError_t e = internal::global_launch_begin(k->name.c_str()); e != cudaSuccess) return record(e);
    const int helpers = int(std::min<uint64_t>(uint64_t(pool().workers()), L.num_clusters - 1));
    if (helpers == 0) {
        std::atomic<uint64_t> next{0};
        run_blocks(L, next, order);
    } else {
        pool().run(L, order, helpers);
    }

    internal::global_launch_end();
    flush_prints(L);
    L.counters.launches = 1;
    {
        std::lock_guard<std::mutex> cg(g_counter_mu);
        g_last = L.counters;
        add(g_total, L.counters);
    }
    if (L.aborted.load()) t_pending_launch_failure = true;
    return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args, size_t smem, cudaStream_t) {
    return launch_impl(func, grid, block, args, smem, nullptr);
}

// Attributes: the cluster dimension (a 1x1x1 cluster is still an explicit cluster launch); the
// others this device has no use for are refused rather than ignored.
cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
    if (!config) return record(cudaErrorInvalidValue);
    const dim3* cluster = nullptr;
    for (unsigned i = 0; i < config->numAttrs; ++i) {
        const cudaLaunchAttribute& a = config->attrs[i];
        if (a.id != cudaLaunchAttributeClusterDimension) return record(cudaErrorInvalidValue);
        static thread_local dim3 c;
        c = dim3(a.val.clusterDim.x, a.val.clusterDim.y, a.val.clusterDim.z);
        cluster = &c;
    }
    return launch_impl(func, config->gridDim, config->blockDim, args, config->dynamicSmemBytes, cluster);
}

cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
    KernelRec* k = find_kernel(func);
    if (!k) return record(cudaErrorInvalidDeviceFunction);
    switch (attr) {
        case cudaFuncAttributeMaxDynamicSharedMemorySize:
            if (value < 0 || size_t(value) > kMaxDynamicSmemOptin) return record(cudaErrorInvalidValue);
            k->max_dynamic_smem = value;
            return cudaSuccess;
        case cudaFuncAttributeNonPortableClusterSizeAllowed:
            if (value != 0 && value != 1) return record(cudaErrorInvalidValue);
            k->non_portable_cluster_size = value == 1;
            return cudaSuccess;
        case cudaFuncAttributePreferredSharedMemoryCarveout:
            if (value < -1 || value > 100) return record(cudaErrorInvalidValue);
            return cudaSuccess;
        default:
            return record(cudaErrorInvalidValue);
    }
}

cudaError_t cudaGetLastError(void) {
    cudaError_t e = t_last_error;
    if (e == cudaSuccess && t_pending_launch_failure) e = cudaErrorLaunchFailure;
    t_last_error = cudaSuccess;
    t_pending_launch_failure = false;
    return e;
}

cudaError_t cudaPeekAtLastError(void) {
    if (t_last_error != cudaSuccess) return t_last_error;
    return t_pending_launch_failure ? cudaErrorLaunchFailure : cudaSuccess;
}

// Launches are synchronous: a synchronising call only reports (and clears) a failed launch.
cudaError_t cudaDeviceSynchronize(void) {
    if (!t_pending_launch_failure) return cudaSuccess;
    t_pending_launch_failure = false;
    return cudaErrorLaunchFailure;
}
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaDeviceSynchronize(); }

cudaError_t cudaGetDeviceCount(int* count) {
    *count = 1;
    return cudaSuccess;
}
cudaError_t cudaGetDevice(int* device) {
    *device = 0;
    return cudaSuccess;
}
cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : record(cudaErrorInvalidDevice); }
cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
    if (device != 0) return record(cudaErrorInvalidDevice);
    const DeviceProperties& p = device_properties();
    switch (attr) {
        case cudaDevAttrComputeCapabilityMajor: *value = p.major; return cudaSuccess;
        case cudaDevAttrComputeCapabilityMinor: *value = p.minor; return cudaSuccess;
        case cudaDevAttrMultiProcessorCount: *value = p.multiprocessor_count; return cudaSuccess;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = p.max_dynamic_smem_per_block_optin; return cudaSuccess;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = int(kDefaultMaxDynamicSmem); return cudaSuccess;
        case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
        case cudaDevAttrWarpSize: *value = 32; return cudaSuccess;
        default: return record(cudaErrorInvalidValue);
    }
}

const char* cudaGetErrorName(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorNoKernelImageForDevice: return "cudaErrorNoKernelImageForDevice";
        case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorInvalidClusterSize: return "cudaErrorInvalidClusterSize";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorMisalignedAddress: return "cudaErrorMisalignedAddress";
        default: return "cudaErrorUnknown";
    }
}

const char* cudaGetErrorString(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDeviceFunction: return "invalid device function";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidKernelImage: return "device kernel image is invalid";
        case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorInvalidClusterSize: return "cluster misconfiguration";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorMisalignedAddress: return "misaligned address";
        case cudaErrorUnknown: return "unknown error";
        default: return "unrecognized error code";
    }
}

// ---- C ABI for Python ---------------------------------------------------------------------------

int velko_sim_counters(uint64_t* out, int n) {
    uint64_t v[kNumCounters];
    counters_to_array(total_counters(), v);
    for (int i = 0; i < std::min(n, kNumCounters); ++i) out[i] = v[i];
    return kNumCounters;
}
int velko_sim_last_launch_counters(uint64_t* out, int n) {
    uint64_t v[kNumCounters];
    counters_to_array(last_launch_counters(), v);
    for (int i = 0; i < std::min(n, kNumCounters); ++i) out[i] = v[i];
    return kNumCounters;
}
const char* velko_sim_counter_names() { return counter_names(); }
void velko_sim_reset_counters() { reset_counters(); }
const char* velko_sim_last_fault() {
    static thread_local std::string s;
    s = last_fault();
    return s.c_str();
}
void velko_sim_set_seed(uint64_t seed) { set_seed(seed); }
void velko_sim_clear_seed() { clear_seed(); }
int velko_sim_set_schedule(const char* setting) { return try_set_schedule(setting) ? 0 : -1; }
int velko_sim_multiprocessor_count() { return device_properties().multiprocessor_count; }
const char* velko_sim_images() {
    static thread_local std::string s;
    s = describe_images();
    return s.c_str();
}

}  // extern "C"
