"""Decode attention end to end (schedule, split-KV attention kernel, combine kernel) against an
independent float64 reference, for every attention kernel: v1, the warp-specialised v2 and its
ping-pong form v3 (selected by VELKO_MLA_KERNEL; a case is skipped where the loaded build cannot
run the kernel for its inputs).

Sentinels: deterministic mode makes every uninitialised tensor NaN, so the outputs and the split
accumulators start as NaN, and every cache row that no sequence owns (the tail of a sequence's
last page, unused pages, the block-table entries past a sequence) is NaN as well. A row the
kernels forget to write, a split they forget to merge, or a key they read beyond a sequence shows
up as NaN.

Tolerances: the kernel rounds the probabilities to the element type before P·V (relative error
at most u each, u = 2^-8 for bfloat16, 2^-11 for float16) and rounds the output once more, so an
output element is within 2u·max|V| of the exact value; over a whole output the rounding errors
have random signs, so the relative Frobenius error stays below u (a missing or doubled key tile
moves it by several percent). The LSE is formed in float32 from float32 score sums: its error
follows the magnitude M of the score sums (scale·Σ|q_d·k_d| of the row's largest) and of the LSE
itself, and the kernel stays within 1e-6 + 2^-23·(M + |LSE|) with a margin of 1.3x or more on
every data set below (about 0.25 of it on unit data, 0.75 with outliers). A base-2 scale off by
3e-6 (log2(e) as 1.4427) goes past it by 1.7x to 2.7x on unit data, where many keys share the
weight; a key of weight 1/100 moves the LSE by 1e-2.
"""

from __future__ import annotations

import contextlib
import functools
import math
import os
import pathlib
import re
import tempfile

import pytest
import torch

import velko_mla
from conftest import run_python

SIM = velko_mla.backend.startswith("sim")
DEV = "cpu" if SIM else "cuda"
BF16, F16 = torch.bfloat16, torch.float16
UNIT_ROUNDOFF = {BF16: 2.0**-8, F16: 2.0**-11}
PAGE = 64
SMS = velko_mla.multiprocessor_count()


# Where split sequences are merged (VELKO_MLA_COMBINE): the combine kernel's launch, or the last
# piece of each tile inside the attention kernel, which only these kernels are built with (the
# others refuse it: test_fused_merge_is_refused_for_a_kernel_without_it).
COMBINES = ["separate", "fused"]
FUSED_KERNELS = ("v1", "v2")


@pytest.fixture(params=[(k, c) for k in velko_mla.KERNELS if k != "fp8" for c in COMBINES
                        if c == "separate" or k in FUSED_KERNELS], ids=lambda p: f"{p[0]}-{p[1]}")
def kernel(request, monkeypatch):
    """Runs the test with VELKO_MLA_KERNEL set to each attention kernel of 16-bit caches (the FP8
    kernel has tests/test_fp8_attention.py), each with every merge of split sequences it has
    (VELKO_MLA_COMBINE); the kernel's name is the fixture's value."""
    name, combine = request.param
    monkeypatch.setenv("VELKO_MLA_KERNEL", name)
    monkeypatch.setenv("VELKO_MLA_COMBINE", combine)
    return name


def require_kernel(kernel, q, kcache):
    if velko_mla.kernel_for(q, kcache) != kernel:
        pytest.skip(f"the {velko_mla.backend} build does not run {kernel} for these inputs")


@pytest.fixture(autouse=True)
def nan_filled_allocations():
    """torch.empty (and the operator's own allocations) come back filled with NaN."""
    previous = torch.are_deterministic_algorithms_enabled()
    torch.use_deterministic_algorithms(True)
    yield
    torch.use_deterministic_algorithms(previous)


# ------------------------------------------------------------------------------------------------
# Inputs and the reference.

def make_inputs(lens, seqlen_q, heads_q, heads_k, dtype, seed=0, data="unit"):
    """Queries, a paged cache with the pages of all sequences shuffled, and the block table.

    Rows no sequence owns are NaN, and so is the spare page that every block-table entry past a
    sequence's pages names. `data` picks the scores the kernels see:
      unit     unit-normal queries and keys: scores of a few nats;
      wide     key norms spread over two orders of magnitude and queries 4x longer: scores spread
               over hundreds of nats, a few keys carry nearly all the weight;
      outlier  unit keys, plus a key along a direction every query leans towards, in each
               sequence's last tile and in about a third of the others: 100 nats or more above the
               rest of its tile, so a tile after it whose maximum is not carried overflows."""
    gen = torch.Generator().manual_seed(seed)
    pages_per_seq = [(n + PAGE - 1) // PAGE for n in lens]
    num_pages = sum(pages_per_seq) + 2
    order = torch.randperm(num_pages, generator=gen).tolist()
    spare = order.pop()
    kcache = torch.full((num_pages, PAGE, heads_k, 576), math.nan, dtype=torch.float32)
    table = torch.full((len(lens), max(pages_per_seq + [1]) + 1), spare, dtype=torch.int32)
    for b, n in enumerate(lens):
        for j in range(pages_per_seq[b]):
            page = order.pop()
            table[b, j] = page
            rows = min(PAGE, n - PAGE * j)
            kcache[page, :rows] = torch.randn(rows, heads_k, 576, generator=gen)
    q = torch.randn(len(lens), seqlen_q, heads_q, 576, generator=gen)
    if data == "wide":
        for b, n in enumerate(lens):
            for j in range(pages_per_seq[b]):
                rows = min(PAGE, n - PAGE * j)
                norms = torch.exp(torch.empty(rows, heads_k, 1).uniform_(-2.3, 2.3, generator=gen))
                kcache[table[b, j], :rows] *= norms
        q *= 4
    elif data == "outlier":
        lean = torch.randn(576, generator=gen)
        lean /= lean.norm()
        q += 4 * lean  # q·lean is about 4 for every head
        scale = 576 ** -0.5 if heads_k == 1 else 0.1
        for b, n in enumerate(lens):
            for j in range(pages_per_seq[b]):
                rows = min(PAGE, n - PAGE * j)
                if j == pages_per_seq[b] - 1 or torch.rand(1, generator=gen).item() < 0.35:
                    row = torch.randint(rows, (1,), generator=gen).item()
                    kcache[table[b, j], row] = (30 / scale) * lean  # scores near 120 nats
    elif data != "unit":
        raise ValueError(data)
    seqlens = torch.tensor(lens, dtype=torch.int32)
    return (q.to(dtype).to(DEV), kcache.to(dtype).to(DEV), table.to(DEV), seqlens.to(DEV))


def reference(q, kcache, table, seqlens, scale, causal):
    """softmax(scale·q·Kᵀ)·V and the natural-log LSE in float64; +inf LSE and zero output for a
    row that sees no key. With causal masking, query position i does not see the last
    seqlen_q - 1 - i keys. Also returns, for the tolerances, the largest |V| of the cached tokens
    and per row the magnitude of its score sums, scale·max over keys of Σ|q_d·k_d|."""
    batch, seqlen_q, heads_q, _ = q.shape
    heads_k = kcache.shape[2]
    group = heads_q // heads_k
    out = torch.zeros(batch, seqlen_q, heads_q, 512, dtype=torch.float64)
    lse = torch.full((batch, heads_q, seqlen_q), math.inf, dtype=torch.float64)
    magnitude = torch.zeros(batch, heads_q, seqlen_q, dtype=torch.float64)
    v_max = 0.0
    for b in range(batch):
        n = int(seqlens[b])
        if n == 0:
            continue
        pages = table[b, : (n + PAGE - 1) // PAGE].long().cpu()
        rows = kcache.cpu()[pages].reshape(-1, heads_k, 576)[:n].double()  # (n, h_k, 576)
        v_max = max(v_max, rows[..., :512].abs().max().item())
        visible = torch.ones(seqlen_q, n, dtype=torch.bool)
        if causal:
            for i in range(seqlen_q):
                visible[i, max(n - (seqlen_q - 1 - i), 0):] = False
        for hk in range(heads_k):
            qh = q[b, :, hk * group:(hk + 1) * group].cpu().double()            # (s_q, g, 576)
            scores = torch.einsum("sgd,nd->sgn", qh, rows[:, hk]) * scale      # (s_q, g, n)
            terms = torch.einsum("sgd,nd->sgn", qh.abs(), rows[:, hk].abs()) * scale
            magnitude[b, hk * group:(hk + 1) * group] = terms.amax(-1).T
            scores = scores.masked_fill(~visible[:, None, :], -math.inf)
            seen = visible.any(-1)                                             # (s_q,)
            m = scores.amax(-1, keepdim=True).nan_to_num(neginf=0.0)
            p = torch.exp(scores - m)
            total = p.sum(-1, keepdim=True)
            o = (p @ rows[:, hk, :512]) / total.clamp_min(1e-300)
            out[b, :, hk * group:(hk + 1) * group] = torch.where(seen[:, None, None], o, 0.0)
            row_lse = (m + torch.log(total)).squeeze(-1)                       # (s_q, g)
            lse[b, hk * group:(hk + 1) * group] = torch.where(seen[:, None], row_lse, math.inf).T
    return out, lse, v_max, magnitude


def decode(q, kcache, table, seqlens, causal, scale, schedule_heads_k=None):
    """One decode step. `schedule_heads_k` sizes the schedule for another head count, which only
    changes the number of SM parts (every schedule of the same key lengths is valid)."""
    batch, seqlen_q, heads_q, _ = q.shape
    heads_k = kcache.shape[2]
    meta, splits = velko_mla.get_mla_metadata(seqlens, seqlen_q * heads_q // heads_k,
                                              schedule_heads_k or heads_k)
    out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits,
                                                 softmax_scale=scale, causal=causal)
    return out, lse, meta, splits


def assert_matches(out, lse, ref, dtype):
    ref_out, ref_lse, v_max, magnitude = ref
    out, lse = out.cpu().double(), lse.cpu().double()
    assert torch.isfinite(out).all(), "NaN or inf in the output: a row was not written or a stray key was read"
    assert torch.equal(torch.isinf(lse), torch.isinf(ref_lse)), "rows that see no key must have LSE +inf"
    assert torch.equal(lse[torch.isinf(lse)], ref_lse[torch.isinf(ref_lse)])
    finite = torch.isfinite(ref_lse)
    lse_err = (lse[finite] - ref_lse[finite]).abs()
    lse_tol = 1e-6 + 2.0**-23 * (magnitude[finite] + ref_lse[finite].abs())
    worst = (lse_err / lse_tol).max().item() if finite.any() else 0.0
    assert worst <= 1, f"LSE error {worst:.2f} times its tolerance"
    u = UNIT_ROUNDOFF[dtype]
    torch.testing.assert_close(out, ref_out, atol=2 * u * v_max + 1e-6, rtol=0)
    norm = ref_out.norm()
    if norm > 0:
        assert (out - ref_out).norm() / norm < u, "output error far above the rounding of P and O"
    assert (out[~finite.transpose(1, 2).unsqueeze(-1).expand_as(out)] == 0).all(), \
        "rows that see no key must be zero"


# ------------------------------------------------------------------------------------------------
# Shapes, lengths and schedules.

CASES = {
    # name: (key lengths, seqlen_q, query heads, key/value heads, causal, schedule kv heads)
    "128 heads, one query, mixed lengths": ([1000, 63, 1, 0, 65], 1, 128, 1, False, None),
    "128 heads, two queries": ([130, 3], 2, 128, 1, False, None),
    "128 heads, two queries, causal": ([700, 2, 64], 2, 128, 1, True, None),
    "16 heads, short lengths": ([0, 1, 63, 64, 65, 100], 1, 16, 1, False, None),
    "16 heads, a few thousand keys in many splits": ([3000, 17, 640], 1, 16, 1, False, None),
    "16 heads over 4 kv heads": ([100, 1000, 0], 1, 16, 4, False, None),
    "16 heads over 4 kv heads, 3 positions, causal": ([100, 1000, 0, 2], 3, 16, 4, True, None),
    "8 heads over 2 kv heads, 2 positions, causal": ([300, 1, 130], 2, 8, 2, True, None),
    "80 folded rows, two query tiles": ([70, 300], 5, 16, 1, False, None),
    "80 heads, one query": ([1000, 64], 1, 80, 1, False, None),
    "causal, 3 positions": ([100, 129, 2], 3, 16, 1, True, None),
    "causal, 70 positions, one SM part": ([500, 70, 69, 193], 70, 1, 1, True, SMS // 2),  # 193: 3 tiles to mask
    "causal, 100 positions x 16 heads": ([300, 1100], 100, 16, 1, True, None),
    "causal, more positions than keys": ([50, 0], 80, 1, 1, True, None),
    "schedule of a fifth of the SMs": ([2000, 5, 300], 1, 16, 1, False, 5),
    "schedule of a third of the SMs": ([2000, 5, 300], 1, 16, 1, False, 3),
    "schedule of half the SMs": ([2000, 5, 300], 2, 64, 1, False, None),
    "pieces of many tiles over 2 SM parts": ([1500, 300, 64, 1], 1, 16, 1, False, SMS // 2),
}


@pytest.mark.parametrize("dtype", [BF16, F16], ids=["bf16", "f16"])
@pytest.mark.parametrize("name", list(CASES))
def test_decode_matches_reference(name, dtype, kernel):
    lens, seqlen_q, heads_q, heads_k, causal, schedule_heads_k = CASES[name]
    q, kcache, table, seqlens = make_inputs(lens, seqlen_q, heads_q, heads_k, dtype)
    require_kernel(kernel, q, kcache)
    scale = 576 ** -0.5 if heads_k == 1 else 0.1
    out, lse, meta, splits = decode(q, kcache, table, seqlens, causal, scale, schedule_heads_k)
    ref = reference(q, kcache, table, seqlens, scale, causal)
    assert_matches(out, lse, ref, dtype)


# Pieces of one tile with many splits, and pieces of many tiles (the running maximum carried).
EXTREME_CASES = ["128 heads, one query, mixed lengths", "causal, 100 positions x 16 heads",
                 "causal, 70 positions, one SM part", "schedule of a fifth of the SMs",
                 "pieces of many tiles over 2 SM parts"]


# Thread schedules of the simulator (seed, bias; see velko_mla.sim.set_schedule): each consumer
# warpgroup held back, and v2's producer warp (warp 8, the first of warpgroup 2) held back, seeded:
# with a cluster of two query tiles its last boxes then land after the final cluster barrier's
# arrivals.
PRODUCER_WARP = 8
HELD_BACK = [(11, "behind:wg0"), (12, "behind:wg1"), (13, f"behind:{PRODUCER_WARP}")]


def under_schedule(kernel, seed, bias):
    """The simulator's schedule for a `with` block; skips where it cannot apply (a GPU; a bias on
    v2's producer warp for v1, whose blocks have 8 warps and no producer)."""
    if not SIM:
        pytest.skip("seeds and biases are the simulator's")
    if kernel == "v1" and bias.split(":")[-1] == str(PRODUCER_WARP):
        pytest.skip("v1 has no producer warp")
    from velko_mla import sim

    return sim.schedule(seed, bias)


@pytest.mark.parametrize("dtype,schedule", [(BF16, None), (F16, None)] + [(BF16, s) for s in HELD_BACK],
                         ids=["bf16", "f16"] + [f"bf16-{b}-seed{s}" for s, b in HELD_BACK])
@pytest.mark.parametrize("data", ["wide", "outlier"])
@pytest.mark.parametrize("name", EXTREME_CASES)
def test_decode_with_wide_scores_and_outliers(name, data, dtype, schedule, kernel):
    """Scores spread over hundreds of nats, and keys 100 nats above the rest of their tile in the
    first tile a piece visits: the running maximum must carry from tile to tile (a tile rescaled
    against its own maximum overflows by e^100), and every tolerance above still holds, also with
    one side of each hand-off of the running statistics held back."""
    lens, seqlen_q, heads_q, heads_k, causal, schedule_heads_k = CASES[name]
    q, kcache, table, seqlens = make_inputs(lens, seqlen_q, heads_q, heads_k, dtype, data=data)
    require_kernel(kernel, q, kcache)
    scale = 576 ** -0.5 if heads_k == 1 else 0.1
    with under_schedule(kernel, *schedule) if schedule else contextlib.nullcontext():
        out, lse, _, _ = decode(q, kcache, table, seqlens, causal, scale, schedule_heads_k)
    assert_matches(out, lse, reference(q, kcache, table, seqlens, scale, causal), dtype)


# SM-part records that walk empty and 1-token sequences between pieces, at 2-8 SM parts (with 132
# parts an empty sequence nearly always ends a part or has one of its own). Each case names the
# walks it is there for: runs of pieces in one part's record, "|" its start or end; a piece is
# "split" (part of its sequence), "whole" (a sequence of 2+ keys), "one" (a 1-token sequence) or
# "empty" (length 0). The test reads the schedule back and fails if a walk no longer occurs.
SHAPES = {
    # name: (key lengths, SM parts, seqlen_q, query heads, key/value heads, causal, walks)
    "1 token and empty between pieces, 2 query tiles": (
        [371, 1, 514, 0, 392, 0, 0, 0], 3, 1, 128, 1, False,
        [("whole", "one", "split"), ("split", "empty", "split"), ("split", "empty", "empty", "empty", "|")]),
    "1 token between split pieces, causal": (
        [234, 1, 351, 1, 704, 0], 3, 2, 64, 1, True,
        [("split", "one", "split"), ("whole", "one", "split"), ("split", "empty", "|")]),
    "empty between a whole sequence and a split one": (
        [264, 0, 775, 0, 276], 2, 1, 16, 1, False,
        [("whole", "empty", "split"), ("split", "empty", "whole")]),
    "runs of empty sequences inside split pieces": (
        [2248, 0, 0, 1156, 0, 711, 1, 1848], 5, 1, 16, 1, False,
        [("split", "empty", "empty", "split"), ("split", "empty", "split"), ("split", "one", "split")]),
    "parts that start or end on short sequences, 4 kv heads, causal": (
        [900, 0, 1, 0, 900, 1, 0, 1, 900], 7, 2, 16, 4, True,
        [("|", "empty", "split"), ("|", "empty", "one", "split"), ("split", "empty", "one", "|"),
         ("split", "one", "|")]),
}


def part_walks(records, lens):
    """Each SM part's record as the kinds of the pieces it walks, between "|" marks."""
    walks = []
    for begin_idx, begin_seqlen, end_idx, end_seqlen, *_ in records:
        walk = ["|"]
        for b in range(begin_idx, min(end_idx, len(lens) - 1) + 1):
            lo = begin_seqlen if b == begin_idx else 0
            hi = end_seqlen if b == end_idx else lens[b]
            whole = lo == 0 and hi == lens[b]
            walk.append("empty" if lens[b] == 0 else "split" if not whole else "one" if lens[b] == 1 else "whole")
        walks.append(walk + ["|"])
    return walks


@functools.cache
def shape_case(name):
    lens, parts, seqlen_q, heads_q, heads_k, causal, _ = SHAPES[name]
    inputs = make_inputs(lens, seqlen_q, heads_q, heads_k, BF16, seed=5, data="wide")
    return inputs, reference(*inputs, 0.1, causal)


@pytest.mark.parametrize("schedule", [None] + HELD_BACK,
                         ids=["default"] + [f"{b}-seed{s}" for s, b in HELD_BACK])
@pytest.mark.parametrize("name", list(SHAPES))
def test_sm_parts_that_walk_empty_and_short_sequences(name, schedule, kernel):
    """Per piece the kernels clear the output accumulator and the row statistics, issue no load for
    an empty sequence and hand the statistics between warpgroups afresh: a piece after an empty or
    1-token sequence in the same part that sees the previous piece's state fails here."""
    lens, parts, seqlen_q, heads_q, heads_k, causal, wanted = SHAPES[name]
    (q, kcache, table, seqlens), ref = shape_case(name)
    require_kernel(kernel, q, kcache)
    query_tiles = -(-seqlen_q * heads_q // heads_k // 64)
    meta, splits = velko_mla.get_mla_metadata(seqlens, seqlen_q * heads_q // heads_k, SMS // (parts * query_tiles))
    assert meta.shape[0] == parts
    walks = part_walks(meta[:, :5].tolist(), lens)
    for walk in wanted:
        assert any(tuple(w[i:i + len(walk)]) == walk for w in walks for i in range(len(w))), (walk, walks)
    with under_schedule(kernel, *schedule) if schedule else contextlib.nullcontext():
        out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits,
                                                     softmax_scale=0.1, causal=causal)
    assert_matches(out, lse, ref, BF16)


@pytest.mark.parametrize("overhead", [0, 40], ids=["cost0", "cost40"])
def test_schedules_of_other_piece_costs(overhead, kernel):
    """A schedule built with another cost of a piece (get_mla_metadata's fixed_overhead_blocks:
    more pieces at 0, fewer at 40 than the default's [11, 1, 2] over 26 SM parts) decodes to the
    reference, and the validating mode takes it as one get_mla_metadata builds."""
    lens = [2000, 5, 300]
    q, kcache, table, seqlens = make_inputs(lens, 1, 16, 1, BF16, data="wide")
    require_kernel(kernel, q, kcache)
    meta, splits = velko_mla.get_mla_metadata(seqlens, 16, 5, fixed_overhead_blocks=overhead)
    pieces = (splits[1:] - splits[:-1]).tolist()
    assert pieces == ([16, 1, 3] if overhead == 0 else [5, 1, 1])
    out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits, softmax_scale=0.1,
                                                 validate=True)
    assert_matches(out, lse, reference(q, kcache, table, seqlens, 0.1, False), BF16)


def test_cases_split_some_sequences_and_not_others():
    """The table above exercises both epilogues: whole sequences and merged splits."""
    lens = CASES["128 heads, one query, mixed lengths"][0]
    q, kcache, table, seqlens = make_inputs(lens, 1, 128, 1, BF16)
    _, _, _, splits = decode(q, kcache, table, seqlens, False, 0.1)
    pieces = (splits[1:] - splits[:-1]).tolist()
    assert max(pieces) > 1 and 1 in pieces


def test_lse_is_a_strided_view_for_one_kv_head(kernel):
    q, kcache, table, seqlens = make_inputs([300, 7], 3, 16, 1, BF16)
    require_kernel(kernel, q, kcache)
    out, lse, _, _ = decode(q, kcache, table, seqlens, True, 0.2)
    assert lse.shape == (2, 16, 3) and lse.stride() == (3 * 16, 1, 16)
    ref = reference(q, kcache, table, seqlens, 0.2, True)
    assert_matches(out, lse, ref, BF16)


def test_causal_with_one_query_position_equals_non_causal(kernel):
    q, kcache, table, seqlens = make_inputs([1000, 65, 1], 1, 128, 1, BF16)
    require_kernel(kernel, q, kcache)
    out_c, lse_c, _, _ = decode(q, kcache, table, seqlens, True, 0.1)
    out_n, lse_n, _, _ = decode(q, kcache, table, seqlens, False, 0.1)
    assert torch.equal(out_c, out_n) and torch.equal(lse_c, lse_n)


def test_hand_made_schedule(kernel):
    """Pieces that start and end inside sequences, several sequences in one SM part, a piece of
    one key, and an SM part without work."""
    lens = [1000, 64, 65]
    q, kcache, table, seqlens = make_inputs(lens, 1, 16, 1, F16)
    require_kernel(kernel, q, kcache)
    # begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx
    records = [[0, 0, 0, 128, 0], [0, 128, 0, 320, 1], [0, 320, 2, 64, 2], [2, 64, 2, 65, 1],
               [3, 0, 2, 65, 0]]
    meta = torch.zeros(len(records), 8, dtype=torch.int32)
    meta[:, :5] = torch.tensor(records, dtype=torch.int32)
    splits = torch.tensor([0, 3, 4, 6], dtype=torch.int32)
    out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta.to(DEV),
                                                 splits.to(DEV), softmax_scale=0.07)
    ref = reference(q, kcache, table, seqlens, 0.07, False)
    assert_matches(out, lse, ref, F16)


def test_combine_of_pieces_some_rows_see_no_key_in(kernel):
    """Causal rows see no key in a sequence's last piece (its partial LSE is -inf, weights [0, -inf])
    or in none of its pieces (output 0, LSE +inf): 70 positions over [65, 129] keys, pieces
    [0, 64) | [64, 65), [0, 128) | [128, 129) in three SM parts."""
    lens = [65, 129]
    q, kcache, table, seqlens = make_inputs(lens, 70, 1, 1, BF16, data="wide")
    require_kernel(kernel, q, kcache)
    records = [[0, 0, 0, 64, 0], [0, 64, 1, 128, 1], [1, 128, 1, 129, 1]]
    meta = torch.zeros(len(records), 8, dtype=torch.int32)
    meta[:, :5] = torch.tensor(records, dtype=torch.int32)
    splits = torch.tensor([0, 2, 4], dtype=torch.int32)
    out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta.to(DEV), splits.to(DEV),
                                                 softmax_scale=0.1, causal=True)
    ref = reference(q, kcache, table, seqlens, 0.1, True)
    assert torch.isinf(ref[1][0, 0, :5]).all() and torch.isfinite(ref[1][0, 0, 5:]).all()
    assert_matches(out, lse, ref, BF16)


LAYOUTS = [(1, 1), (1, 3), (4, 1), (4, 3)]  # (key/value heads, query positions), 16 query heads


def copies_into(shape, call):
    """The aten::copy_ calls into tensors of `shape` during `call`."""
    from torch.profiler import ProfilerActivity, profile

    with profile(activities=[ProfilerActivity.CPU], record_shapes=True) as prof:
        call()
    return sum(1 for e in prof.events() if e.name == "aten::copy_" and e.input_shapes[:1] == [list(shape)])


@pytest.mark.parametrize("heads_k,seqlen_q", LAYOUTS, ids=[f"{k}kv-{s}pos" for k, s in LAYOUTS])
def test_returned_layouts_and_lse_buffers_of_either_order(heads_k, seqlen_q, kernel):
    """out is dense; lse is [batch, heads, seqlen_q] with strides (seqlen_q * heads, 1, heads) for
    one key/value head (the kernels' own layout), dense otherwise. A caller's lse buffer of either
    stride order gets the same values; one of the kernels' layout is written in place (no copy),
    another through one copy."""
    q, kcache, table, seqlens = make_inputs([300, 0, 70], seqlen_q, 16, heads_k, BF16, data="wide")
    require_kernel(kernel, q, kcache)
    meta, splits = velko_mla.get_mla_metadata(seqlens, seqlen_q * 16 // heads_k, heads_k)

    def call(**buffers):
        return velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits, softmax_scale=0.1,
                                                 causal=True, **buffers)

    out, lse = call()
    batch = q.shape[0]
    assert out.shape == (batch, seqlen_q, 16, 512) and out.is_contiguous()
    assert lse.shape == (batch, 16, seqlen_q)
    if heads_k == 1:
        assert lse.stride() == (seqlen_q * 16, 1, 16)
    else:
        assert lse.is_contiguous()
    assert_matches(out, lse, reference(q, kcache, table, seqlens, 0.1, True), BF16)

    kernels_own = heads_k == 1 or seqlen_q == 1  # [batch, heads_k, seqlen_q * groups] as a view of [b, h, s]
    returned_order = torch.empty_strided(lse.shape, lse.stride(), device=DEV)
    other_order = (torch.empty(batch, seqlen_q, 16, device=DEV).transpose(1, 2) if lse.is_contiguous()
                   else torch.empty(batch, 16, seqlen_q, device=DEV))
    for buffer in (returned_order, other_order):
        in_place = kernels_own and buffer is returned_order or seqlen_q == 1
        assert copies_into(lse.shape, lambda: call(lse=buffer)) == (0 if in_place else 1), buffer.stride()
        assert torch.equal(buffer, lse)


@pytest.mark.skipif(not SIM, reason="the simulator counts instructions and global traffic")
def test_work_and_writes_per_decode_step(kernel):
    """Each key tile costs one query tile exactly 36 score MMAs and 2 x 4 output MMAs, whatever
    the splits; only the rows below seqlen_q are written (the second query tile of 80 rows holds
    16), whole sequences once to out/lse, split ones once per piece to the accumulators and once
    more by the combine kernel, or by the tile's last piece when the merge is fused (each piece
    then also adds one to its tile's 4-byte counter)."""
    from velko_mla import sim

    lens, heads_q = [1000, 65, 0], 80
    q, kcache, table, seqlens = make_inputs(lens, 1, heads_q, 1, BF16)
    require_kernel(kernel, q, kcache)
    meta, splits = velko_mla.get_mla_metadata(seqlens, heads_q, 1)
    pieces = (splits[1:] - splits[:-1]).tolist()
    assert pieces[0] > 1 and pieces[2] == 1
    sim.reset_counters()
    velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits, softmax_scale=0.1)
    c = sim.counters()
    tiles = sum((n + PAGE - 1) // PAGE for n in lens)
    query_tiles = 2
    assert c["mma_m64n64k16"] == query_tiles * tiles * 576 // 16
    assert c["mma_m64n256k16"] == query_tiles * tiles * 2 * PAGE // 16
    row_out, row_accum = 512 * 2 + 4, 512 * 4 + 4  # output row + LSE, element type / float
    written = sum(heads_q * (row_out if k == 1 else k * row_accum + row_out) for k in pieces)
    if os.environ["VELKO_MLA_COMBINE"] == "fused":
        written += sum(k * query_tiles * 4 for k in pieces if k > 1)
    assert c["global_write_bytes"] == written


@pytest.mark.skipif(not SIM, reason="the simulator counts global traffic")
@pytest.mark.parametrize("tma_kernel", ["v2", "v3"])
@pytest.mark.parametrize("seqlen_q,blocks", [(1, 2), (2, 4)], ids=["128 heads", "128 heads x 2 positions"])
def test_tma_kernels_read_each_key_tile_once_per_sm_part(seqlen_q, blocks, tma_kernel, monkeypatch):
    """The query tiles of an SM part share every key tile through the cluster: the bytes read with
    `blocks` query tiles per part are those of one query tile times `blocks` (query tile, schedule
    record, block table, combine), except the key tiles, which are read once. So
    blocks x reads(1 tile) - reads(`blocks` tiles) = (blocks - 1) x the key bytes of one pass over
    the schedule: a tile read once per query tile instead leaves 0."""
    from velko_mla import sim

    monkeypatch.setenv("VELKO_MLA_KERNEL", tma_kernel)
    lens = [700, 64, 130, 1]
    records = [[0, 0, 1, 64, 0], [2, 0, 3, 1, 0]]  # two SM parts of whole sequences
    meta = torch.zeros(len(records), 8, dtype=torch.int32)
    meta[:, :5] = torch.tensor(records, dtype=torch.int32)
    splits = torch.arange(len(lens) + 1, dtype=torch.int32)
    tiles = sum((n + PAGE - 1) // PAGE for n in lens)
    reads = {}
    for heads_q, s_q in [(64, 1), (128, seqlen_q)]:
        q, kcache, table, seqlens = make_inputs(lens, s_q, heads_q, 1, BF16)
        require_kernel(tma_kernel, q, kcache)
        sim.reset_counters()
        out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta.to(DEV),
                                                     splits.to(DEV), softmax_scale=0.1)
        reads[heads_q] = sim.counters()["global_read_bytes"]
        assert_matches(out, lse, reference(q, kcache, table, seqlens, 0.1, False), BF16)
    assert blocks * reads[64] - reads[128] == (blocks - 1) * tiles * PAGE * 576 * 2


# ------------------------------------------------------------------------------------------------
# Which kernel runs.

def test_kernel_selection_follows_velko_mla_kernel(monkeypatch):
    """v3 wherever it applies (both builds run it), unless VELKO_MLA_KERNEL names v1 or v2; a
    misspelt choice is refused by kernel_for and, before anything is launched, by the operator,
    naming the valid ones."""
    assert velko_mla.KERNELS == ("v1", "v2", "fp8", "v3")
    q, kcache, table, seqlens = make_inputs([100], 1, 16, 1, BF16)
    v3 = "v3"
    # fp8 reads no 16-bit cache: the kernel before it in the table that does.
    for env, expected in [(None, v3), ("", v3), ("v1", "v1"), ("v2", "v2"), ("fp8", "v2"), ("v3", v3)]:
        if env is None:
            monkeypatch.delenv("VELKO_MLA_KERNEL", raising=False)
        else:
            monkeypatch.setenv("VELKO_MLA_KERNEL", env)
        assert velko_mla.kernel_for(q, kcache) == expected, env
    monkeypatch.setenv("VELKO_MLA_KERNEL", "v9")
    refusal = "VELKO_MLA_KERNEL must be one of v1, v2, fp8, v3 \\(or unset\\), got 'v9'"
    with pytest.raises(ValueError, match=refusal):
        velko_mla.kernel_for(q, kcache)
    with pytest.raises(ValueError, match=refusal):
        decode(q, kcache, table, seqlens, False, 0.1)


@pytest.mark.skipif(not SIM, reason="the simulator counts launches")
@pytest.mark.parametrize("kernel_name", FUSED_KERNELS)
def test_merge_selection_follows_velko_mla_combine(kernel_name, monkeypatch):
    """A step with split sequences is the attention and the combine launch (unset, empty,
    `separate`), or the attention launch alone (`fused`); a misspelt choice is refused before
    anything is launched, naming the valid ones."""
    from velko_mla import sim

    monkeypatch.setenv("VELKO_MLA_KERNEL", kernel_name)
    q, kcache, table, seqlens = make_inputs([3000, 17], 1, 16, 1, BF16)
    meta, splits = velko_mla.get_mla_metadata(seqlens, 16, 1)
    assert (splits[1:] - splits[:-1]).max() > 1
    for env, launches in [(None, 2), ("", 2), ("separate", 2), ("fused", 1)]:
        if env is None:
            monkeypatch.delenv("VELKO_MLA_COMBINE", raising=False)
        else:
            monkeypatch.setenv("VELKO_MLA_COMBINE", env)
        sim.reset_counters()
        velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits, softmax_scale=0.1)
        assert sim.counters()["launches"] == launches, env
    monkeypatch.setenv("VELKO_MLA_COMBINE", "both")
    sim.reset_counters()
    with pytest.raises(ValueError, match="VELKO_MLA_COMBINE must be one of separate, fused \\(or unset\\), got 'both'"):
        velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits, softmax_scale=0.1)
    assert sim.counters()["launches"] == 0


@pytest.mark.skipif(not SIM, reason="the simulator counts launches")
@pytest.mark.parametrize("cache,kernel_name,hint", [
    ("bf16", None, "(set VELKO_MLA_KERNEL=v2, or unset VELKO_MLA_COMBINE)"),
    ("bf16", "v3", "(set VELKO_MLA_KERNEL=v2, or unset VELKO_MLA_COMBINE)"),
    ("fp8_656", None, "(none of them reads this cache: unset VELKO_MLA_COMBINE)"),
], ids=["default", "v3", "fp8"])
def test_fused_merge_is_refused_for_a_kernel_without_it(cache, kernel_name, hint, monkeypatch):
    """v3 (the default wherever the TMA kernels apply) and the FP8 kernel have no fused merge:
    VELKO_MLA_COMBINE=fused with them is refused before anything is launched, naming the kernels
    that have it, where running without it would leave the split sequences unmerged."""
    from test_fp8_attention import make_fp8_inputs
    from velko_mla import sim

    if kernel_name is None:
        monkeypatch.delenv("VELKO_MLA_KERNEL", raising=False)
    else:
        monkeypatch.setenv("VELKO_MLA_KERNEL", kernel_name)
    monkeypatch.setenv("VELKO_MLA_COMBINE", "fused")
    if cache == "bf16":
        q, kcache, table, seqlens = make_inputs([3000, 17], 1, 16, 1, BF16)
        kv_scale, runs = None, "v3"
    else:
        q, kcache, table, seqlens, kv_scale = make_fp8_inputs([3000, 17], 1, 16, 1, cache, BF16)
        runs = "fp8"
    assert velko_mla.kernel_for(q, kcache) == runs
    meta, splits = velko_mla.get_mla_metadata(seqlens, 16, 1)
    assert (splits[1:] - splits[:-1]).max() > 1
    out = torch.full((2, 1, 16, 512), math.nan, dtype=BF16, device=DEV)
    lse = torch.full((2, 16, 1), math.nan, dtype=torch.float32, device=DEV)
    sim.reset_counters()
    with pytest.raises(ValueError, match=re.escape(f"VELKO_MLA_COMBINE=fused is built for v1 and v2; this call runs "
                                                   f"{runs} {hint}")):
        velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits, softmax_scale=0.1,
                                          kv_scale=kv_scale, out=out, lse=lse)
    assert sim.counters()["launches"] == 0
    assert out.isnan().all() and lse.isnan().all()


# ------------------------------------------------------------------------------------------------
# Cases that need their own process: another device size, other schedules of the simulator.

SUBPROCESS_CASE = """
import sys, torch
sys.path.insert(0, "tests")
import test_attention as t
torch.use_deterministic_algorithms(True)
lens, seqlen_q, heads_q, causal = {lens}, {seqlen_q}, {heads_q}, {causal}
q, kcache, table, seqlens = t.make_inputs(lens, seqlen_q, heads_q, 1, t.BF16)
out, lse, meta, splits = t.decode(q, kcache, table, seqlens, causal, 0.1)
from velko_mla import perf
longest = max((-(-hi // 64) - lo // 64 for _, lo, hi in perf._pieces(meta[:, :5].tolist(), lens)), default=0)
torch.save(dict(out=out.cpu(), lse=lse.cpu(), parts=meta.shape[0],
                pieces=(splits[1:] - splits[:-1]).max().item(), longest=longest), {path!r})
"""


def run_case_in_subprocess(env, lens, seqlen_q, heads_q, causal):
    env = {"VELKO_MLA_KERNEL": os.environ.get("VELKO_MLA_KERNEL", ""), **env}
    with tempfile.TemporaryDirectory() as tmp:
        path = str(pathlib.Path(tmp) / "result.pt")
        proc = run_python(SUBPROCESS_CASE.format(lens=lens, seqlen_q=seqlen_q, heads_q=heads_q,
                                                 causal=causal, path=path), env=env)
        assert proc.returncode == 0, proc.stderr[-3000:]
        return torch.load(path)


@pytest.mark.skipif(not SIM, reason="the simulated device's size is set by VELKO_SIM_SM_COUNT")
@pytest.mark.parametrize("sm_count,long_blocks,min_pieces", [(20, 20, 8), (100, 60, 33), (160, 140, 129)])
def test_device_sizes_pick_every_combine_capacity(sm_count, long_blocks, min_pieces, kernel):
    """20, 100 and 160 SM parts launch the combine kernels of capacity 32, 128 and 160; the long
    sequence is cut into many pieces (more than 128 for 160 parts, so warp 0 holds five split
    values per lane)."""
    lens = [long_blocks * PAGE - 30, 40, 1]
    q, kcache, table, seqlens = make_inputs(lens, 1, 16, 1, BF16)
    require_kernel(kernel, q, kcache)
    result = run_case_in_subprocess({"VELKO_SIM_SM_COUNT": str(sm_count)}, lens, 1, 16, False)
    assert result["parts"] == sm_count
    assert result["pieces"] >= min_pieces
    ref = reference(q, kcache, table, seqlens, 0.1, False)
    assert_matches(result["out"], result["lse"], ref, BF16)


@pytest.mark.skipif(not SIM, reason="VELKO_SIM_SEED reorders the simulator's threads and blocks")
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_results_do_not_depend_on_the_thread_schedule(seed, kernel):
    """Any missing barrier or wait lets some interleaving change the result; the kernels'
    arithmetic order is fixed, so every schedule must give the same bits."""
    lens, seqlen_q, heads_q, causal = [700, 100, 65, 0], 3, 16, True
    q, kcache, table, seqlens = make_inputs(lens, seqlen_q, heads_q, 1, BF16)
    require_kernel(kernel, q, kcache)
    seeded = run_case_in_subprocess({"VELKO_SIM_SEED": str(seed)}, lens, seqlen_q, heads_q, causal)
    out, lse, _, _ = decode(q, kcache, table, seqlens, causal, 0.1)
    assert torch.equal(out.cpu(), seeded["out"]) and torch.equal(lse.cpu(), seeded["lse"])
    ref = reference(q, kcache, table, seqlens, 0.1, causal)
    assert_matches(out, lse, ref, BF16)


SKEWED = ["", "ahead:wg0", "behind:wg0", "ahead:wg1", "behind:wg1", "ahead:2", "behind:6",
          f"ahead:{PRODUCER_WARP}", f"behind:{PRODUCER_WARP}"]


@functools.cache
def long_pieces_case(data):
    """Three sequences of 10-23 key tiles over 4 SM parts, with the float64 reference."""
    lens = [64 * 23 + 5, 64 * 17, 64 * 9 + 63]
    inputs = make_inputs(lens, 1, 16, 1, BF16, data=data)
    return lens, inputs, reference(*inputs, 0.1, False)


# Clusters of 2 blocks (128 or 64 x 2 rows: two query tiles) under schedules where a producer's
# last boxes land after it arrived at the kernel's final cluster barrier: the receivers waited on
# their own barriers for every box, so the exit is ordered (these once ended the process).
CLUSTER_SCHEDULES = [
    # (key lengths, seqlen_q, query heads, VELKO_SIM_SEED)
    ([4096], 1, 128, 5),
    ([4096], 1, 128, 6),
    ([4096], 1, 128, 12),
    ([1000], 1, 128, 15),
    ([300], 2, 64, 15),
]


@pytest.mark.skipif(not SIM, reason="VELKO_SIM_SEED reorders the simulator's threads and blocks")
@pytest.mark.parametrize("combine", COMBINES)
@pytest.mark.parametrize("lens,seqlen_q,heads_q,seed", CLUSTER_SCHEDULES)
def test_v2_clusters_under_schedules_that_land_boxes_late(lens, seqlen_q, heads_q, seed, combine, monkeypatch):
    """(With the fused merge, the seeds also take the SM parts in orders where the last piece of
    a split sequence to finish is now its last piece, now one before it: both sides of the race.)"""
    monkeypatch.setenv("VELKO_MLA_KERNEL", "v2")
    monkeypatch.setenv("VELKO_MLA_COMBINE", combine)
    q, kcache, table, seqlens = make_inputs(lens, seqlen_q, heads_q, 1, BF16)
    require_kernel("v2", q, kcache)
    env = {"VELKO_SIM_THREADS": "1", "VELKO_SIM_SEED": str(seed)}
    result = run_case_in_subprocess(env, lens, seqlen_q, heads_q, False)
    ref = reference(q, kcache, table, seqlens, 0.1, False)
    assert_matches(result["out"], result["lse"], ref, BF16)


@pytest.mark.parametrize("seed,data", [(1, "outlier"), (2, "wide")], ids=["seed1-outlier", "seed2-wide"])
@pytest.mark.parametrize("bias", SKEWED, ids=[b or "unbiased" for b in SKEWED])
def test_long_pieces_under_skewed_schedules(bias, seed, data, kernel):
    """Pieces of many key tiles (4 SM parts) with one warp or warpgroup run far ahead of the rest or
    held back, v2's producer among them: a hand-off that only works while the warps alternate (a
    named barrier reused for two hand-offs in a row, a buffer refilled before its reader is done,
    a stage released before its MMAs completed) fails here."""
    from velko_mla import perf

    lens, (q, kcache, table, seqlens), ref = long_pieces_case(data)
    require_kernel(kernel, q, kcache)
    with under_schedule(kernel, seed + 10 * SKEWED.index(bias), bias):
        out, lse, meta, _ = decode(q, kcache, table, seqlens, False, 0.1, SMS // 4)
    assert meta.shape[0] == 4
    longest = max(-(-hi // PAGE) - lo // PAGE for _, lo, hi in perf._pieces(meta[:, :5].tolist(), lens))
    assert longest >= 10
    assert_matches(out, lse, ref, BF16)


@pytest.mark.skipif(not SIM, reason="the simulator's schedules")
def test_schedule_set_in_process_is_the_environments(kernel):
    """velko_mla.sim.schedule gives the launches inside it the schedule that VELKO_SIM_SEED and
    VELKO_SIM_SCHEDULE give a process (the named-barrier waits count the same), a bias changes
    the interleaving, and the process's own schedule comes back afterwards."""
    from velko_mla import sim

    lens, (q, kcache, table, seqlens), _ = long_pieces_case("wide")
    require_kernel(kernel, q, kcache)

    def barrier_waits():
        sim.reset_counters()
        decode(q, kcache, table, seqlens, False, 0.1, SMS // 4)
        return sim.counters()["barrier_waits"]

    unbiased = barrier_waits()
    with sim.schedule(3, "behind:wg1"):
        in_process = barrier_waits()
    assert barrier_waits() == unbiased
    code = f"""
import sys, torch
sys.path.insert(0, "tests")
import test_attention as t
from velko_mla import sim
lens, (q, kcache, table, seqlens), _ = t.long_pieces_case("wide")
sim.reset_counters()
t.decode(q, kcache, table, seqlens, False, 0.1, t.SMS // 4)
print(sim.counters()["barrier_waits"])
"""
    proc = run_python(code, env={"VELKO_SIM_SEED": "3", "VELKO_SIM_SCHEDULE": "behind:wg1", "VELKO_MLA_KERNEL": kernel})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert int(proc.stdout.split()[-1]) == in_process != unbiased
    with pytest.raises(ValueError, match="bias must be ahead:<warp>, .*, got 'behind:wg'"):
        sim.set_schedule(None, "behind:wg")
