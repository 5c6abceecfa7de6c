#pragma once
// Test kernels for the global memory model (alignment, the launch's buffers, weak ordering
// between blocks) and their host launchers. One source for both builds.

#include <cstdint>

#include <cuda_runtime_api.h>

#include "velko_mla/velko_mla_params.h"

namespace velko {

// One global access by thread 0 of a one-block launch, at base + offset.
enum class GmemAccess : int {
    ld_b32, ld_b64, ld_v4, st_b32, st_b64, st_v4,
    cp_async,      // 16-byte cp.async source (CuTe's copy atom)
    store_atom16,  // 16-byte store through the kernels' global store atom (cute::copy)
    atomic_add,
};

struct GmemAccessParams {
    char* base;
    int64_t offset;
    GmemAccess access;
    int* out;  // receives what a load read (first word)
};

void launch_gmem_access(const GmemAccessParams& p);

// Message passing between blocks: block 2i of the grid publishes data[i] = i + 1 and then
// flag[i] = 1; block 2i+1 polls flag[i] and records (flag seen, data read) in seen[2i], seen[2i+1].
// Each pair is one cluster of two blocks, so the two run interleaved by the simulator's schedule
// (a seed decides who goes first) wherever the host threads happen to run.
enum class Publish : int {
    plain,          // st data; st flag (no fence)
    fence,          // st data; __threadfence; st flag
    release,        // st data; st.release flag
    atomic_release, // st data; atom.add.release flag
    fence_atomic,   // st data; __threadfence; atom.add (relaxed) flag: the merge counter's release
    atomic_relaxed, // st data; atom.add (relaxed) flag, no fence
    // No flag: the observer reads data once a barrier tells it the publisher has stored it.
    mbarrier_arrive,  // st data; remote mbarrier.arrive.release.cta on the observer's barrier, which it waits on
    mbarrier_arrive_cluster,  // the same with .release.cluster
    cluster_release,  // st data; barrier.cluster.arrive.release; wait.acquire on both sides
    cluster_relaxed,  // st data; barrier.cluster.arrive.relaxed (no release); wait.acquire on both sides
};
enum class Observe : int {
    plain,    // poll with plain loads (served from L1 once seen), then a plain load of data
    volatile_poll,  // poll with ld.volatile, then a plain load of data that was cached before the poll
    acquire,  // poll with ld.acquire, then a plain load of data that was cached before the poll
};
struct MessageParams {
    int pairs;
    Publish publish;
    Observe observe;
    int polls;   // how many times the observer polls before giving up
    int* data;   // (pairs)
    int* flag;   // (pairs)
    int* seen;   // (2 * pairs)
};

void launch_message_passing(const MessageParams& p);

// The bfloat16 combine kernel of capacity 32, one block per output row of params, without the
// launcher's own error check (so that a test sees the device check stop the launch).
void launch_combine_32(const Velko_fwd_mla_params& params);

}  // namespace velko
