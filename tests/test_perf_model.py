"""The H100 model of the benchmark: exact traffic and work of a schedule, the roofline class, the
per-tile estimates' relation to the bounds, v1's structure against its SASS, and the bench run."""

from __future__ import annotations

import dataclasses
import importlib.util
import os
import re
import subprocess
import sys

import pytest
import torch

from conftest import ROOT
from velko_mla import perf

ROW = 576 * 2                                   # one bf16 key or query row
TILE = 64 * ROW


def piece_rows(rows, pieces_whole, pieces_split):
    """Bytes written by the attention kernel: element-type rows + LSE for whole sequences, float
    rows + LSE for pieces of split sequences."""
    return rows * (pieces_whole * (512 * 2 + 4) + pieces_split * (512 * 4 + 4))


# Two SM parts over three sequences; sequence 1 is cut at key 2048 (a tile boundary).
LENS = [100, 4096, 64]
RECORDS = [[0, 0, 1, 2048, 0], [1, 2048, 2, 64, 1]]


@pytest.mark.parametrize("seqlen_q, m_blocks", [(2, 4), (5, 10)])
def test_traffic_of_a_hand_built_schedule(seqlen_q, m_blocks):
    rows = seqlen_q * 128
    m = perf.model_step(LENS, seqlen_q, 128, 1, RECORDS)
    assert m.m_blocks == m_blocks
    # HBM: every real key row once, the query rows once per piece (4 pieces), results per piece,
    # then the combine reads sequence 1's two float pieces and writes its final rows.
    keys = sum(LENS) * ROW
    queries = 4 * rows * ROW
    combine = 2 * rows * (512 * 4 + 4) + rows * (512 * 2 + 4)
    assert m.bytes_total == keys + queries + piece_rows(rows, 2, 2) + combine
    # L2 -> SM: v1 re-reads each key tile for every query tile; v2 reads each key tile once per
    # SM part, as whole pages (100 -> 128 rows), unless the part needs more than 8 blocks.
    pages = (128 + 4096 + 64) * ROW
    assert m.l2_to_sm_bytes(perf.V1) == m_blocks * keys + queries
    assert m.l2_to_sm_bytes(perf.V2) == (pages if m_blocks <= 8 else m_blocks * pages) + queries
    assert m.part_tiles == [2 + 32, 32 + 1] and m.part_pieces == [2, 2]
    assert m.mma_flops == m_blocks * 67 * 2 * 64 * 64 * (576 + 512)


@pytest.mark.parametrize("seqlen_q, heads, memory_bound", [(1, 128, True), (2, 128, False), (4, 16, True)])
def test_class_follows_intensity_against_the_ridge(seqlen_q, heads, memory_bound):
    m = perf.model_step([4096] * 128, seqlen_q, heads, 1, [[0, 0, 127, 4096, 0]])
    assert m.memory_bound_on(perf.H100) is memory_bound
    # The class flips where the ridge crosses the configuration's intensity.
    for factor, flipped in ((0.99, False), (1.01, True)):
        hw = dataclasses.replace(perf.H100, hbm_bytes_per_s=perf.H100.peak_flops / (m.intensity * factor))
        assert m.memory_bound_on(hw) is flipped
    assert (m.roofline_seconds() == m.bytes_total / perf.H100.hbm_bytes_per_s) is memory_bound


CASES = [([4096] * 128, 1, 128), ([4096] * 128, 2, 128), ([4641, 45118, 1730, 1696], 4, 16),
         ([4096], 1, 128), ([100, 70000, 5], 5, 128)]


def _spread_schedule(lens, parts):
    """Every sequence whole in an SM part of its own (at most `parts` sequences)."""
    assert len(lens) <= parts
    return [[i, 0, i, n, 0] for i, n in enumerate(lens)]


@pytest.mark.parametrize("lens, seqlen_q, heads", CASES)
@pytest.mark.parametrize("kernel", ["v1", "v2"])
def test_estimates_respect_every_bound(lens, seqlen_q, heads, kernel):
    k = perf.KERNELS[kernel]
    m = perf.model_step(lens, seqlen_q, heads, 1, _spread_schedule(lens, 132))
    for hw in (perf.H100, dataclasses.replace(perf.H100, l2_bytes_per_s=2e12, clock_hz=1.4e9)):
        e = perf.estimate(m, k, hw)
        assert e.seconds >= m.roofline_seconds(hw)
        assert e.attention_s >= m.l2_to_sm_bytes(k) / hw.l2_bytes_per_s
        t = perf.tile_estimate(k, m.m_blocks, hw)
        assert t.tile >= max(t.mma, t.hbm, t.l2, t.smem, t.latency)
        if not k.softmax_overlaps_mma:  # scores, softmax and outputs run one after another
            assert t.tile >= t.mma + t.softmax
    # Sharing the key tile never makes v2's L2 traffic larger than v1's.
    assert m.l2_to_sm_bytes(perf.V2) <= m.l2_to_sm_bytes(perf.V1) + sum(m.key_bytes_per_part_pages)


def test_headline_cases_are_bound_where_the_structure_says():
    mem = perf.model_step([4096] * 128, 1, 128, 1, [[0, 0, 127, 4096, 0]])
    comp = perf.model_step([4096] * 128, 2, 128, 1, [[0, 0, 127, 4096, 0]])
    # v1 re-reads every key tile once per query tile: the L2 -> SM traffic bounds it in both.
    assert perf.tile_estimate(perf.V1, mem.m_blocks).bound == "l2"
    assert perf.tile_estimate(perf.V1, comp.m_blocks).bound == "l2"
    # v2 reads each tile once per part, so L2 -> SM no longer bounds it: its chain of score MMAs,
    # softmax and output MMAs does, which in the memory-bound case lasts about as long as the
    # tile's share of HBM.
    mem_tile, comp_tile = (perf.tile_estimate(perf.V2, m.m_blocks) for m in (mem, comp))
    assert mem_tile.l2 < mem_tile.hbm and mem_tile.tile <= 1.05 * mem_tile.hbm
    assert comp_tile.bound == "mma+softmax chain"
    assert all(perf.estimate(m, perf.V2).seconds < perf.estimate(m, perf.V1).seconds for m in (mem, comp))


def _per_tile_counts(kernel, loops):
    """(steady softmax, every instruction of one key tile on one scheduler) from the tile loops of
    a kernel's SASS, counted as its model says: v1's score and load loops; v2's two consumer loops
    without the tail zeroing they run once per piece, and its producer loop with the box loop run
    for 9 boxes over a cluster of 2."""
    scores = next(lp for lp in loops if "64x64x16" in lp["hgmma"])
    steady = scores["softmax_instructions"] - scores["mask_instructions"]
    if kernel == "v1":
        loads = next(lp for lp in loops if lp["ldgsts"])
        return steady, scores["instructions"] + loads["instructions"]
    outputs = next(lp for lp in loops if lp["hgmma"] == {"64x256x16": 4})
    producer = next(lp for lp in loops if lp["utmaldg"])
    consumers = sum(lp["instructions"] - sum(lp["inner_loops"]) for lp in (scores, outputs))
    return steady, consumers + producer["instructions"] + (9 / 2 - 1) * producer["inner_loops"][0]


# (kernel, its bf16 non-causal function, its loops' MMA shapes, copies and TMA loads, range guards)
SASS_CASES = [
    ("v1", r"\S*velko_fwd_splitkv_mla_kernel\S*bfloat16\S*ELb0E",
     [({"64x64x16": 36, "64x256x16": 4}, 0, 0), ({"64x256x16": 4}, 36, 0)], 34),
    ("v2", r"\S*velko_fwd_splitkv_mla_ws_kernel\S*bfloat16\S*ELb0E",
     [({"64x64x16": 36, "64x256x16": 4}, 0, 0), ({"64x256x16": 4}, 0, 0), ({}, 0, 2)], 0),
]


@pytest.mark.parametrize("kernel, function, tile_loops, range_guards", SASS_CASES, ids=[c[0] for c in SASS_CASES])
def test_structure_matches_its_sass(kernel, function, tile_loops, range_guards, cuobjdump, cuda_library):
    """The model's per-tile counts of each kernel are those of the GPU build's bf16 non-causal
    kernel: its tile loops' MMAs and loads exactly, its instruction counts within 10%."""
    model = perf.KERNELS[kernel]
    text = subprocess.run([cuobjdump, "-sass", str(cuda_library)], capture_output=True, text=True,
                          check=True).stdout
    chunk = next(c for c in text.split("Function : ")[1:] if re.match(function, c))
    loops = perf.sass_tile_structure(chunk)["loops"]
    found = sorted((sorted(lp["hgmma"].items()), lp["ldgsts"], lp["utmaldg"]) for lp in loops)
    assert found == sorted((sorted(h.items()), c, t) for h, c, t in tile_loops), loops
    assert sum(sum(lp["hgmma"].values()) for lp in loops) == model.score_mmas + model.output_mmas
    scores = next(lp for lp in loops if "64x64x16" in lp["hgmma"])
    assert scores["softmax_mufu_ex2"] == model.softmax_mufu
    assert scores["exp2_range_guards"] == range_guards
    # Instruction counts move with the compiler: within 10% of the model's.
    steady, total = _per_tile_counts(kernel, loops)
    assert steady == pytest.approx(model.softmax_instr, rel=0.1)
    assert total == pytest.approx(model.softmax_instr + model.other_instr, rel=0.1)


def test_bench_prints_labelled_estimates_for_both_kernels(tmp_path):
    out = subprocess.run([sys.executable, str(ROOT / "bench" / "run.py"), "--quick", "--out", str(tmp_path)],
                         capture_output=True, text=True, cwd=ROOT, timeout=600)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    for line in perf.assumption_lines():
        assert line in text
    assert re.search(r"imbalanced: memory-bound .* est v1 [\d.]+ us .* est v2 [\d.]+ us", text)
    header = (tmp_path / "results.csv").read_text().splitlines()[0].split(",")
    assert {"est_v1_us", "est_v2_us", "l2_sm_mb_v1", "l2_sm_mb_v2", "intensity", "bound"} <= set(header)


def load_bench():
    module_spec = importlib.util.spec_from_file_location("bench_run", ROOT / "bench" / "run.py")
    bench = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(bench)
    return bench


def test_bench_times_each_built_kernel_under_its_own_selection(monkeypatch):
    """The GPU measurement path, run on whatever device is here with a counting timer."""
    bench = load_bench()
    monkeypatch.setenv("VELKO_MLA_KERNEL", "v1")
    selected = []

    def timer(fn):
        selected.append(os.environ["VELKO_MLA_KERNEL"])
        out, lse = fn()
        assert out.shape == (1, 1, 16, 512) and bool(torch.isfinite(lse).all())
        return 1.0

    times = bench.time_kernels([300], 1, 16, timer, bench.device())
    assert set(times) == set(bench.kernels_built()) and times["v1"] == 1.0
    assert selected == [k for k, t in times.items() if t == 1.0]
    assert all(t == 1.0 or re.fullmatch(r"\(v\d\)", t) for t in times.values())
    assert os.environ["VELKO_MLA_KERNEL"] == "v1"  # the caller's selection is restored


def test_bench_alternates_simulator_and_torch_under_each_kernels_selection(monkeypatch):
    """The simulator comparison: every round runs PyTorch and then each kernel under its own
    selection, so drift of the machine's speed reaches both sides of each ratio."""
    bench = load_bench()
    monkeypatch.setenv("VELKO_MLA_KERNEL", "v1")
    calls = []
    decode, reference = bench.velko_mla.mla_decode_with_kvcache, bench.torch_attention
    monkeypatch.setattr(bench.velko_mla, "mla_decode_with_kvcache",
                        lambda *a, **kw: calls.append(os.environ["VELKO_MLA_KERNEL"]) or decode(*a, **kw))
    monkeypatch.setattr(bench, "torch_attention", lambda *a: calls.append("torch") or reference(*a))
    inputs = bench.make_inputs([300], 1, 16, 1, torch.bfloat16, bench.device())
    times = bench.sim_against_torch(inputs, 1, 16, rounds=2)
    kernels = [k for k in bench.kernels_built() if bench.kernel_used(k, inputs[0], inputs[1]) == k]
    assert list(times) == kernels
    assert all(0 < t_torch <= t_sim and rounds == 2 for t_sim, t_torch, rounds in times.values())
    one_round = ["torch"] * 3 + kernels
    assert calls == ["torch"] + kernels + one_round * 2  # warm-ups, then the rounds
    assert os.environ["VELKO_MLA_KERNEL"] == "v1"
