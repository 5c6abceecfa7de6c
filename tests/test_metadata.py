"""get_mla_metadata: the tile schedule on the simulated device, against a reference written here."""

from __future__ import annotations

import random

import pytest
import torch

import velko_mla
from conftest import run_python

ops = velko_mla.ops
BLOCK_N = 64
OVERHEAD = 5
SIM = velko_mla.backend.startswith("sim")
DEVICE = "cpu" if SIM else "cuda"
SMS = velko_mla.multiprocessor_count()  # 132 on an H100 SXM (and the default simulated device), 114 on a PCIe card


def reference_schedule(seqlens: list[int], num_parts: int, overhead: int = OVERHEAD):
    """The greedy walk over key blocks, `overhead` blocks of cost per piece: records (begin_idx,
    begin_seqlen, end_idx, end_seqlen, begin_n_split_idx) and the prefix sums of pieces per
    sequence."""
    OVERHEAD = overhead  # noqa: N806 (the walk reads as the device's, with its constant)
    blocks = [(s + BLOCK_N - 1) // BLOCK_N for s in seqlens]
    total = sum(b + OVERHEAD for b in blocks)
    payload = -(-total // num_parts) + OVERHEAD if seqlens else OVERHEAD
    records, splits = [], [0]
    idx, blk, piece, cum = 0, 0, 0, 0
    for _ in range(num_parts):
        begin = (idx, blk * BLOCK_N, piece)
        budget = payload
        while idx < len(seqlens):
            need = blocks[idx] - blk + OVERHEAD
            if budget >= need:
                cum += piece + 1
                splits.append(cum)
                budget -= need
                idx, blk, piece = idx + 1, 0, 0
                continue
            if budget - OVERHEAD > 0:
                blk += budget - OVERHEAD
                piece += 1
            break
        if blk > 0:
            end = (idx, blk * BLOCK_N)
        else:
            end = (idx - 1, seqlens[idx - 1] if idx > 0 else 0)
        records.append((begin[0], begin[1], end[0], end[1], begin[2]))
    assert idx == len(seqlens) and blk == 0 and piece == 0
    return records, splits


def run_schedule(seqlens: list[int], num_heads_per_head_k: int = 64, num_heads_k: int = 1, overhead=None):
    """The raw operator's schedule; with `overhead`, its twin that takes the cost of a piece."""
    lens = torch.tensor(seqlens, dtype=torch.int32, device=DEVICE)
    if overhead is None:
        meta, splits = ops.get_mla_metadata(lens, num_heads_per_head_k, num_heads_k)
    else:
        meta, splits = ops.get_mla_metadata_with_overhead(lens, num_heads_per_head_k, num_heads_k, overhead)
    return meta.cpu(), splits.cpu()


# The SM parts come from the device's count: SMS // parts key/value heads of one query block.
WORKED_CASES = [
    # (seqlens, records (words 0-4, one row per SM part), num_splits)
    ([1280], [(0, 0, 0, 832, 0), (0, 832, 0, 1280, 1)], [0, 2]),
    ([640, 64], [(0, 0, 0, 640, 0), (1, 0, 1, 64, 0)], [0, 1, 2]),
    ([0], [(0, 0, 0, 0, 0), (1, 0, 0, 0, 0)], [0, 1]),
    ([65], [(0, 0, 0, 65, 0), (1, 0, 0, 65, 0)], [0, 1]),
    ([64], [(0, 0, 0, 64, 0)] + [(1, 0, 0, 64, 0)] * 7, [0, 1]),
    # 5 units left in part 0 cannot start the second sequence (5 - overhead <= 0)
    ([64, 64], [(0, 0, 0, 64, 0), (1, 0, 1, 64, 0)], [0, 1, 2]),
]


@pytest.mark.parametrize("seqlens,records,num_splits", WORKED_CASES)
def test_worked_schedules(seqlens, records, num_splits):
    num_heads_k = SMS // len(records)
    assert SMS // num_heads_k == len(records)
    meta, splits = run_schedule(seqlens, num_heads_per_head_k=1, num_heads_k=num_heads_k)
    assert meta.shape == (len(records), 8)
    assert meta[:, :5].tolist() == [list(r) for r in records]
    assert splits.tolist() == num_splits
    assert (reference_schedule(seqlens, len(records))) == (records, num_splits)


def _covered_blocks(records, seqlens):
    """Every (sequence, key block) each SM part covers, with the piece number of the sequence."""
    out = []
    for b_idx, b_seq, e_idx, e_seq, b_split in records:
        if b_idx >= len(seqlens) or b_idx > e_idx:
            continue
        for s in range(b_idx, e_idx + 1):
            lo = b_seq if s == b_idx else 0
            hi = e_seq if s == e_idx else seqlens[s]
            piece = b_split if s == b_idx else 0
            out.append((s, lo, hi, piece))
    return out


@pytest.mark.parametrize("overhead", [None, 0, 1, 12], ids=["default", "cost0", "cost1", "cost12"])
@pytest.mark.parametrize("seed", range(6))
def test_random_batches_cover_every_block_once(seed, overhead):
    """Every piece cost gives an exact schedule: each key block once, in order, piece numbers in
    part order, no part above its payload (None: the operator's own cost, 5 blocks)."""
    OVERHEAD = globals()["OVERHEAD"] if overhead is None else overhead  # noqa: N806
    rng = random.Random(seed)
    batch = rng.choice([1, 3, 17, 64, 200])
    seqlens = [rng.choice([0, 1, 63, 64, 65, rng.randrange(0, 40000)]) for _ in range(batch)]
    num_heads_k = rng.choice([1, 2, 5, 33, SMS // 2, SMS])
    parts = SMS // num_heads_k
    meta, splits = run_schedule(seqlens, num_heads_per_head_k=1, num_heads_k=num_heads_k, overhead=overhead)
    records = [tuple(r) for r in meta[:, :5].tolist()]
    ref_records, ref_splits = reference_schedule(seqlens, parts, OVERHEAD)
    assert records == ref_records
    assert splits.tolist() == ref_splits

    # Properties that do not depend on how the walk is written.
    total = sum((s + BLOCK_N - 1) // BLOCK_N + OVERHEAD for s in seqlens)
    payload = -(-total // parts) + OVERHEAD
    covered = {}
    for s, lo, hi, piece in _covered_blocks(records, seqlens):
        assert lo % BLOCK_N == 0 and (hi % BLOCK_N == 0 or hi == seqlens[s])
        covered.setdefault(s, []).append((lo, hi, piece))
    for s, length in enumerate(seqlens):
        pieces = covered[s]
        assert [p for _, _, p in pieces] == list(range(len(pieces)))  # piece k from the k-th part
        blocks = [blk for lo, hi, _ in pieces for blk in range(lo // BLOCK_N, -(-hi // BLOCK_N))]
        assert blocks == list(range(-(-length // BLOCK_N)))  # each block exactly once, in order
        assert splits[s + 1] - splits[s] == len(pieces)
    for i in range(parts):  # no part spends more than the payload
        cost = sum(-(-hi // BLOCK_N) - lo // BLOCK_N + OVERHEAD
                   for s, lo, hi, _ in _covered_blocks(records[i:i + 1], seqlens))
        assert cost <= payload
    assert splits[-1] <= batch + parts  # the accumulators' split slots suffice


def test_piece_cost_moves_the_cuts_and_is_refused_out_of_range():
    """1280 keys over 2 SM parts: a cost of 5 blocks a piece cuts at 832 keys, 2 at 704, 0 at the middle,
    and the default is 5. Out of [0, 64] the cost is refused before anything is launched."""
    for overhead, cut in [(None, 832), (5, 832), (0, 640), (2, 704)]:
        meta, splits = run_schedule([1280], num_heads_per_head_k=1, num_heads_k=SMS // 2, overhead=overhead)
        assert meta[:, :5].tolist() == [[0, 0, 0, cut, 0], [0, cut, 0, 1280, 1]], overhead
        assert splits.tolist() == [0, 2]
    lens = torch.tensor([1280], dtype=torch.int32, device=DEVICE)
    for bad in (-1, 65):
        with pytest.raises(ValueError, match=f"fixed_overhead_blocks must be an int in \\[0, 64\\], got {bad}"):
            velko_mla.get_mla_metadata(lens, 1, 1, fixed_overhead_blocks=bad)
        with pytest.raises(ValueError, match=f"fixed_overhead_num_blocks must lie in \\[0, 64\\], got {bad}"):
            ops.get_mla_metadata_with_overhead(lens, 1, 1, bad)


@pytest.mark.parametrize("num_heads_per_head_k,num_heads_k,parts", [
    (128, 1, SMS // 2), (16, 1, SMS), (65, 1, SMS // 2), (64, 1, SMS), (1, 2, SMS // 2), (256, 1, SMS // 4),
    (1, SMS, 1),
])
def test_sm_parts_follow_the_head_geometry(num_heads_per_head_k, num_heads_k, parts):
    meta, splits = run_schedule([100, 2000], num_heads_per_head_k, num_heads_k)
    assert meta.shape == (parts, 8) and splits.shape == (3,)
    assert meta.dtype == torch.int32 and splits.dtype == torch.int32


@pytest.mark.skipif(not SIM, reason="the SM count of a real device is fixed")
@pytest.mark.parametrize("sm_count,parts", [(78, ["39", "26", "78", "78"]), (200, ["100", "66", "160", "160"])])
def test_sm_parts_follow_the_multiprocessor_count(sm_count, parts):
    """The real operator and its fake (what torch.compile traces) size the schedule alike, with
    no more parts than the decode merges (160): on a device of 200 multiprocessors the schedule
    of one query block per part has 160, and the decode over it matches the reference."""
    proc = run_python(
        "import sys, torch, velko_mla\n"
        "from torch._subclasses.fake_tensor import FakeTensorMode\n"
        "sys.path.insert(0, 'tests')\n"
        "import test_attention as t\n"
        "lens = torch.tensor([100], dtype=torch.int32)\n"
        "print(*(velko_mla.ops.get_mla_metadata(lens, *heads)[0].shape[0] for heads in ((128, 1), (1, 3), (16, 1))))\n"
        "with FakeTensorMode() as mode:\n"
        "    print(velko_mla.ops.get_mla_metadata(mode.from_tensor(lens), 16, 1)[0].shape[0])\n"
        "torch.use_deterministic_algorithms(True)\n"
        "q, kcache, table, seqlens = t.make_inputs([64 * 200 + 7, 30], 1, 16, 1, t.BF16)\n"
        "out, lse, meta, splits = t.decode(q, kcache, table, seqlens, False, 0.1)\n"
        "t.assert_matches(out, lse, t.reference(q, kcache, table, seqlens, 0.1, False), t.BF16)\n"
        "print('decoded', meta.shape[0])\n",
        env={"VELKO_SIM_SM_COUNT": str(sm_count)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == parts + ["decoded", parts[2]]


def test_empty_batch_gives_safe_records():
    meta, splits = run_schedule([], num_heads_per_head_k=1, num_heads_k=SMS // 2)
    assert splits.tolist() == [0]
    assert meta[:, :5].tolist() == [[0, 0, -1, 0, 0]] * 2


def test_raw_operator_writes_every_word_of_a_reused_buffer(monkeypatch):
    """Words 5-7 of every record are zeros straight from the kernel, even where the schedule's
    allocation reuses memory full of garbage: a same-sized tensor poisoned and freed just before,
    and every fresh allocation filled with garbage by PyTorch's deterministic mode."""
    lens = torch.tensor([1280, 7, 0, 300], dtype=torch.int32, device=DEVICE)
    parts = run_schedule([1280])[0].shape[0]
    previous = torch.are_deterministic_algorithms_enabled()
    monkeypatch.setattr(torch.utils.deterministic, "fill_uninitialized_memory", True)
    torch.use_deterministic_algorithms(True)
    try:
        for _ in range(3):
            poison = torch.full((parts, 8), -0x5A5A5A5A, dtype=torch.int32, device=DEVICE)
            del poison
            meta, _ = ops.get_mla_metadata(lens, 64, 1)
            assert (meta[:, 5:].cpu() == 0).all(), meta
    finally:
        torch.use_deterministic_algorithms(previous)


def test_batch_limit():
    meta, splits = run_schedule([7] * 4095, num_heads_per_head_k=1, num_heads_k=1)
    assert splits.shape == (4096,) and splits[-1].item() == 4095
    with pytest.raises(RuntimeError, match="at most 4095 sequences"):
        run_schedule([7] * 4096)


@pytest.mark.parametrize("make_lens,nhpk,nhk,message", [
    (lambda: torch.arange(8, dtype=torch.int32, device=DEVICE)[::2], 1, 1, "seqlens_k must be contiguous"),
    (lambda: torch.arange(4, dtype=torch.int64, device=DEVICE), 1, 1,
     "seqlens_k must have dtype int32 (torch.int32), got Long"),
    (lambda: torch.tensor(5, dtype=torch.int32, device=DEVICE), 1, 1, "seqlens_k must have shape (batch_size), got []"),
    (lambda: torch.zeros(2, 3, dtype=torch.int32, device=DEVICE), 1, 1,
     "seqlens_k must have shape (batch_size), got [2, 3]"),
    (lambda: torch.arange(4, dtype=torch.int32, device=DEVICE), 1, 0, "num_heads_k must be at least 1"),
    (lambda: torch.arange(4, dtype=torch.int32, device=DEVICE), 0, 1, "num_heads_per_head_k must be at least 1"),
    (lambda: torch.arange(4, dtype=torch.int32, device=DEVICE), -126, 1, "num_heads_per_head_k must be at least 1"),
    (lambda: torch.arange(4, dtype=torch.int32, device=DEVICE), 1, SMS + 1, f"needs more than the device's {SMS}"),
    # Counts past 32 bits are refused as too large, not wrapped into small valid ones.
    (lambda: torch.arange(4, dtype=torch.int32, device=DEVICE), 2**33 + 16, 1, f"needs more than the device's {SMS}"),
    (lambda: torch.arange(4, dtype=torch.int32, device=DEVICE), 1, 2**32 + 1, f"needs more than the device's {SMS}"),
])
def test_refused_arguments(make_lens, nhpk, nhk, message):
    with pytest.raises(RuntimeError) as info:
        ops.get_mla_metadata(make_lens(), nhpk, nhk)
    assert message in str(info.value)
