"""The device checks at their bounds: every check of velko_mla/mla_device_checks.h and the combine
kernel's has a call at the last valid value, which runs on every kernel and matches the float64
reference, and the same call one step past it, which stops the launch with that check's report
and no other (the simulator prints "Assertion failed (<file>:<line>): <condition>"; the report is
matched on the file's name and the condition, not the line). A stopped launch ends the process
(the launch layer exits), so each call past a bound runs in a child process."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import Callable

import pytest
import torch

import velko_mla
from conftest import run_python
from test_attention import (BF16, DEV, PAGE, SIM, SMS, assert_matches, kernel, make_inputs,  # noqa: F401
                            nan_filled_allocations, reference, require_kernel)

CHECKS_H = "mla_device_checks.h"
# The conditions as the reports print them.
RECORD_IN_BATCH = "r.begin_idx >= 0 && r.end_idx < batch_size"
LENGTH_IN_ROW = "seqlen_k >= 0 && seqlen_k <= max_num_blocks_per_seq * block_n"
BEGIN_IN_SEQUENCE = "begin_seqlen == 0 || (begin_seqlen > 0 && begin_seqlen < seqlen_k)"
END_IN_SEQUENCE = "end_seqlen <= seqlen_k"
HAS_SUCCESSOR = "partition_idx + 1 < params.num_sm_parts"
SUCCESSOR_CONTINUES = "next.x == end_idx && next.y == end_seqlen"
PAGE_IN_CACHE = "static_cast<uint32_t>(page) < static_cast<uint32_t>(num_pages)"
SPLIT_SLOT = "static_cast<uint32_t>(split_idx) < static_cast<uint32_t>(params.batch_size + params.num_sm_parts)"
PART0_STARTS_BATCH = "partition_idx > 0 || (r.begin_idx == 0 && r.begin_seqlen == 0)"
LAST_PIECE_NUMBER = "(end_seqlen == seqlen_k) == (n_split_idx == num_pieces - 1)"
IDLE_RECORD = "begin_idx == params.batch_size && (partition_idx > 0 || params.batch_size == 0)"
HANDS_OVER_TO_NEXT = "next_begin.x == r.end_idx + 1 && next_begin.y == 0"
LAST_PART_ENDS_BATCH = "r.end_idx + 1 == params.batch_size"


@dataclass
class Call:
    q: torch.Tensor
    kcache: torch.Tensor
    table: torch.Tensor
    seqlens: torch.Tensor
    meta: torch.Tensor
    splits: torch.Tensor


def launch(c: Call):
    out, lse = velko_mla.mla_decode_with_kvcache(c.q, c.kcache, c.table, c.seqlens, 512, c.meta, c.splits,
                                                 softmax_scale=0.1, validate=False)
    if DEV == "cuda":
        torch.cuda.synchronize()
    return out, lse


def inputs(lens):
    return make_inputs(lens, 1, 16, 1, BF16)


def schedule(lens, parts=None):
    """The metadata kernel's schedule of `lens` for 16 query heads, over `parts` SM parts."""
    meta, splits = velko_mla.get_mla_metadata(torch.tensor(lens, dtype=torch.int32, device=DEV), 16,
                                              SMS // parts if parts else 1)
    assert parts is None or meta.shape[0] == parts
    return meta, splits


def hand_made(records, splits):
    """A schedule from its records (begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx)."""
    meta = torch.zeros(len(records), 8, dtype=torch.int32)
    meta[:, :5] = torch.tensor(records, dtype=torch.int32)
    return meta.to(DEV), torch.tensor(splits, dtype=torch.int32, device=DEV)


# ------------------------------------------------------------------------------------------------
# The calls at each bound: build(past=False) is valid and at the bound, build(past=True) is one
# step beyond it.

def length_fills_its_row(past):
    """Sequence 1 fills its 3-page row exactly (192 keys); 193 keys, with their own schedule, do not fit."""
    q, kcache, table, _ = inputs([130, 192])
    table = table[:, :3].contiguous()
    lens = [130, 193 if past else 192]
    return Call(q, kcache, table, torch.tensor(lens, dtype=torch.int32, device=DEV), *schedule(lens))


def length_zero(past):
    """An empty sequence; the same schedule with its length -1."""
    q, kcache, table, seqlens = inputs([100, 0])
    meta, splits = schedule([100, 0])
    seqlens[1] = -1 if past else 0
    return Call(q, kcache, table, seqlens, meta, splits)


# Sequence 1 of [100, 129] in two pieces: [0, 128) in part 0, [128, 129) in part 1.
TWO_PIECES = ([[0, 0, 1, 128, 0], [1, 128, 1, 129, 1]], [0, 1, 3])
# Both sequences whole in one SM part.
ONE_PART = ([[0, 0, 1, 129, 0]], [0, 1, 2])


def piece_begins_at_the_last_key(past):
    """A piece of one key, [128, 129); with 128 keys it would begin at the sequence's end."""
    q, kcache, table, seqlens = inputs([100, 129])
    seqlens[1] = 128 if past else 129
    return Call(q, kcache, table, seqlens, *hand_made(*TWO_PIECES))


def record_word(col, valid, invalid):
    """ONE_PART with word `col` of its record at its last valid value, or one step past it."""
    def build(past):
        q, kcache, table, seqlens = inputs([100, 129])
        record = list(ONE_PART[0][0])
        record[col] = invalid if past else valid
        return Call(q, kcache, table, seqlens, *hand_made([record], ONE_PART[1]))
    return build


def last_part_ends_the_batch(past):
    """One SM part over [100, 129, 50]: its record ends at the batch's last key; past the bound it
    stops after the second sequence, and the third would never be computed."""
    q, kcache, table, seqlens = inputs([100, 129, 50])
    record = [0, 0, 1, 129, 0] if past else [0, 0, 2, 50, 0]
    return Call(q, kcache, table, seqlens, *hand_made([record], [0, 1, 2, 3]))


def stale_schedule(grown):
    """[300, 200] over 2 SM parts, each sequence whole in its own part; past the bound sequence
    `grown` has this step's token, and the schedule was built before it."""
    def build(past):
        lens = [300, 200]
        q, kcache, table, seqlens = inputs(lens)
        meta, splits = schedule(lens, parts=2)
        assert meta[:, :4].tolist() == [[0, 0, 0, 300], [1, 0, 1, 200]]
        if past:
            seqlens[grown] += 1
        return Call(q, kcache, table, seqlens, meta, splits)
    return build


def page_at(valid, invalid):
    """Block-table entry (1, 2), sequence 1's last tile, names page valid(num_pages) (the tile and
    the page there swap places in the cache and the table), or invalid(num_pages)."""
    def build(past):
        q, kcache, table, seqlens = inputs([100, 130])
        num_pages = kcache.shape[0]
        if past:
            table[1, 2] = invalid(num_pages)
        else:
            old, new = int(table[1, 2]), valid(num_pages)
            kcache[[old, new]] = kcache[[new, old]]
            was_new = table == new
            table[table == old] = new
            table[was_new] = old
        return Call(q, kcache, table, seqlens, *schedule([100, 130]))
    return build


def split_slots_end_at_the_last(past):
    """One sequence in 4 pieces over 4 SM parts: batch + parts = 5 accumulator slots. Its pieces
    take the last 4 (num_splits [1, 5]); past the bound slots 2-5, the last one past the end."""
    q, kcache, table, seqlens = inputs([1200])
    meta, splits = schedule([1200], parts=4)
    assert splits.tolist() == [0, 4]
    return Call(q, kcache, table, seqlens, meta, splits + (2 if past else 1))


def combine_slots_end_at_the_last(past):
    """The same 4 pieces in the last 4 slots; past the bound the combine reads 5 splits from slot 1."""
    c = split_slots_end_at_the_last(False)
    if past:
        c.splits[1] += 1
    return c


def combine_capacity(past):
    """32 SM parts (the combine kernel of capacity 32), one sequence in 32 one-tile pieces; past the
    bound num_splits says 33."""
    lens = [32 * PAGE - 10]
    q, kcache, table, seqlens = inputs(lens)
    records = [[0, PAGE * i, 0, min(PAGE * (i + 1), lens[0]), i] for i in range(32)]
    return Call(q, kcache, table, seqlens, *hand_made(records, [0, 33 if past else 32]))


def combine_offset_negative(past):
    """No SM part has work, so only the combine reads num_splits: its first slot -1."""
    q, kcache, table, seqlens = inputs([100])
    return Call(q, kcache, table, seqlens, *hand_made([[1, 0, 0, 0, 0]] * 4, [-1, 1]))


def larger_batch(past):
    """A schedule of [100, 3000, 900] over 4 SM parts for the first two sequences (num_splits cut to
    them): one record runs from the second sequence into the third."""
    q, kcache, table, seqlens = inputs([100, 3000])
    meta, splits = schedule([100, 3000, 900] if past else [100, 3000], parts=4)
    return Call(q, kcache, table, seqlens, meta, splits[:3])


@dataclass
class Bound:
    build: Callable[[bool], Call]
    file: str
    condition: str
    valid_side: bool = True  # False: a case past the bound only (its valid side is any ordinary call)
    # Checks of other blocks that the same invalid schedule breaks too (whichever block traps first
    # reports): a piece that begins at its sequence's end is also a part that ended the sequence
    # without handing over to the next one.
    also: tuple[str, ...] = ()


BOUNDS = {
    "length fills its block-table row, +1": Bound(length_fills_its_row, CHECKS_H, LENGTH_IN_ROW),
    "length 0, -1": Bound(length_zero, CHECKS_H, LENGTH_IN_ROW),
    "piece begins at the last key, at the end": Bound(piece_begins_at_the_last_key, CHECKS_H, BEGIN_IN_SEQUENCE,
                                                                also=(LAST_PIECE_NUMBER, HANDS_OVER_TO_NEXT)),
    "first part begins at key 0, -1": Bound(record_word(1, 0, -1), CHECKS_H, PART0_STARTS_BATCH),
    "piece ends at the sequence's end, +1": Bound(record_word(3, 129, 130), CHECKS_H, END_IN_SEQUENCE),
    "record begins at sequence 0, -1": Bound(record_word(0, 0, -1), CHECKS_H, RECORD_IN_BATCH),
    "record ends in the batch, in a sequence past it": Bound(larger_batch, CHECKS_H, RECORD_IN_BATCH),
    "last part ends the batch, a sequence before it": Bound(last_part_ends_the_batch, CHECKS_H, LAST_PART_ENDS_BATCH),
    "stale schedule, short piece in the last SM part": Bound(stale_schedule(1), CHECKS_H, HAS_SUCCESSOR),
    "stale schedule, short piece before another part": Bound(stale_schedule(0), CHECKS_H, SUCCESSOR_CONTINUES),
    "page num_pages - 1, num_pages": Bound(page_at(lambda n: n - 1, lambda n: n), CHECKS_H, PAGE_IN_CACHE),
    "page 0, -1": Bound(page_at(lambda n: 0, lambda n: -1), CHECKS_H, PAGE_IN_CACHE),
    "page INT32_MAX": Bound(page_at(None, lambda n: 2**31 - 1), CHECKS_H, PAGE_IN_CACHE, valid_side=False),
    "split slot at the last accumulator, one past": Bound(split_slots_end_at_the_last, CHECKS_H, SPLIT_SLOT),
    # The combine's own checks (capacity, slots) guard what the attention kernels' piece-number and
    # record checks already stop: a num_splits that claims more pieces than the records hold, or
    # slots before the first, never reaches the combine.
    "32 splits at combine capacity 32, 33 claimed": Bound(combine_capacity, CHECKS_H, LAST_PIECE_NUMBER),
    "splits end at the last slot, one more claimed": Bound(combine_slots_end_at_the_last, CHECKS_H,
                                                           LAST_PIECE_NUMBER),
    "no part with work, first slot -1": Bound(combine_offset_negative, CHECKS_H, IDLE_RECORD, valid_side=False),
}

REPORT = re.compile(r"^Assertion failed \((?P<file>.+):(?P<line>\d+)\): (?P<condition>.+)$")


@pytest.mark.parametrize("name", [n for n, b in BOUNDS.items() if b.valid_side])
def test_last_valid_value_runs_and_matches_the_reference(name, kernel):
    c = BOUNDS[name].build(False)
    require_kernel(kernel, c.q, c.kcache)
    out, lse = launch(c)
    assert_matches(out, lse, reference(c.q, c.kcache, c.table, c.seqlens, 0.1, False), BF16)


CHILD = """
import sys, torch
sys.path.insert(0, "tests")
import test_device_checks as t
torch.use_deterministic_algorithms(True)
out, lse = t.launch(t.BOUNDS[{name!r}].build(True))
print("survived", torch.isfinite(out.float()).all().item())
"""


@pytest.mark.parametrize("name", list(BOUNDS))
def test_first_invalid_value_stops_the_launch_with_its_check(name, kernel):
    bound = BOUNDS[name]
    c = bound.build(True)
    require_kernel(kernel, c.q, c.kcache)
    proc = run_python(CHILD.format(name=name), env={"VELKO_MLA_KERNEL": kernel})
    assert "survived" not in proc.stdout, f"the launch ran to the end: {proc.stdout[-500:]}"
    assert proc.returncode != 0
    if SIM:  # the simulator prints the check's line; a GPU's trap reports no text of its own
        reports = [REPORT.match(line) for line in proc.stdout.splitlines() if line.startswith("Assertion failed (")]
        assert reports and all(reports), proc.stdout[-2000:]
        seen = {(os.path.basename(r["file"]), r["condition"]) for r in reports}
        allowed = {(bound.file, c) for c in (bound.condition,) + bound.also}
        assert seen <= allowed and (bound.also or seen == {(bound.file, bound.condition)}), proc.stdout[-2000:]
        assert "unspecified launch failure" in proc.stderr, proc.stderr[-2000:]
