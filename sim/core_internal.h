#pragma once
// Shared between the block executor (core.cpp) and the runtime (runtime.cpp); not for device code.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/core.h"

namespace sim::internal {

struct KernelRec {
    const void* func = nullptr;
    Trampoline trampoline = nullptr;
    std::string name;
    Image* image = nullptr;
    int max_dynamic_smem = int(kDefaultMaxDynamicSmem);
    bool non_portable_cluster_size = false;  // cudaFuncAttributeNonPortableClusterSizeAllowed
};

struct PrintEntry {
    uint64_t block;  // linear block index
    int tid;         // -1: printed outside any thread (block-end hook)
    std::string text;
};

// One accepted launch, shared by the OS threads that run its blocks.
struct LaunchState {
    const KernelRec* kernel = nullptr;
    void** args = nullptr;
    dim3 grid, block;
    size_t smem = 0;
    uint64_t num_blocks = 0;
    dim3 cluster{1, 1, 1};        // blocks per cluster; the grid is a multiple of it
    bool explicit_cluster = false;
    uint64_t num_clusters = 0;
    bool seeded = false;
    uint64_t seed = 0;
    std::atomic<bool> aborted{false};

    std::mutex mu;  // guards the fields below
    LaunchCounters counters;
    std::vector<PrintEntry> prints;
    std::string fault;  // the first fault's report line
};

// Runs the blocks of one cluster of the launch (one block without a cluster launch) to completion
// (or abort) on the calling OS thread, all resident at once.
void run_cluster(LaunchState& launch, uint64_t linear_cluster);

// Stores the report line for last_fault().
void set_last_fault(const std::string& line);

// Dynamic shared windows (sim/sm90_proxy.cpp): fixed-size slots of one reserved range, so the
// store instrumentation recognises shared stores; reset_shared_window clears the proxy records
// of a slot for the block that takes it.
char* alloc_shared_window();
void free_shared_window(char* base);
size_t shared_window_capacity();
void reset_shared_window(char* base, size_t size, int threads);

// Current schedule seed; false when deterministic.
bool current_seed(uint64_t* seed);

}  // namespace sim::internal
