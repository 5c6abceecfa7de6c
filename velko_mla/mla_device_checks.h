#pragma once
// Device checks of what the host cannot see without waiting for the device: page ids, key lengths
// and the schedule's consistency with them. Any attention kernel that walks the tile schedule
// calls these before it dereferences what they guard. A failed check prints the launch layer's
// assertion line and traps, which stops the launch (the host sees an unspecified launch failure
// at its next synchronising call).
//
// They are built to cost a compare and a never-taken branch each: the report is a printf with a
// constant format and no arguments, so a kernel that uses them keeps no stack frame, and the
// invariants are the ones that need no extra memory traffic (one more 16-byte load of the next
// record, only where a piece ends inside its sequence). What they cannot see (a schedule that is
// consistent but was built for other lengths) is left to the host's validating mode.

#include <cstdint>

#include "velko_mla/arch.h"
#include "velko_mla/mla_check.h"
#include "velko_mla/velko_mla_params.h"

#define MLA_DEVICE_CHECK_STRINGIFY_(x) #x
#define MLA_DEVICE_CHECK_STRINGIFY(x) MLA_DEVICE_CHECK_STRINGIFY_(x)

// The one device check of every kernel: the launch layer's assertion line, made at compile time,
// for arch::stop_launch.
#define MLA_DEVICE_REQUIRE(cond)                                                                   \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ::velko::arch::stop_launch("Assertion failed (" __FILE__ ":" MLA_DEVICE_CHECK_STRINGIFY( \
                __LINE__) "): " #cond "\n");                                                       \
        }                                                                                          \
    } while (0)

namespace velko::checks {

// Words 0-3 of an SM part's tile-schedule record.
struct ScheduleRange {
    int begin_idx, begin_seqlen, end_idx, end_seqlen;
};

// A record that has work (begin_idx < batch_size, begin_idx <= end_idx) names sequences of this
// batch: a schedule built for a larger batch would index past seqlens_k and the block table.
__forceinline__ __device__ void check_record_in_batch(const ScheduleRange& r, int batch_size) {
    MLA_DEVICE_REQUIRE(r.begin_idx >= 0 && r.end_idx < batch_size);
}

// Sequence b's key length and piece [first key, end key) of it, as the schedule gives them: the
// length is not negative and fits its block-table row, the piece starts at 0 or inside the
// sequence, and ends no later than the sequence.
__forceinline__ __device__ void check_piece(int seqlen_k, int begin_seqlen, int end_seqlen, int max_num_blocks_per_seq,
                                            int block_n) {
    MLA_DEVICE_REQUIRE(seqlen_k >= 0 && seqlen_k <= max_num_blocks_per_seq * block_n);
    MLA_DEVICE_REQUIRE(begin_seqlen == 0 || (begin_seqlen > 0 && begin_seqlen < seqlen_k));
    MLA_DEVICE_REQUIRE(end_seqlen <= seqlen_k);
}

// A part whose last piece ends inside its sequence hands the rest to the next SM part, whose
// record must begin exactly there; the last part has no successor. A schedule built before the
// lengths grew fails here (its last piece of the sequence ends short of the key length).
__forceinline__ __device__ void check_piece_continues(const Velko_fwd_mla_params& params, int partition_idx,
                                                      int end_idx, int end_seqlen) {
    MLA_DEVICE_REQUIRE(partition_idx + 1 < params.num_sm_parts);
    const int2 next = arch::ld_global(reinterpret_cast<const int2*>(
        params.tile_scheduler_metadata_ptr + (partition_idx + 1) * TileSchedulerMetaDataSize));
    MLA_DEVICE_REQUIRE(next.x == end_idx && next.y == end_seqlen);
}

// A page id read from the block table indexes the cache: [0, num_pages).
__forceinline__ __device__ void check_page(int page, int num_pages) {
    MLA_DEVICE_REQUIRE(static_cast<uint32_t>(page) < static_cast<uint32_t>(num_pages));
}

// The global split number of piece n_split_idx of sequence b, num_splits[b] + n_split_idx, checked
// to address one of the batch_size + num_sm_parts accumulator slots.
__forceinline__ __device__ int split_slot(const Velko_fwd_mla_params& params, int b, int n_split_idx) {
    const int split_idx = arch::ld_global(params.num_splits_ptr + b) + n_split_idx;
    MLA_DEVICE_REQUIRE(static_cast<uint32_t>(split_idx) <
                       static_cast<uint32_t>(params.batch_size + params.num_sm_parts));
    return split_idx;
}

}  // namespace velko::checks
