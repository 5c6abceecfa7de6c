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
@pytest.mark.parametrize("kernel", ["v1", "v2", "v2 CTA release", "v3"])
def test_estimates_respect_every_bound(lens, seqlen_q, heads, kernel):
    k = perf.without_release_fences(perf.V2) if kernel == "v2 CTA release" else perf.KERNELS[kernel]
    m = perf.model_step(lens, seqlen_q, heads, 1, _spread_schedule(lens, 132))
    for hw in (perf.H100, dataclasses.replace(perf.H100, l2_bytes_per_s=2e12, clock_hz=1.4e9, hbm_sustained=1.0)):
        e = perf.estimate(m, k, hw)
        assert e.seconds >= m.roofline_seconds(hw)
        assert e.attention_s >= m.l2_to_sm_bytes(k) / hw.l2_bytes_per_s
        t = perf.tile_estimate(k, m.m_blocks, hw)
        # The chain is never shorter than the tensor work it holds, the tile never shorter than
        # the chain or any throughput term.
        assert t.chain >= t.tensor
        assert t.tile >= max(t.pipeline, t.chain, t.hbm, t.l2, t.smem, t.issue)
        assert t.chain * hw.clock_hz == pytest.approx(sum(c for _, c in t.phases))
    # Sharing the key tile never makes v2's L2 traffic larger than v1's.
    assert m.l2_to_sm_bytes(perf.V2) <= m.l2_to_sm_bytes(perf.V1) + sum(m.key_bytes_per_part_pages)


MEM = perf.model_step([4096] * 128, 1, 128, 1, [[0, 0, 127, 4096, 0]])
COMP = perf.model_step([4096] * 128, 2, 128, 1, [[0, 0, 127, 4096, 0]])


def test_v3_keeps_the_tensor_cores_busier_than_v2_and_pays_for_what_it_exposes():
    """v3's tile is its score and P·V MMAs back to back plus what the event model finds exposed:
    the softmax where it outlasts the next tile's first score batch, panel loads where the slots
    turn over too late. Below v2's chain in both headline cases; HBM-bound with 1 position. A
    longer softmax or a longer load latency shows in the tile, more slots never hurt."""
    clk = perf.H100.clock_hz
    comp, mem = perf.tile_estimate(perf.V3, COMP.m_blocks), perf.tile_estimate(perf.V3, MEM.m_blocks)
    assert comp.bound == "chain" and mem.bound == "hbm"
    assert comp.tensor < comp.chain < perf.tile_estimate(perf.V2, COMP.m_blocks).chain
    busy = dict(comp.phases)
    mmas = sum(c for name, c in comp.phases if not name.startswith("idle"))
    assert mmas == pytest.approx(36 * 32 / perf.H100.smem_port_share_ss + 8 * 128)
    assert comp.chain * clk == pytest.approx(mmas + busy["idle for the softmax and hand-off"] + busy["idle for panel loads"])
    slow_softmax = dataclasses.replace(perf.H100, softmax_latency_clk=600)
    assert perf.tile_estimate(perf.V3, COMP.m_blocks, slow_softmax).chain > comp.chain
    slow_loads = dataclasses.replace(perf.H100, load_latency_s=1.6e-6)
    assert perf.tile_estimate(perf.V3, COMP.m_blocks, slow_loads).chain > comp.chain
    assert (perf.pingpong_period(dataclasses.replace(perf.V3, panel_slots=27), COMP.m_blocks)[0]
            <= perf.pingpong_period(perf.V3, COMP.m_blocks)[0])
    # The estimate of the step: below v2's in both cases.
    for m in (MEM, COMP):
        assert perf.estimate(m, perf.V3).seconds < perf.estimate(m, perf.V2).seconds


def test_headline_cases_are_bound_where_the_structure_says():
    # v1 re-reads every key tile once per query tile: the L2 -> SM traffic bounds it in both.
    assert perf.tile_estimate(perf.V1, MEM.m_blocks).bound == "l2"
    assert perf.tile_estimate(perf.V1, COMP.m_blocks).bound == "l2"
    # v2 reads each tile once per part: its chain bounds it in both, longer than the tile's share
    # of sustained HBM in the memory-bound case; without the fences of its stage release v2 is the
    # quicker kernel in both cases.
    for m in (MEM, COMP):
        t = perf.tile_estimate(perf.V2, m.m_blocks)
        assert t.bound == "chain" and t.l2 < t.hbm <= t.chain
        cta = perf.without_release_fences(perf.V2)
        assert perf.estimate(m, cta).seconds < perf.estimate(m, perf.V1).seconds < perf.estimate(m, perf.V2).seconds


@pytest.fixture(scope="module")
def image_sass(cuobjdump, cuda_library):
    return subprocess.run([cuobjdump, "-sass", str(cuda_library)], capture_output=True, text=True, check=True).stdout


# (kernel, its loops' MMA shapes, copies and TMA loads, exp2 range guards)
SASS_CASES = [
    ("v1", [({"64x64x16": 36, "64x256x16": 4}, 0, 0), ({"64x256x16": 4}, 36, 0)], 34),
    ("v2", [({"64x64x16": 36, "64x256x16": 4}, 0, 0), ({"64x256x16": 4}, 0, 0), ({}, 0, 2)], 0),
    # both consumers run both arms (each arm's P·V half, a piece's first batch twice); the producer
    # loop unrolls a tile's 9 panels plain and multicast
    ("v3", [({"64x64x16": 48, "64x256x16": 8}, 0, 0)] * 2 + [({}, 0, 18)], 0),
]
COUNTS = ("mmas", "shape", "mufu", "bars", "waits", "arrives", "copies", "tma")


@pytest.mark.parametrize("kernel, tile_loops, range_guards", SASS_CASES, ids=[c[0] for c in SASS_CASES])
def test_model_is_that_of_the_built_image(kernel, tile_loops, range_guards, image_sass):
    """The structure the model charges is the GPU build's bf16 non-causal kernel, found by its
    symbol: its loops' MMAs and loads, and per phase its waits, arrives, barriers and MUFU exactly,
    its instructions within 10% (they move with the compiler), its fences those of the image, and
    every GPU-scope fence of the function that sits in a key loop charged."""
    chunk = perf.attention_functions(image_sass)[kernel]
    loops = perf.sass_tile_structure(chunk)["loops"]
    found = sorted((sorted(lp["hgmma"].items()), lp["ldgsts"], lp["utmaldg"]) for lp in loops)
    assert found == sorted((sorted(h.items()), c, t) for h, c, t in tile_loops), loops
    assert next(lp for lp in loops if "64x64x16" in lp["hgmma"])["exp2_range_guards"] == range_guards
    built, model = perf.read_structure(kernel, chunk), perf.KERNELS[kernel]
    for got, want in zip(built.roles, model.roles, strict=True):
        assert [p.name for p in got.phases] == [p.name for p in want.phases]
        for p, q in zip(got.phases, want.phases):
            assert [getattr(p, f) for f in COUNTS] == [getattr(q, f) for f in COUNTS], (got.name, p, q)
            assert p.instr == pytest.approx(q.instr, rel=0.1, abs=3)
        assert got.box_loop == pytest.approx(want.box_loop, rel=0.1)
    # The stage release compiles to the arrive alone or with the fences of a cluster-scope release;
    # the model carries the one that was built.
    assert built.fences in (model.fences, perf.without_release_fences(model).fences)
    # Independently of the loop reading: the function's GPU-scope fences that lead into an mbarrier
    # arrive (a stage release, in the key loops) are those the model charges; every other one leads
    # into the cluster barrier's arrive at the kernel's start or end.
    ops = [op for _, _, op, _ in perf._SASS.findall(chunk)]

    def leads_into(k, prefix):
        return any(op.startswith(prefix) for op in ops[k + 1: k + 5])
    gpu = [k for k, op in enumerate(ops) if re.fullmatch(r"MEMBAR\.\w+\.(GPU|SYS)", op)]
    assert [ops[k] for k in gpu if leads_into(k, "SYNCS.ARRIVE")] == [
        op for _, _, op in built.fences if op.endswith((".GPU", ".SYS"))]
    assert all(leads_into(k, "UCGABAR_ARV") for k in gpu if not leads_into(k, "SYNCS.ARRIVE"))


def test_bench_models_the_built_image(image_sass):
    """The bench charges what was built: its kernels are read from the image when there is one."""
    bench = load_bench()
    kernels, source = bench.model_kernels(image_sass)
    assert "SASS" in source
    found = perf.attention_functions(image_sass)
    assert kernels == {k: perf.read_structure(k, found[k]) for k in ("v1", "v2", "v3")}
    assert bench.model_kernels("")[0] == perf.KERNELS


def _with_fence(kernel, role, phase, op):
    def edit(p):
        return dataclasses.replace(p, fences=p.fences + (op,)) if p.name == phase else p
    return dataclasses.replace(kernel, roles=tuple(
        dataclasses.replace(r, phases=tuple(map(edit, r.phases))) if r.name == role else r for r in kernel.roles))


@pytest.mark.parametrize("kernel", ["v1", "v2"])
@pytest.mark.parametrize("op, field", [("MEMBAR.ALL.GPU", "membar_gpu_clk"), ("MEMBAR.SC.SYS", "membar_gpu_clk"),
                                       ("MEMBAR.ALL.CTA", "membar_cta_clk"), ("CGAERRBAR", "errbar_clk"),
                                       ("FENCE.VIEW.ASYNC.S", "proxy_fence_clk")])
def test_a_fence_on_the_chain_costs_its_clocks(kernel, op, field):
    """A fence in any phase of the scores role lengthens the chain by its cost and raises the tile
    time once the chain bounds it; one in the producer's loop delays only its refill."""
    k = perf.without_release_fences(perf.KERNELS[kernel])
    base = perf.tile_estimate(k, MEM.m_blocks)
    cost = getattr(perf.H100, field) / perf.H100.clock_hz
    for phase in ("wait", "softmax", "release"):
        fenced = perf.tile_estimate(_with_fence(k, "scores", phase, op), MEM.m_blocks)
        assert fenced.chain == pytest.approx(base.chain + cost)
        assert fenced.tile >= base.tile
    heavy = dataclasses.replace(perf.H100, **{field: 2000})
    assert (perf.tile_estimate(_with_fence(k, "scores", "release", op), MEM.m_blocks, heavy).tile
            > perf.tile_estimate(k, MEM.m_blocks, heavy).tile)
    if kernel == "v2":
        fenced = perf.tile_estimate(_with_fence(k, "producer", "wait", op), MEM.m_blocks)
        # (plus the clock that issues it)
        assert fenced.chain == base.chain
        assert fenced.load - base.load == pytest.approx(cost, abs=1.01 / perf.H100.clock_hz)


@pytest.mark.parametrize("kernel", ["v1", "v2"])
def test_timeline_follows_the_chain(kernel):
    """The scores role's bars are its chain end to end in each tile; the other warpgroup's P·V
    ends with the chain's (the halves share the tensor cores); the producer refills the stage the
    chain released."""
    t = perf.tile_estimate(perf.KERNELS[kernel], MEM.m_blocks)
    clk = perf.H100.clock_hz
    names = perf.KERNELS[kernel].role_names
    for tile in range(2):
        first = [b for b in t.bars if b.role == names[0]][8 * tile: 8 * tile + 8]
        assert first[0].start == pytest.approx(tile * t.tile * clk)
        assert all(a.start + a.clk == pytest.approx(b.start) for a, b in zip(first, first[1:]))
        assert sum(b.clk for b in first) == pytest.approx(t.chain * clk)
        pv = next(b for b in first if b.phase == "P·V")
        other = [b for b in t.bars if b.role == names[1] and b.phase == "P·V"][tile]
        assert other.start >= pv.start and other.start + other.clk == pytest.approx(pv.start + pv.clk)
        if kernel == "v2":
            refill = [b for b in t.bars if b.role == "producer"][3 * tile]
            assert refill.start == pytest.approx(first[-1].start + first[-1].clk)


# A key loop as ptxas lays it out: the stage wait, a once-per-piece block (a zeroing loop and its
# fences) that a steady tile skips, score MMAs, the softmax with its masked block, the hand-off, the
# output MMAs and the release; the wait's retry sits past the EXIT.
LOOP = """
        /*0100*/                   SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [UR4+0x100], R4 ;
        /*0110*/              @!P0 BRA 0x0400 ;
        /*0120*/               @P1 BRA 0x0170 ;
        /*0130*/                   STS.128 [R2], RZ ;
        /*0140*/               @P2 BRA 0x0130 ;
        /*0150*/                   MEMBAR.ALL.CTA ;
        /*0160*/                   BAR.SYNC.DEFER_BLOCKING 0x3, 0x100 ;
        /*0170*/                   WARPGROUP.ARRIVE ;
        /*0180*/                   HGMMA.64x64x16.F32.BF16 R24, gdesc[UR8], RZ ;
        /*0190*/                   HGMMA.64x64x16.F32.BF16 R24, gdesc[UR8], R24, gsb0 ;
        /*01a0*/                   WARPGROUP.DEPBAR.LE gsb0, 0x0 ;
        /*01b0*/               @P3 BRA 0x01d0 ;
        /*01c0*/                   FSEL R24, R24, -INF, P4 ;
        /*01d0*/                   FMNMX R5, R24, R25, !PT ;
        /*01e0*/                   MUFU.EX2 R24, R24 ;
        /*01f0*/                   BAR.ARV 0x1, 0x100 ;
        /*0200*/                   WARPGROUP.ARRIVE ;
        /*0210*/                   HGMMA.64x256x16.F32.BF16 R40, R24, gdesc[UR12].tnspB, R40, gsb0 ;
        /*0220*/                   WARPGROUP.DEPBAR.LE gsb0, 0x0 ;
        /*0230*/              @!P0 MEMBAR.ALL.CTA ;
        /*0240*/              @!P0 MEMBAR.ALL.GPU ;
        /*0250*/              @!P0 ERRBAR ;
        /*0260*/              @!P0 CGAERRBAR ;
        /*0270*/              @!P0 SYNCS.ARRIVE.TRANS64.RED.A1T0 RZ, [R8+URZ], RZ ;
        /*0280*/              @!P5 BRA 0x0100 ;
        /*0290*/                   EXIT ;
        /*0400*/                   SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [UR4+0x100], R4 ;
        /*0410*/              @!P0 BRA 0x0400 ;
        /*0420*/                   BRA 0x0120 ;
"""


@pytest.mark.parametrize("release", [("MEMBAR.ALL.CTA", "MEMBAR.ALL.GPU", "ERRBAR", "CGAERRBAR"), ()])
def test_reader_charges_the_fences_of_a_steady_tile(release):
    """The phases read from a loop's SASS: the once-per-piece block and the mask left out, every
    fence of the release charged where it stands, and the chain shorter by exactly their cost when
    the release compiles to the arrive alone."""
    text = LOOP
    if not release:  # the CTA-scope arrive: the same loop without the fences before it
        for op in ("MEMBAR.ALL.CTA", "MEMBAR.ALL.GPU", "ERRBAR", "CGAERRBAR"):
            text = text.replace(f"@!P0 {op} ;", "NOP ;")
    (loop,) = perf.sass_tile_structure(text)["loops"]
    phases = {p.name: p for p in loop["phases"]}
    assert list(phases) == ["wait", "score MMAs", "score drain", "softmax", "hand-off", "P·V", "P·V drain", "release"]
    assert phases["wait"].waits == 1 and phases["wait"].fences == () and phases["wait"].bars == 0
    assert (phases["score MMAs"].mmas, phases["P·V"].mmas) == (2, 1)
    # the softmax: the mask branch, the max and the exp (the masked select left out)
    assert phases["softmax"].mufu == 1 and phases["softmax"].instr == 3 and phases["hand-off"].bars == 1
    assert phases["release"].fences == release and phases["release"].arrives == 1
    # every fence inside the loop is listed, the skipped block's too; only the steady ones cost
    assert loop["mask_instructions"] == 1 and loop["fences"] == ["MEMBAR.ALL.CTA", *release]
    kernel = dataclasses.replace(perf.V1, roles=(perf.Role("scores", tuple(loop["phases"])),) + perf.V1.roles[1:])
    fenced = perf.tile_estimate(kernel, 2)
    bare = perf.tile_estimate(perf.without_release_fences(kernel), 2)
    cost = sum(perf.H100.fence_clk(op) for op in release) / perf.H100.clock_hz
    assert fenced.chain - bare.chain == pytest.approx(cost)


def test_bench_prints_labelled_estimates_for_both_kernels(tmp_path):
    out = subprocess.run([sys.executable, str(ROOT / "bench" / "run.py"), "--quick", "--out", str(tmp_path)],
                         capture_output=True, text=True, cwd=ROOT, timeout=600)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    for line in perf.assumption_lines():
        assert line in text
    assert re.search(r"imbalanced: memory-bound .* est v1 [\d.]+ us .* est v2 [\d.]+ us", text)
    for kernel in ("v1", "v2"):  # the chain beside the estimate
        assert re.search(kernel + r" chain per tile \(clk, ESTIMATE\): wait \d+ \+ score MMAs \d+ .* = \d+", text)
    header = (tmp_path / "results.csv").read_text().splitlines()[0].split(",")
    assert {"est_v1_us", "est_v2_us", "l2_sm_mb_v1", "l2_sm_mb_v2", "intensity", "bound"} <= set(header)


def test_bench_draws_the_roofline_and_the_timeline(tmp_path):
    bench = load_bench()
    paths = bench.write_figures(tmp_path, dict(perf.KERNELS), perf.H100)
    assert [p.name for p in paths] == ["efficiency.png", "roofline.png", "timeline.png"]
    assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in paths)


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


def _sparse_consumer_loops(image_sass):
    """Per consumer loop of the built sparse kernel (bf16): its HGMMA count, MUFU.EX2 count and
    instructions per tile, the dequantising inner loop counted at its 8 passes. A loop is a
    backward branch; of those around the same MMAs the innermost (the retry paths of mbarrier
    waits branch back over more)."""
    text = re.split(r"^\s*Function : (\S+)\s*$", image_sass, flags=re.M)
    code = next(body for name, body in zip(text[1::2], text[2::2])
                if "velko_sparse_mla_kernel" in name and "bfloat16_t" in name)
    ins = [(int(a, 16), op, rest) for a, _, op, rest in perf._SASS.findall(code)]
    spans = [(int(m.group(1), 16), a) for a, op, rest in ins if op == "BRA"
             for m in [re.search(r"(0x[0-9a-f]+)\s*$", rest)] if m and int(m.group(1), 16) <= a]

    def ops(lo, hi):
        return [(a, op) for a, op, _ in ins if lo <= a <= hi]
    found = {}
    for lo, hi in sorted(spans, key=lambda s: s[1] - s[0]):
        body = ops(lo, hi)
        mmas = sum(op.startswith("HGMMA") for _, op in body)
        inner = [s for s in spans if lo < s[0] and s[1] < hi and any("E4M3.UNPACK" in op for _, op in ops(*s))]
        if not mmas or len(inner) != 1 or mmas in found:
            continue
        ilo, ihi = inner[0]
        found[mmas] = dict(mmas=mmas, mufu=sum(op == "MUFU.EX2" for _, op in body),
                           per_tile=sum(8 if ilo <= a <= ihi else 1 for a, _ in body))
    return list(found.values())


def test_sparse_model_is_that_of_the_built_image(image_sass):
    """The sparse kernel's consumer loops as the model charges them: 36 + 4 and 4 MMAs, 34 MUFU,
    and per tile (the dequantising loop at its passes) each consumer's instructions within 10%."""
    loops = sorted(_sparse_consumer_loops(image_sass), key=lambda lp: -lp["mmas"])
    assert [(lp["mmas"], lp["mufu"]) for lp in loops] == [(40, 34), (4, 0)]
    for lp, role in zip(loops, ("scores", "outputs")):
        phases = perf.SPARSE.role(role).phases
        modelled = sum(p.instr + p.mmas + p.bars + p.waits + p.arrives + len(p.fences) for p in phases)
        assert lp["per_tile"] == pytest.approx(modelled, rel=0.1), (role, lp)


def test_sparse_estimate_of_the_published_case():
    """The exact layer of the published case (batch 128, 2 positions, 128 heads, k = 2048) and the
    estimate's relation to its bounds: never below the roofline, the tile never below the chain
    nor its tensor work, blocks in whole waves of clusters."""
    e = perf.sparse_estimate(128, 2, 128, 2048)
    rows = 128 * 2 * 128
    assert e.flops == 2 * rows * 2048 * (576 + 512)
    assert e.hbm_bytes == 128 * 2 * 2048 * (656 + 4) + rows * 576 * 2 + rows * (512 * 2 + 4)
    assert e.roofline_s == pytest.approx(e.flops / perf.H100.peak_flops)  # tensor-bound
    assert e.blocks == 512 and e.waves == 4
    assert e.seconds >= e.roofline_s
    chain = sum(c for _, c in e.chain)
    assert e.tile_clk >= chain >= 2176  # 36 score + 8 output MMAs of 64 heads x 64 keys
    assert 0 < e.of_peak() < 1
