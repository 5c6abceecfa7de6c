"""A performance model of one decode step on an H100 SXM: the exact global traffic and MMA work
that a schedule implies, and the roofline lower bound they give."""

from __future__ import annotations

import dataclasses
from typing import Sequence

H100_HBM_BYTES_PER_S = 3.35e12
H100_BF16_DENSE_FLOPS = 989e12
H100_SMS = 132

BLOCK_M = BLOCK_N = 64
HEAD_DIM, HEAD_DIM_V = 576, 512
FIXED_OVERHEAD_BLOCKS = 5


@dataclasses.dataclass
class StepModel:
    bytes_read: int          # global bytes read by the attention and combine kernels
    bytes_written: int
    kv_reread_bytes: int     # extra key-tile reads because every query tile reads its own copy
    mma_flops: int           # executed by the tensor cores (64-row tiles, whole key tiles)
    useful_flops: int        # 2 * rows * keys * (576 + 512) over the real rows and keys
    balance: float           # busiest SM part's cost over the mean (1.0 = perfect)
    num_splits: int          # pieces over all sequences

    @property
    def bytes_total(self) -> int:
        return self.bytes_read + self.bytes_written

    @property
    def seconds(self) -> float:
        """Roofline lower bound on an H100 SXM."""
        return max(self.bytes_total / H100_HBM_BYTES_PER_S, self.mma_flops / H100_BF16_DENSE_FLOPS)

    @property
    def memory_bound(self) -> bool:
        return self.bytes_total / H100_HBM_BYTES_PER_S >= self.mma_flops / H100_BF16_DENSE_FLOPS


def _pieces(records: Sequence[Sequence[int]], seqlens: Sequence[int]):
    """(sequence, first key, end key, piece is the whole sequence) for every piece of the schedule."""
    for begin_idx, begin_seqlen, end_idx, end_seqlen, *_ in records:
        if begin_idx >= len(seqlens) or begin_idx > end_idx:
            continue
        for b in range(begin_idx, end_idx + 1):
            lo = begin_seqlen if b == begin_idx else 0
            hi = end_seqlen if b == end_idx else seqlens[b]
            yield b, lo, hi


def model_step(seqlens: Sequence[int], seqlen_q: int, num_heads_q: int, num_heads_k: int,
               records: Sequence[Sequence[int]], elem_bytes: int = 2) -> StepModel:
    """Model of mha_fwd_kvcache_mla for key lengths `seqlens` and a schedule (rows of words 0-4)."""
    groups = num_heads_q // num_heads_k
    rows = seqlen_q * groups                       # folded query rows per key/value head
    m_blocks = -(-rows // BLOCK_M)
    pieces = list(_pieces(records, seqlens))
    per_seq = {}
    for b, _, _ in pieces:
        per_seq[b] = per_seq.get(b, 0) + 1

    read = written = reread = mma = 0
    for b, lo, hi in pieces:
        n_tiles = -(-hi // BLOCK_N) - lo // BLOCK_N
        tile_bytes = BLOCK_N * HEAD_DIM * elem_bytes
        for m in range(m_blocks):
            live_rows = min(BLOCK_M, rows - m * BLOCK_M)
            read += live_rows * HEAD_DIM * elem_bytes + n_tiles * tile_bytes
            mma += 2 * BLOCK_M * n_tiles * BLOCK_N * (HEAD_DIM + HEAD_DIM_V)
            if per_seq[b] == 1:
                written += live_rows * (HEAD_DIM_V * elem_bytes + 4)
            else:
                written += live_rows * (HEAD_DIM_V * 4 + 4)
        reread += (m_blocks - 1) * n_tiles * tile_bytes
    read *= num_heads_k
    written *= num_heads_k
    reread *= num_heads_k
    mma *= num_heads_k
    # The combine kernel reads every split row of split sequences and writes the final rows.
    split_rows = sum(n for n in per_seq.values() if n > 1) * rows * num_heads_k
    merged_rows = sum(1 for n in per_seq.values() if n > 1) * rows * num_heads_k
    read += split_rows * (HEAD_DIM_V * 4 + 4)
    written += merged_rows * (HEAD_DIM_V * elem_bytes + 4)

    useful = 2 * rows * num_heads_k * sum(seqlens) * (HEAD_DIM + HEAD_DIM_V)
    costs = []
    for rec in records:
        costs.append(sum(-(-hi // BLOCK_N) - lo // BLOCK_N + FIXED_OVERHEAD_BLOCKS
                         for _, lo, hi in _pieces([rec], seqlens)))
    mean = sum(costs) / len(costs) if costs else 0.0
    balance = max(costs) / mean if mean else 1.0
    return StepModel(read, written, reread, mma, useful, balance, len(pieces))
