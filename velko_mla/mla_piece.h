#pragma once
// The walk of an attention block over its SM part's schedule record, shared by the kernels: the
// record read, one (sequence, piece) at a time with the schedule's device checks, and the end of a
// piece (the output rows normalised, their LSE).

#include <cmath>
#include <cstdint>

#include "velko_mla/arch.h"
#include "velko_mla/mla_device_checks.h"
#include "velko_mla/mla_tile_steps.h"
#include "velko_mla/velko_mla_params.h"

namespace velko {

// One (sequence, piece) of a block's walk through its SM part's schedule record.
struct PieceInfo {
    int batch_idx;
    int seqlen_k;
    int n_block_min;  // first key tile of the piece
    int n_block_max;  // one past its last key tile
    int n_split_idx;  // the piece's number within its sequence
    bool no_split;    // the piece is the whole sequence
};

// Words 0-4 of an SM part's record: the first sequence and its first key, the last sequence and
// its end key, the piece number of the first sequence.
struct ScheduleRecord {
    int begin_idx, begin_seqlen, end_idx, end_seqlen;
    int begin_n_split_idx;
};

namespace detail {

__forceinline__ __device__ checks::ScheduleRange range_of(const ScheduleRecord& r) {
    return {r.begin_idx, r.begin_seqlen, r.end_idx, r.end_seqlen};
}

// The record of SM part partition_idx, or false where the part has no work. The same record for
// every block of a launch's (head, part): all of them leave here, or none (a cluster's blocks
// must all reach its barriers).
__forceinline__ __device__ bool read_schedule_record(const Velko_fwd_mla_params& params, int partition_idx,
                                                     ScheduleRecord& record) {
    const int* sched = params.tile_scheduler_metadata_ptr + partition_idx * TileSchedulerMetaDataSize;
    const int4 range = arch::ld_global(reinterpret_cast<const int4*>(sched));
    if (range.x >= params.batch_size) {
        checks::check_idle_record(params, partition_idx, range.x);
        return false;
    }
    checks::check_record_in_batch({range.x, range.y, range.z, range.w}, params.batch_size);
    checks::check_record_start({range.x, range.y, range.z, range.w}, partition_idx);
    record = {range.x, range.y, range.z, range.w, arch::ld_global(sched + 4)};
    return true;
}

// Sequence batch_idx's piece of the record, in key tiles of block_n keys.
__forceinline__ __device__ PieceInfo make_piece(const Velko_fwd_mla_params& params, const ScheduleRecord& record,
                                                int batch_idx, int block_n) {
    PieceInfo piece;
    piece.batch_idx = batch_idx;
    piece.seqlen_k = arch::ld_global(params.seqlens_k_ptr + batch_idx);
    const bool first = batch_idx == record.begin_idx, last = batch_idx == record.end_idx;
    piece.n_block_min = first ? record.begin_seqlen / block_n : 0;
    // Unsigned: a role may form the counts before check_piece has seen the length, and no length may
    // overflow them.
    piece.n_block_max = int((uint32_t(last ? record.end_seqlen : piece.seqlen_k) + block_n - 1) / block_n);
    piece.no_split =
        piece.n_block_min == 0 && piece.n_block_max == int((uint32_t(piece.seqlen_k) + block_n - 1) / block_n);
    piece.n_split_idx = first ? record.begin_n_split_idx : 0;
    return piece;
}

// The schedule's checks of one piece, before anything it names is dereferenced: the key length
// against the block table, the piece's bounds, and the hand-over to the next SM part where the
// piece ends inside its sequence.
__forceinline__ __device__ void check_piece(const Velko_fwd_mla_params& params, const ScheduleRecord& record,
                                            const PieceInfo& piece, int partition_idx, int block_n) {
    const bool first = piece.batch_idx == record.begin_idx, last = piece.batch_idx == record.end_idx;
    checks::check_piece(piece.seqlen_k, first ? record.begin_seqlen : 0, last ? record.end_seqlen : piece.seqlen_k,
                        params.max_num_blocks_per_seq, block_n);
    if (last && record.end_seqlen < piece.seqlen_k) {
        checks::check_piece_continues(params, partition_idx, record.end_idx, record.end_seqlen);
    }
    checks::check_piece_number(params, range_of(record), piece.batch_idx, piece.seqlen_k, piece.n_split_idx);
}

// After the walk of a record: the part hands the schedule on to the next one (see
// checks::check_part_handover).
__forceinline__ __device__ void check_handover(const Velko_fwd_mla_params& params, const ScheduleRecord& record,
                                               int partition_idx, int block_n) {
    checks::check_part_handover(params, range_of(record), partition_idx, record.begin_n_split_idx, block_n);
}

// The walk: visit(piece) for every sequence of the record, first to last. Every role of a block
// walks the same pieces in the same order; that order is what pairs their hand-offs.
template <int kBlockN, class Visit>
__forceinline__ __device__ void for_each_piece(const Velko_fwd_mla_params& params, const ScheduleRecord& record,
                                               Visit&& visit) {
    for (int batch_idx = record.begin_idx; batch_idx <= record.end_idx; ++batch_idx) {
        visit(make_piece(params, record, batch_idx, kBlockN));
    }
}

// The end of a piece: every output row divided by the row's whole sum (the 4 threads of a row add
// their parts only now) and the row's natural-log LSE; row_max is in raw score units, hence
// softmax_scale, not its base-2 form. A row that saw no key (sum 0, or NaN) keeps its zero output
// and gets +inf for a whole sequence, -inf (weight 0 in the combine) for one split of it.
template <class TensorO>
__forceinline__ __device__ void normalize_rows(TensorO& rO_rc, const float (&row_max)[2], const float (&row_sum)[2],
                                               float softmax_scale, bool no_split, float (&lse)[2]) {
    CUTE_UNROLL
    for (int mi = 0; mi < 2; ++mi) {
        const float sum = quad_sum(row_sum[mi]);
        const bool valid = sum != 0.0f && sum == sum;
        const float inv_sum = valid ? __frcp_rn(sum) : 1.0f;
        CUTE_UNROLL
        for (int ni = 0; ni < cute::size<1>(rO_rc); ++ni) { rO_rc(mi, ni) *= inv_sum; }
        lse[mi] = valid ? fmaf(row_max[mi], softmax_scale, fast_ln(sum)) : (no_split ? INFINITY : -INFINITY);
    }
}


// The value, hidden from the optimiser: what is derived from it is computed where it is used
// rather than hoisted out of the sequence loop, where it would hold registers the tile loop needs.
__forceinline__ __device__ int opaque(int x) {
    asm volatile("" : "+r"(x));
    return x;
}

}  // namespace detail
}  // namespace velko
