#pragma once
// Device checks of what the host cannot see without waiting for the device: page ids, key lengths
// and the schedule's consistency with them. Any attention kernel that walks the tile schedule
// calls these before it dereferences what they guard. A failed check prints the launch layer's
// assertion line and traps, which stops the launch (the host sees an unspecified launch failure
// at its next synchronising call).
//
// They are built to cost a compare and a never-taken branch each: the report is a printf with a
// constant format and no arguments, so a kernel that uses them keeps no stack frame, and the
// invariants are the ones that need little memory traffic, none in the key loop: per piece the two
// num_splits words of its sequence, per part an 8-byte load of the next record (where the part
// ends inside its sequence, that record's piece number as well). What they cannot see (a schedule
// that is consistent but was built for other lengths) is left to the host's validating mode.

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

// A record without work lies past the batch: get_mla_metadata gives the parts left over after the
// last sequence the record {batch_size, 0, ...}, and only those. In a non-empty batch the first
// part has work, and every part after an idle one is idle (a part after it would cover keys a
// part before it covered). A schedule of garbage words fails here or in the checks below.
__forceinline__ __device__ void check_idle_record(const Velko_fwd_mla_params& params, int partition_idx, int begin_idx) {
    MLA_DEVICE_REQUIRE(begin_idx == params.batch_size && (partition_idx > 0 || params.batch_size == 0));
    const bool last_part = partition_idx + 1 == params.num_sm_parts;
    MLA_DEVICE_REQUIRE(last_part || arch::ld_global(params.tile_scheduler_metadata_ptr + (partition_idx + 1) *
                                                    TileSchedulerMetaDataSize) == params.batch_size);
}

// A record with work runs forwards (within one sequence it begins no later than it ends), and the
// first part's begins the batch: the first key of the first sequence.
__forceinline__ __device__ void check_record_start(const ScheduleRange& r, int partition_idx) {
    MLA_DEVICE_REQUIRE(r.begin_idx < r.end_idx || (r.begin_idx == r.end_idx && r.begin_seqlen <= r.end_seqlen));
    MLA_DEVICE_REQUIRE(partition_idx > 0 || (r.begin_idx == 0 && r.begin_seqlen == 0));
}

// The longest key length the kernels take: their key-block counts, (seqlen_k + 63) / 64, stay in int.
constexpr int kMaxSeqlenK = 0x7fffffff - 63;

// Sequence b's key length and piece [first key, end key) of it, as the schedule gives them: the
// length is not negative and fits its block-table row, the piece starts at 0 or inside the
// sequence, and ends no later than the sequence. (The row's key count is formed in 64 bits: a
// table of 2^25 or more columns covers more keys than an int holds.) Called before any block
// count of the piece is formed, since those of a longer sequence would overflow.
__forceinline__ __device__ void check_piece(int seqlen_k, int begin_seqlen, int end_seqlen,
                                            int64_t max_num_blocks_per_seq, int block_n) {
    MLA_DEVICE_REQUIRE(seqlen_k >= 0 && seqlen_k <= max_num_blocks_per_seq * block_n);
    MLA_DEVICE_REQUIRE(seqlen_k <= kMaxSeqlenK);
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

// Piece n_split_idx of sequence b in record r, against the sequence's piece count num_splits[b + 1]
// - num_splits[b]: the numbers run from 0 to count - 1, the piece that starts the sequence is
// number 0 and the one that ends it is the last (so num_splits of zeros, or of other lengths,
// fails here, as does a garbage word 4).
__forceinline__ __device__ void check_piece_number(const Velko_fwd_mla_params& params, const ScheduleRange& r, int b,
                                                   int seqlen_k, int n_split_idx) {
    const int begin_seqlen = b == r.begin_idx ? r.begin_seqlen : 0;
    const int end_seqlen = b == r.end_idx ? r.end_seqlen : seqlen_k;
    const int first_split = arch::ld_global(params.num_splits_ptr + b);
    const int num_pieces = arch::ld_global(params.num_splits_ptr + b + 1) - first_split;
    MLA_DEVICE_REQUIRE(static_cast<uint32_t>(n_split_idx) < static_cast<uint32_t>(num_pieces));
    MLA_DEVICE_REQUIRE((begin_seqlen == 0) == (n_split_idx == 0));
    MLA_DEVICE_REQUIRE((end_seqlen == seqlen_k) == (n_split_idx == num_pieces - 1));
}

// After the walk of record r: the part hands the walk on. Where it ends inside its sequence, to
// the next record (check_piece_continues compared where that begins), at a 64-key boundary and
// with the next piece number; where it ends the sequence, to the next sequence's first key, or,
// in the last part, the batch ends there. Chained from the first part's start, the records cover
// every key block once, and every split slot a combine reads is written.
__forceinline__ __device__ void check_part_handover(const Velko_fwd_mla_params& params, const ScheduleRange& r,
                                                    int partition_idx, int begin_n_split_idx, int block_n) {
    const int seqlen_k = arch::ld_global(params.seqlens_k_ptr + r.end_idx);
    const int n_split_idx = r.begin_idx == r.end_idx ? begin_n_split_idx : 0;
    const int* next = params.tile_scheduler_metadata_ptr + (partition_idx + 1) * TileSchedulerMetaDataSize;
    if (r.end_seqlen < seqlen_k) {
        MLA_DEVICE_REQUIRE(r.end_seqlen % block_n == 0 && arch::ld_global(next + 4) == n_split_idx + 1);
    } else if (partition_idx + 1 < params.num_sm_parts) {
        const int2 next_begin = arch::ld_global(reinterpret_cast<const int2*>(next));
        MLA_DEVICE_REQUIRE(next_begin.x == r.end_idx + 1 && next_begin.y == 0);
    } else {
        MLA_DEVICE_REQUIRE(r.end_idx + 1 == params.batch_size);
    }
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
