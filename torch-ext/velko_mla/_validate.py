"""The validating mode: reads the key lengths, the block table and the schedule on the host and
names the first entry that the kernels would refuse or that would give a wrong result.

It synchronises: copying the tensors to the host waits for the work queued before the call (on a
GPU that also rules out CUDA-graph capture). It is meant for integration work and test runs,
switched on per call (`validate=True`) or for a whole process (VELKO_MLA_VALIDATE=1).
"""

from __future__ import annotations

import os

import torch

from ._geometry import PAGE_SIZE
FIXED_OVERHEAD_BLOCKS = 5  # scheduling cost of one sequence piece, in key blocks (as the device's)
MAX_SEARCHED_OVERHEAD = 64  # piece costs the validating mode tries for a schedule of another cost
RECORD_WORDS = 5           # words of a schedule record the kernels read


def enabled_by_environment() -> bool:
    return os.environ.get("VELKO_MLA_VALIDATE", "").strip() not in ("", "0")


def expected_schedule(lens: list[int], num_sm_parts: int,
                      fixed_overhead_blocks: int = FIXED_OVERHEAD_BLOCKS) -> tuple[list[list[int]], list[int]]:
    """The schedule get_mla_metadata gives these key lengths for num_sm_parts SM parts: the records'
    words 0-4 and num_splits. A host version of the device's walk, for comparison."""
    batch = len(lens)
    blocks = [(n + PAGE_SIZE - 1) // PAGE_SIZE for n in lens]
    total = sum(blocks) + fixed_overhead_blocks * batch
    payload = (total + num_sm_parts - 1) // num_sm_parts + fixed_overhead_blocks
    records, splits = [], [0]
    now_idx = now_block = now_split = 0
    for _ in range(num_sm_parts):
        begin = [now_idx, now_block * PAGE_SIZE, now_split]
        remain = payload
        while now_idx < batch:
            need = blocks[now_idx] - now_block + fixed_overhead_blocks
            if remain >= need:
                splits.append(splits[-1] + now_split + 1)
                remain -= need
                now_idx, now_block, now_split = now_idx + 1, 0, 0
            else:
                if remain - fixed_overhead_blocks > 0:
                    now_block += remain - fixed_overhead_blocks
                    now_split += 1
                break
        if now_block > 0:
            end = [now_idx, now_block * PAGE_SIZE]
        else:
            end = [now_idx - 1, lens[now_idx - 1] if now_idx > 0 else 0]
        records.append([begin[0], begin[1], end[0], end[1], begin[2]])
    return records, splits


def validate(kcache: torch.Tensor, block_table: torch.Tensor, seqlens_k: torch.Tensor,
             tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor) -> None:
    """Raises ValueError naming the first bad entry. Tensors of a shape the operator refuses anyway
    are left to its own checks."""
    if not (seqlens_k.dim() == 1 and block_table.dim() == 2 and block_table.shape[0] == seqlens_k.shape[0]
            and kcache.dim() == 4 and tile_scheduler_metadata.dim() == 2
            and tile_scheduler_metadata.shape[1] >= RECORD_WORDS and tile_scheduler_metadata.shape[0] >= 1):
        return
    lens = seqlens_k.to("cpu", torch.int64)
    table = block_table.to("cpu", torch.int64)
    num_pages, columns = kcache.shape[0], table.shape[1]

    negative = (lens < 0).nonzero()
    if negative.numel():
        b = int(negative[0])
        raise ValueError(f"seqlens_k[{b}] is {int(lens[b])}: a key length cannot be negative")
    too_long = (lens > columns * PAGE_SIZE).nonzero()
    if too_long.numel():
        b = int(too_long[0])
        raise ValueError(f"seqlens_k[{b}] is {int(lens[b])}, more than the {columns * PAGE_SIZE} keys that the "
                         f"{columns} columns of block_table row {b} cover")
    used = torch.arange(columns) < ((lens + PAGE_SIZE - 1) // PAGE_SIZE)[:, None]  # [batch, columns]
    bad = (used & ((table < 0) | (table >= num_pages))).nonzero()  # row-major: the first is (b, c) least
    if bad.numel():
        b, c = (int(v) for v in bad[0])
        raise ValueError(f"block_table[{b}, {c}] is {int(table[b, c])}, outside the cache's pages "
                         f"[0, {num_pages}) (sequence {b} of {int(lens[b])} keys reaches column {c})")

    # The schedule of the default piece cost, or of the cost it was built with (get_mla_metadata's
    # fixed_overhead_blocks, which the schedule does not record): the first cost that gives it.
    given = (num_splits.to("cpu", torch.int64).tolist(), tile_scheduler_metadata[:, :RECORD_WORDS].to("cpu", torch.int64).tolist())
    records, splits = expected_schedule(lens.tolist(), tile_scheduler_metadata.shape[0])
    for overhead in range(MAX_SEARCHED_OVERHEAD + 1):
        if (splits, records) == given:
            break
        candidate = expected_schedule(lens.tolist(), tile_scheduler_metadata.shape[0], overhead)
        if (candidate[1], candidate[0]) == given:
            records, splits = candidate
            break
    given_splits = num_splits.to("cpu", torch.int64).tolist()
    for i, (given, want) in enumerate(zip(given_splits, splits)):
        if given != want:
            raise ValueError(f"num_splits[{i}] is {given}, but the current seqlens_k give {want}: the schedule "
                             "was built for other key lengths; call get_mla_metadata with these")
    if len(given_splits) != len(splits):
        raise ValueError(f"num_splits has {len(given_splits)} entries, the current seqlens_k need {len(splits)}")
    given_records = tile_scheduler_metadata[:, :RECORD_WORDS].to("cpu", torch.int64).tolist()
    for i, (given, want) in enumerate(zip(given_records, records)):
        if given != want:
            raise ValueError(f"tile_scheduler_metadata[{i}] is {given} (words 0-4), but the current seqlens_k "
                             f"give {want}: the schedule was built for other key lengths; call get_mla_metadata "
                             "with these")


def validate_indices(kcache: torch.Tensor, indices: torch.Tensor) -> None:
    """Raises ValueError naming the first entry of indices that is neither -1 nor a token slot of
    kcache (page * 64 + row, below num_pages * 64). Shapes the operator refuses are left to it."""
    if indices.dim() != 3 or indices.dtype != torch.int32 or kcache.dim() < 1:
        return
    slots = kcache.shape[0] * PAGE_SIZE
    host = indices.cpu()
    bad = ((host < -1) | (host >= slots)).nonzero()
    if bad.shape[0] > 0:
        b, s, j = (int(x) for x in bad[0])
        raise ValueError(f"indices[{b}, {s}, {j}] is {int(host[b, s, j])}: an entry must be -1 (no token) or a "
                         f"token slot page * {PAGE_SIZE} + row of kcache, below {slots} ({kcache.shape[0]} pages)")
