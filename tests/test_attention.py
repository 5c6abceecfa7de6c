"""Decode attention end to end (schedule, split-KV attention kernel, combine kernel) against an
independent float64 reference, for both attention kernels: v1 and the warp-specialised v2
(selected by VELKO_MLA_KERNEL; a v2 case is skipped where the loaded build cannot run v2).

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

import math
import os
import pathlib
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


@pytest.fixture(params=velko_mla.KERNELS)
def kernel(request, monkeypatch):
    """Runs the test with VELKO_MLA_KERNEL set to each attention kernel."""
    monkeypatch.setenv("VELKO_MLA_KERNEL", request.param)
    return request.param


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


@pytest.mark.parametrize("dtype", [BF16, F16], ids=["bf16", "f16"])
@pytest.mark.parametrize("data", ["wide", "outlier"])
@pytest.mark.parametrize("name", EXTREME_CASES)
def test_decode_with_wide_scores_and_outliers(name, data, dtype):
    """Scores spread over hundreds of nats, and keys 100 nats above the rest of their tile in the
    first tile a piece visits: the running maximum must carry from tile to tile (a tile rescaled
    against its own maximum overflows by e^100), and every tolerance above still holds."""
    lens, seqlen_q, heads_q, heads_k, causal, schedule_heads_k = CASES[name]
    q, kcache, table, seqlens = make_inputs(lens, seqlen_q, heads_q, heads_k, dtype, data=data)
    scale = 576 ** -0.5 if heads_k == 1 else 0.1
    out, lse, _, _ = decode(q, kcache, table, seqlens, causal, scale, schedule_heads_k)
    assert_matches(out, lse, reference(q, kcache, table, seqlens, scale, causal), dtype)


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


def test_split_count_equal_to_the_combine_capacity(kernel):
    """32 SM parts (capacity 32), one sequence cut into exactly 32 one-tile pieces."""
    lens = [32 * PAGE - 10]
    q, kcache, table, seqlens = make_inputs(lens, 1, 16, 1, BF16)
    require_kernel(kernel, q, kcache)
    meta = torch.zeros(32, 8, dtype=torch.int32)
    for i in range(32):
        meta[i, :5] = torch.tensor([0, PAGE * i, 0, min(PAGE * (i + 1), lens[0]), i])
    splits = torch.tensor([0, 32], dtype=torch.int32)
    out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta.to(DEV),
                                                 splits.to(DEV), softmax_scale=0.05)
    ref = reference(q, kcache, table, seqlens, 0.05, False)
    assert_matches(out, lse, ref, BF16)


@pytest.mark.skipif(not SIM, reason="the simulator counts instructions and global traffic")
def test_work_and_writes_per_decode_step(kernel):
    """Each key tile costs one query tile exactly 36 score MMAs and 2 x 4 output MMAs, whatever
    the splits; only the rows below seqlen_q are written (the second query tile of 80 rows holds
    16), whole sequences once to out/lse, split ones once per piece to the accumulators and once
    more by the combine kernel."""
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
    assert c["global_write_bytes"] == written


@pytest.mark.skipif(not SIM, reason="the simulator counts global traffic")
@pytest.mark.parametrize("seqlen_q,blocks", [(1, 2), (2, 4)], ids=["128 heads", "128 heads x 2 positions"])
def test_v2_reads_each_key_tile_once_per_sm_part(seqlen_q, blocks, monkeypatch):
    """The query tiles of an SM part share every key tile through the cluster: the bytes read with
    `blocks` query tiles per part are those of one query tile times `blocks` (query tile, schedule
    record, block table, combine), except the key tiles, which are read once. So
    blocks x reads(1 tile) - reads(`blocks` tiles) = (blocks - 1) x the key bytes of one pass over
    the schedule: a tile read once per query tile instead leaves 0."""
    from velko_mla import sim

    monkeypatch.setenv("VELKO_MLA_KERNEL", "v2")
    lens = [700, 64, 130, 1]
    records = [[0, 0, 1, 64, 0], [2, 0, 3, 1, 0]]  # two SM parts of whole sequences
    meta = torch.zeros(len(records), 8, dtype=torch.int32)
    meta[:, :5] = torch.tensor(records, dtype=torch.int32)
    splits = torch.arange(len(lens) + 1, dtype=torch.int32)
    tiles = sum((n + PAGE - 1) // PAGE for n in lens)
    reads = {}
    for heads_q, s_q in [(64, 1), (128, seqlen_q)]:
        q, kcache, table, seqlens = make_inputs(lens, s_q, heads_q, 1, BF16)
        require_kernel("v2", q, kcache)
        sim.reset_counters()
        out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta.to(DEV),
                                                     splits.to(DEV), softmax_scale=0.1)
        reads[heads_q] = sim.counters()["global_read_bytes"]
        assert_matches(out, lse, reference(q, kcache, table, seqlens, 0.1, False), BF16)
    assert blocks * reads[64] - reads[128] == (blocks - 1) * tiles * PAGE * 576 * 2


# ------------------------------------------------------------------------------------------------
# Which kernel runs.

def test_kernel_selection_follows_velko_mla_kernel(monkeypatch):
    """v2 wherever the build can run it, unless VELKO_MLA_KERNEL=v1; a misspelt choice is refused
    by kernel_for and, before anything is launched, by the operator."""
    from velko_mla import sim

    q, kcache, table, seqlens = make_inputs([100], 1, 16, 1, BF16)
    runnable = velko_mla.backend == "cuda" or sim.async_modelled()
    v2 = "v2" if runnable else "v1"
    for env, expected in [(None, v2), ("", v2), ("v1", "v1"), ("v2", v2)]:
        if env is None:
            monkeypatch.delenv("VELKO_MLA_KERNEL", raising=False)
        else:
            monkeypatch.setenv("VELKO_MLA_KERNEL", env)
        assert velko_mla.kernel_for(q, kcache) == expected, env
    monkeypatch.setenv("VELKO_MLA_KERNEL", "v3")
    with pytest.raises(ValueError, match="VELKO_MLA_KERNEL must be v1 or v2"):
        velko_mla.kernel_for(q, kcache)
    with pytest.raises(RuntimeError, match="VELKO_MLA_KERNEL must be v1 or v2 \\(or unset\\), got 'v3'"):
        decode(q, kcache, table, seqlens, False, 0.1)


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


@pytest.mark.skipif(not SIM, reason="VELKO_SIM_SCHEDULE biases the simulator's threads")
@pytest.mark.parametrize("schedule,seed", [("", 4), ("ahead:wg0", 0), ("behind:wg0", 1), ("ahead:wg1", 2),
                                           ("behind:wg1", 3), ("ahead:2", 5), ("behind:6", 6)])
def test_long_pieces_under_skewed_schedules(schedule, seed):
    """Pieces of many key tiles (4 SM parts) with one warp or warpgroup run far ahead of the rest or
    held back: a hand-off that only works while the warps alternate (a named barrier reused for
    two hand-offs in a row, a buffer refilled before its reader is done) fails here."""
    lens = [64 * 23 + 5, 64 * 17, 64 * 9 + 63]
    env = {"VELKO_SIM_SCHEDULE": schedule, "VELKO_SIM_SEED": str(seed), "VELKO_SIM_SM_COUNT": "4"}
    result = run_case_in_subprocess(env, lens, 1, 16, False)
    assert result["longest"] >= 10
    q, kcache, table, seqlens = make_inputs(lens, 1, 16, 1, BF16)
    assert_matches(result["out"], result["lse"], reference(q, kcache, table, seqlens, 0.1, False), BF16)


@pytest.mark.skipif(not SIM, reason="on a GPU the trap surfaces at the next synchronisation")
def test_more_splits_than_the_combine_holds_are_refused():
    """num_splits claiming 40 pieces of a sequence that a schedule of 20 SM parts cuts into at most
    20: the attention kernel's piece-number check prints its line and traps before the combine
    (whose capacity is 32) could read 40 splits; the launcher then reports the failed launch and
    exits."""
    code = """
import torch, velko_mla
torch.use_deterministic_algorithms(True)
seqlens = torch.tensor([40 * 64], dtype=torch.int32)
meta, _ = velko_mla.get_mla_metadata(seqlens, 16, 1)
q = torch.randn(1, 1, 16, 576).to(torch.bfloat16)
kcache = torch.zeros(40, 64, 1, 576, dtype=torch.bfloat16)
table = torch.arange(40, dtype=torch.int32)[None]
velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta,
                                  torch.tensor([0, 40], dtype=torch.int32), softmax_scale=0.1)
"""
    proc = run_python(code, env={"VELKO_SIM_SM_COUNT": "20"})
    assert proc.returncode == 1, proc.stderr[-3000:]
    assert "): (end_seqlen == seqlen_k) == (n_split_idx == num_pieces - 1)\n" in proc.stdout
    assert proc.stdout.startswith("Assertion failed (")
    assert "CUDA error (" in proc.stderr and "unspecified launch failure" in proc.stderr
