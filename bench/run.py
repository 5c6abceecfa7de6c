"""Decode-step benchmarks over a table of configurations, with the H100 model side by side for
both attention kernels.

    .venv/bin/python bench/run.py [--out bench/out] [--quick]

For every configuration (key lengths, query length, query heads) it prints:
  * exact figures from the schedule: SM parts, pieces, unique HBM bytes, L2 -> SM bytes per
    kernel, intensity (MMA FLOPs per HBM byte) against the ridge and the class it gives;
  * ESTIMATES for kernels v1, v2 and v3 (labelled `est`): the step time from the critical path
    of one key tile (each kernel's roles read from the GPU build's SASS when there is one; v3's
    tile from perf.py's event model of its ping-pong) and
    the fraction of the roofline it reaches, with the assumptions they rest on printed beside
    them, the chain phase by phase for the featured cases and a sensitivity sweep over the
    assumptions;
  * on a GPU: the measured time of every kernel the build offers (CUDA events, warm-up, median of
    repeats), selected with VELKO_MLA_KERNEL;
  * on the simulator (small configurations only): its time against a plain PyTorch implementation
    of the same attention on the CPU, measured in the same run.
Writes results.csv, simulator.csv, efficiency.png, roofline.png and timeline.png to --out
(--figures DIR copies the last two there; the README shows them from bench/figures).
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import dataclasses
import math
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

# The simulator's host threads are fixed when the library loads; the timing compares it with
# PyTorch on as many threads (VELKO_SIM_THREADS, default 1).
os.environ.setdefault("VELKO_SIM_THREADS", "1")

import torch

import velko_mla
from velko_mla import perf
from velko_mla.demo import make_inputs

# (name, key lengths, query length, query heads); one latent key/value head throughout.
CASES = [
    ("memory-bound", [4096] * 128, 1, 128),
    ("compute-bound", [4096] * 128, 2, 128),
    # A published fused decode kernel takes 41 us on this case on an H100 SXM.
    ("imbalanced", [4641, 45118, 1730, 1696], 4, 16),
    ("b1", [4096], 1, 128), ("b8", [4096] * 8, 1, 128), ("b32", [4096] * 32, 1, 128),
    ("b64", [4096] * 64, 1, 128), ("b32-1k", [1024] * 32, 1, 128), ("b32-16k", [16384] * 32, 1, 128),
    ("b64-8k-q2", [8192] * 64, 2, 128), ("h16", [2048] * 128, 1, 16), ("b16-32k", [32768] * 16, 1, 128),
]
FEATURED = ("memory-bound", "compute-bound", "imbalanced")
# Small batches and long contexts: one sequence of 8k-128k keys at 16-64-128 heads (tensor-parallel
# shards and a whole model), the imbalanced case, and a batch of 8 mixed lengths.
LONG_CONTEXT_CASES = [(f"b1-{k}k-h{h}", [k * 1024], 1, h) for k in (8, 32, 128) for h in (16, 64, 128)] + [
    ("imbalanced", [4641, 45118, 1730, 1696], 4, 16),
    ("b8-mixed", [500, 1000, 2000, 3000, 7000, 15000, 31000, 64000], 1, 128),
]
PUBLISHED_US = {"imbalanced": 41.0}  # measured by its authors on an H100 SXM
SCALE = 192 ** -0.5  # the models' scale: their query-key head size before absorption (128 + 64)
SIM_CONFIGS = [(2, 512, 1, 16), (1, 1024, 1, 64), (4, 2048, 1, 128)]  # small enough to run on the CPU simulator
SIM_BUDGET_S = 2.0  # simulator time per kernel and configuration the timed rounds aim at
KERNEL_NAMES = ("v1", "v2", "v3")
# The kernels built with the fused merge (VELKO_MLA_COMBINE=fused; the library refuses it for v3).
FUSED_KERNEL_NAMES = ("v1", "v2")
# Every assumption is swept by these factors (documented figures too: sustained clocks and
# achievable DRAM bandwidth fall below the datasheet's).
SWEEP = (0.8, 1.25)
# The published sparse case: batch 128, 2 query positions, 128 heads, k = 2048 (fp8_656, bf16 math).
SPARSE_CASE = (128, 2, 128, 2048)
SWEPT = ("clock_hz", "hbm_bytes_per_s") + perf.ASSUMED


def device() -> str:
    return "cuda" if velko_mla.backend == "cuda" else "cpu"


def schedule(lens: list[int], seqlen_q: int, heads: int):
    t = torch.tensor(lens, dtype=torch.int32, device=device())
    meta, splits = velko_mla.get_mla_metadata(t, seqlen_q * heads, 1)
    return t, meta, splits


def step_model(lens, seqlen_q, heads):
    _, meta, splits = schedule(lens, seqlen_q, heads)
    return perf.model_step(lens, seqlen_q, heads, 1, meta.cpu()[:, :5].tolist()), meta, splits


@contextlib.contextmanager
def selected_kernel(name: str):
    """VELKO_MLA_KERNEL=name for the calls inside."""
    old = os.environ.get("VELKO_MLA_KERNEL")
    os.environ["VELKO_MLA_KERNEL"] = name
    try:
        yield
    finally:
        if old is None:
            os.environ.pop("VELKO_MLA_KERNEL", None)
        else:
            os.environ["VELKO_MLA_KERNEL"] = old


def kernels_built() -> list[str]:
    """The kernels this build can run: v1 always; v2 once the library can say which kernel a call
    uses (velko_mla.kernel_for)."""
    return list(KERNEL_NAMES) if hasattr(velko_mla, "kernel_for") else ["v1"]


def kernel_used(name: str, q, kcache) -> str:
    """The kernel a call with these inputs runs under VELKO_MLA_KERNEL=name (v1 where the library
    cannot say)."""
    kernel_for = getattr(velko_mla, "kernel_for", None)
    if kernel_for is None:
        return "v1"
    with selected_kernel(name):
        return str(kernel_for(q, kcache))


def torch_attention(q, kcache, block_table, seqlens, scale):
    """The same attention in plain PyTorch (float32 on the CPU): the simulator's yardstick."""
    outs = []
    for i in range(q.shape[0]):
        n = int(seqlens[i])
        k = kcache[block_table[i, : -(-n // 64)].long()].reshape(-1, 576)[:n].float()
        s = scale * q[i].float().reshape(-1, 576) @ k.T
        outs.append(torch.softmax(s, -1) @ k[:, :512])
    return outs


def _best_of(fn, repeats=3, warm=True) -> float:
    """Wall time of the fastest of a few runs, after one warm-up unless warm=False (CPU timings)."""
    if warm:
        fn()
    return min(_once(fn) for _ in range(repeats))


def measure_gpu(fn, repeats=20):
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    for _ in range(3):
        fn()
    times = []
    for _ in range(repeats):
        start.record()
        fn()
        end.record()
        torch.cuda.synchronize()
        times.append(start.elapsed_time(end) * 1e-3)
    return statistics.median(times)


def find_cuobjdump() -> str | None:
    found = shutil.which("cuobjdump") or shutil.which("/usr/local/cuda/bin/cuobjdump")
    if found:
        return found
    try:
        import triton
        cand = pathlib.Path(triton.__file__).parent / "backends" / "nvidia" / "bin" / "cuobjdump"
        return str(cand) if cand.exists() else None
    except ImportError:
        return None


def built_image_sass() -> str:
    """The cuobjdump -sass text of the GPU build's library; empty without the build or the tool."""
    lib = pathlib.Path(velko_mla.__file__).parent / "_lib" / "cuda" / "_velko_mla_k7w2rq9xmd4va.abi3.so"
    tool = find_cuobjdump()
    if tool is None or not lib.exists():
        return ""
    return subprocess.run([tool, "-sass", str(lib)], capture_output=True, text=True, check=True).stdout


def model_kernels(sass: str | None = None) -> tuple[dict, str]:
    """The kernel structures the estimates use, and where they come from: read from the GPU
    build's image when there is one (so the model charges the fences and counts of what was
    built), else the structures perf.py recorded from it."""
    sass = built_image_sass() if sass is None else sass
    found = perf.attention_functions(sass) if sass else {}
    if set(found) >= set(KERNEL_NAMES):
        return {k: perf.read_structure(k, found[k]) for k in KERNEL_NAMES}, "read from the GPU build's SASS"
    return dict(perf.KERNELS), "as recorded in velko_mla/perf.py (no GPU build or cuobjdump here)"


def model_rows(kernels: dict, hw: perf.Hardware = perf.H100):
    rows, steps = [], {}
    for name, lens, seqlen_q, heads in CASES:
        m, meta, splits = step_model(lens, seqlen_q, heads)
        steps[name] = (m, lens, seqlen_q, heads, meta, splits)
        roof = m.roofline_seconds(hw)
        row = dict(case=name, batch=len(lens), seqlen_q=seqlen_q, heads=heads, sm_parts=meta.shape[0],
                   splits=int(splits[-1]), balance=m.balance, hbm_mb=m.bytes_total / 1e6,
                   l2_sm_mb_v1=m.l2_to_sm_bytes(kernels["v1"]) / 1e6, l2_sm_mb_v2=m.l2_to_sm_bytes(kernels["v2"]) / 1e6,
                   l2_sm_mb_v3=m.l2_to_sm_bytes(kernels["v3"]) / 1e6,
                   intensity=m.intensity, bound="memory" if m.memory_bound_on(hw) else "compute",
                   roofline_us=roof * 1e6)
        for k in KERNEL_NAMES:
            e = perf.estimate(m, kernels[k], hw)
            row[f"est_{k}_us"] = e.seconds * 1e6
            row[f"est_{k}_of_roofline"] = roof / e.seconds
            row[f"est_{k}_limit"] = e.tile.bound
            row[f"est_{k}_step_limit"] = e.attention_bound
        row["published_us"] = PUBLISHED_US.get(name, "")
        rows.append(row)
    return rows, steps


def long_context_rows(kernels: dict, hw: perf.Hardware = perf.H100) -> list:
    """Per case: the floor of unique bytes, the roofline the table above uses (split partials
    counted), and each kernel's ESTIMATE with the combine kernel (separate) and with the merge in
    the attention kernel (fused), with the splits of the most-split sequence."""
    rows = []
    for name, lens, seqlen_q, heads in LONG_CONTEXT_CASES:
        m, meta, splits = step_model(lens, seqlen_q, heads)
        split = perf.split_pieces(m, meta.cpu()[:, :5].tolist(), lens)
        row = dict(case=name, floor_us=perf.unique_floor_seconds(lens, seqlen_q, heads, 1, hw) * 1e6,
                   roofline_us=m.roofline_seconds(hw) * 1e6, sm_parts=meta.shape[0], max_pieces=max(split, default=1))
        for k in KERNEL_NAMES:
            row[f"est_{k}_us"] = perf.estimate(m, kernels[k], hw).seconds * 1e6
            if k in FUSED_KERNEL_NAMES:
                row[f"est_{k}_fused_us"] = perf.estimate_fused(m, kernels[k], split, hw).seconds * 1e6
        row["piece_cost_v2"] = perf.piece_cost_blocks(kernels["v2"], m.m_blocks, False, hw)
        row["piece_cost_v2_fused"] = perf.piece_cost_blocks(kernels["v2"], m.m_blocks, True, hw)
        rows.append(row)
    return rows


def print_table(rows, keys, fmt=12):
    print(" ".join(f"{k:>{fmt}}" for k in keys))
    for r in rows:
        print(" ".join(f"{r[k]:>{fmt}.3f}" if isinstance(r[k], float) else f"{str(r[k]):>{fmt}}" for k in keys))


def print_tiles(steps, kernels, hw):
    print("\nper-tile ESTIMATES (one key tile of one query tile on one SM, in clk at the assumed clock):")
    for name in FEATURED:
        m = steps[name][0]
        print(f"  {name} ({m.m_blocks} query tiles per SM part):")
        for k in KERNEL_NAMES:
            for line in perf.chain_lines(kernels[k], m.m_blocks, hw):
                print("    " + line)


def print_sensitivity(steps, kernels, hw):
    print(f"\nsensitivity of the step ESTIMATES (us) to each assumption scaled by {SWEEP[0]} and {SWEEP[1]}:")
    worst = {}
    for name in FEATURED:
        m = steps[name][0]
        for k in KERNEL_NAMES:
            base = perf.estimate(m, kernels[k], hw).seconds
            cells = []
            for field in SWEPT:
                val = getattr(hw, field)
                lo, hi = (perf.estimate(m, kernels[k], dataclasses.replace(hw, **{field: _scaled(field, val, f)})).seconds
                          for f in SWEEP)
                spread = abs(hi - lo) / base
                cells.append((spread, field, lo, hi))
            cells.sort(reverse=True)
            worst[(name, k)] = (cells[0][1], next(f for _, f, _, _ in cells if f in perf.ASSUMED))
            top = ", ".join(f"{f} {lo * 1e6:.1f}..{hi * 1e6:.1f} ({s:.0%})" for s, f, lo, hi in cells[:4])
            print(f"  {name:>14} {k}: {base * 1e6:7.1f}  most sensitive: {top}")
    return worst


def _scaled(field, val, factor):
    """An assumption scaled by `factor`; a share stays at most 1."""
    out = type(val)(val * factor)
    return min(out, 1.0) if field in ("hbm_sustained", "smem_port_share_ss") else out


def time_kernels(lens, seqlen_q, heads, timer, dev) -> dict:
    """Every built kernel timed on one decode step (timer(fn) -> seconds) under its own
    VELKO_MLA_KERNEL; a kernel the library would not run for these inputs maps to the name of the
    one it would, in parentheses, and is not timed."""
    q, kcache, table, t_lens = make_inputs(lens, seqlen_q, heads, 1, torch.bfloat16, dev)
    meta, splits = velko_mla.get_mla_metadata(t_lens, seqlen_q * heads, 1)
    times = {}
    for k in kernels_built():
        used = kernel_used(k, q, kcache)
        if used != k:
            times[k] = f"({used})"
            continue
        with selected_kernel(k):
            times[k] = timer(lambda: velko_mla.mla_decode_with_kvcache(q, kcache, table, t_lens, 512, meta, splits,
                                                                       softmax_scale=SCALE))
    return times


def sim_against_torch(inputs, seqlen_q, heads, rounds=None) -> dict:
    """Every kernel this simulator build runs, against the plain-PyTorch attention, as
    {kernel: (best simulator seconds, best PyTorch seconds, rounds)}. The two sides alternate within each
    round, so a machine whose speed drifts during the run slows both alike; PyTorch, a hundred
    times quicker, takes its best of a few calls per round. Unless given, the rounds are as many
    as fit about SIM_BUDGET_S of the slowest kernel's warm-up time (between 5 and 30): a quick
    configuration gets more samples of its best time on a machine whose speed wanders."""
    q, kcache, table, lens = inputs
    meta, splits = velko_mla.get_mla_metadata(lens, seqlen_q * heads, 1)

    def step(k):
        def fn():
            with selected_kernel(k):
                velko_mla.mla_decode_with_kvcache(q, kcache, table, lens, 512, meta, splits, softmax_scale=SCALE)
        return fn

    ref = lambda: torch_attention(q, kcache, table, lens, SCALE)
    sims = {k: step(k) for k in kernels_built() if kernel_used(k, q, kcache) == k}
    warm = {name: _once(fn) for name, fn in (("torch", ref), *sims.items())}
    if rounds is None:
        rounds = min(30, max(5, math.ceil(SIM_BUDGET_S / max(warm[k] for k in sims))))
    best = dict.fromkeys(("torch", *sims), float("inf"))
    for _ in range(rounds):
        for name, fn in (("torch", ref), *sims.items()):
            best[name] = min(best[name], _best_of(fn, repeats=3, warm=False) if name == "torch" else _once(fn))
    return {k: (best[k], best["torch"], rounds) for k in sims}


def _once(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def measure_all(rows, steps):
    """On a GPU: every built kernel of every case."""
    by_name = {r["case"]: r for r in rows}
    for name, (m, lens, seqlen_q, heads, _, _) in steps.items():
        for k, t in time_kernels(lens, seqlen_q, heads, measure_gpu, "cuda").items():
            by_name[name][f"gpu_{k}_us"] = t * 1e6 if isinstance(t, float) else t
            if isinstance(t, float):
                by_name[name][f"gpu_{k}_tb_s"] = m.bytes_total / t / 1e12


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default="bench/out")
    ap.add_argument("--quick", action="store_true", help="skip the simulator timing and the figures")
    ap.add_argument("--figures", help="also copy roofline.png and timeline.png to this folder")
    args = ap.parse_args(argv)
    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    gpu = velko_mla.backend == "cuda"
    hw = perf.H100

    print("H100 SXM model: every `est` figure below is an ESTIMATE resting on these numbers:")
    for line in perf.assumption_lines(hw):
        print("  " + line)
    kernels, source = model_kernels()
    print(f"  kernel structures {source} (exact counts per steady key tile; fences inside the key loops):")
    for k in KERNEL_NAMES:
        fences = ", ".join(f"{role}/{phase} {op}" for role, phase, op in kernels[k].fences) or "none"
        print(f"    {k}: {kernels[k].score_mmas} score MMAs, {kernels[k].output_mmas} output MMAs, "
              f"{kernels[k].softmax_mufu} MUFU.EX2, {kernels[k].tiles_in_flight} tile(s) in flight; fences: {fences}")

    rows, steps = model_rows(kernels, hw)
    if gpu:
        measure_all(rows, steps)
    print("\nsteps (exact: parts, splits, balance, MB; ESTIMATES: est_*; measured: gpu_*):")
    keys = list(rows[0].keys())
    for r in rows:
        for k in r:
            if k not in keys:
                keys.append(k)
    for r in rows:
        for k in keys:
            r.setdefault(k, "")
    print_table(rows, keys[:13])
    print()
    print_table(rows, ["case"] + keys[13:], fmt=14)
    with open(out_dir / "results.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        w.writerows(rows)
    print_tiles(steps, kernels, hw)
    worst = print_sensitivity(steps, kernels, hw)
    fenced, unfenced = kernels["v2"], perf.without_release_fences(kernels["v2"])
    if fenced != unfenced:
        print("\nv2 with its stage release at CTA scope (no fences before the arrive), ESTIMATES:",
              ", ".join(f"{name} {perf.estimate(steps[name][0], unfenced, hw).seconds * 1e6:.1f} us"
                        for name in FEATURED))
    print("\nthe headline ESTIMATES:")
    for name in FEATURED:
        r = next(r for r in rows if r["case"] == name)
        pub = f", published fused kernel {PUBLISHED_US[name]:.0f} us (measured)" if name in PUBLISHED_US else ""
        print(f"  {name}: {r['bound']}-bound (intensity {r['intensity']:.0f} vs ridge {hw.ridge:.0f}); roofline "
              f"{r['roofline_us']:.1f} us; est v1 {r['est_v1_us']:.1f} us ({r['est_v1_of_roofline']:.0%}, "
              f"{r['est_v1_limit']}), est v2 {r['est_v2_us']:.1f} us ({r['est_v2_of_roofline']:.0%}, "
              f"{r['est_v2_limit']}), est v3 {r['est_v3_us']:.1f} us ({r['est_v3_of_roofline']:.0%}, "
              f"{r['est_v3_limit']}){pub}")
        for k in KERNEL_NAMES:
            t = perf.tile_estimate(kernels[k], steps[name][0].m_blocks, hw)
            print(f"    {k} tile {t.tile * hw.clock_hz:.0f} clk ({t.bound}); chain " + " + ".join(
                f"{phase} {c:.0f}" for phase, c in t.phases) + f" = {t.chain * hw.clock_hz:.0f} clk")
            print(f"    {k} most sensitive to {worst[(name, k)][0]}; of the assumed figures to {worst[(name, k)][1]}")

    print("\nsparse decode (sparse_decode_with_kvcache; exact work and roofline, the rest ESTIMATES):")
    for line in perf.sparse_lines(*SPARSE_CASE, hw=hw):
        print("  " + line)
    for field in ("clock_hz", "smem_port_share_ss", "load_latency_s", "softmax_latency_clk"):
        ends = [perf.sparse_estimate(*SPARSE_CASE, hw=dataclasses.replace(hw, **{field: _scaled(field, getattr(hw, field), f)}))
                for f in (0.8, 1.25)]
        print(f"    {field} x0.8 .. x1.25: " + " .. ".join(f"{e.seconds * 1e6:.0f} us ({e.of_peak(hw):.0%})" for e in ends))

    long_rows = long_context_rows(kernels, hw)
    print("\nsmall batches and long contexts (floor: unique bytes at the datasheet's HBM rate; est_*: ESTIMATES "
          "with the combine kernel, *_fused with the merge in the attention kernel, which trades the combine's "
          "launch for the counters' zeroing, one more stream node charged as a kernel boundary, and a merge "
          "of the most-split tile by one SM; piece_cost_*: one more piece in key tiles, the schedule's fixed "
          "overhead stands for it and is 5):")
    print_table(long_rows, list(long_rows[0].keys()), fmt=13)
    with open(out_dir / "long_context.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(long_rows[0].keys()))
        w.writeheader()
        w.writerows(long_rows)

    sim_rows = []
    if velko_mla.backend.startswith("sim") and not args.quick:
        threads = int(os.environ["VELKO_SIM_THREADS"])
        torch.set_num_threads(threads)
        for batch, seqlen, seqlen_q, heads in SIM_CONFIGS:
            inputs = make_inputs([seqlen] * batch, seqlen_q, heads, 1, torch.bfloat16, "cpu")
            for k, (t_sim, t_torch, rounds) in sim_against_torch(inputs, seqlen_q, heads).items():
                sim_rows.append(dict(kernel=k, batch=batch, seqlen_k=seqlen, seqlen_q=seqlen_q, heads=heads,
                                     sim_s=t_sim, torch_cpu_s=t_torch, ratio=t_sim / t_torch, rounds=rounds))
    if sim_rows:
        print(f"\nsimulator vs plain PyTorch on the CPU (same run, measured; simulator on "
              f"{os.environ['VELKO_SIM_THREADS']} host threads, PyTorch on {torch.get_num_threads()}):")
        for r in sim_rows:
            print(f"  {r['kernel']} batch {r['batch']} x {r['seqlen_k']} keys, {r['heads']} heads: simulator "
                  f"{r['sim_s'] * 1e3:.1f} ms, torch {r['torch_cpu_s'] * 1e3:.2f} ms, ratio {r['ratio']:.1f}x "
                  f"(best of {r['rounds']} rounds)")
        with open(out_dir / "simulator.csv", "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(sim_rows[0].keys()))
            w.writeheader()
            w.writerows(sim_rows)
    if not args.quick:
        written = write_figures(out_dir, kernels, hw)
        if args.figures:
            figures = pathlib.Path(args.figures)
            figures.mkdir(parents=True, exist_ok=True)
            for path in written[1:]:
                shutil.copy(path, figures / path.name)
        print(f"\nwrote {out_dir / 'results.csv'} and " + ", ".join(str(p) for p in written))
    else:
        print(f"\nwrote {out_dir / 'results.csv'}")
    return 0


def write_figures(out_dir: pathlib.Path, kernels: dict, hw: perf.Hardware) -> list:
    """efficiency.png (estimated fraction of the roofline against batch size), roofline.png (each
    kernel's estimate per case against the HBM and tensor ceilings) and timeline.png (the roles of
    one block over two key tiles of the memory-bound case): every figure an ESTIMATE."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    paths = [out_dir / "efficiency.png", out_dir / "roofline.png", out_dir / "timeline.png"]
    _plot_efficiency(plt, paths[0], kernels, hw)
    _plot_roofline(plt, paths[1], kernels, hw)
    _plot_timeline(plt, paths[2], kernels, hw)
    return paths


def _plot_efficiency(plt, path, kernels, hw) -> None:
    batches = [1, 2, 4, 8, 16, 32, 64, 128, 256]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for colour, seqlen in enumerate((512, 2048, 8192, 32768)):
        for k, style in (("v1", "--"), ("v2", "-"), ("v3", ":")):
            eff = []
            for b in batches:
                m = step_model([seqlen] * b, 1, 128)[0]
                eff.append(m.roofline_seconds(hw) / perf.estimate(m, kernels[k], hw).seconds)
            ax.plot(batches, eff, style, color=f"C{colour}", marker="o", label=f"{k}, {seqlen} keys")
    ax.set_xscale("log", base=2)
    ax.set_ylim(0, 1.05)
    ax.set_xlabel("batch size (sequences)")
    ax.set_ylabel("ESTIMATED fraction of the H100 roofline")
    ax.set_title("128 query heads over one latent head, query length 1 (model estimate)")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def _plot_roofline(plt, path, kernels, hw) -> None:
    """MMA TFLOP/s against intensity: the documented ceilings, the assumed sustained HBM slope and
    every case's estimate per kernel (v2 also without the fences of its stage release)."""
    fig, ax = plt.subplots(figsize=(8, 5.2))
    x = [2 ** (i / 4) for i in range(4 * 4, 4 * 10 + 1)]
    peak = hw.peak_flops / 1e12
    ax.plot(x, [min(peak, i * hw.hbm_bytes_per_s / 1e12) for i in x], "k-", lw=2,
            label=f"roofline: HBM {hw.hbm_bytes_per_s / 1e12:.2f} TB/s, tensor {peak:.0f} TFLOPS (documented)")
    ax.plot(x, [min(peak, i * hw.hbm_bytes_per_s * hw.hbm_sustained / 1e12) for i in x], "k:", lw=1,
            label=f"sustained HBM {hw.hbm_sustained:.0%} (assumed)")
    variants = [("v1", kernels["v1"], "s", "C0", 70), ("v2", kernels["v2"], "o", "C3", 28),
                ("v3", kernels["v3"], "D", "C4", 40)]
    unfenced = perf.without_release_fences(kernels["v2"])
    if unfenced != kernels["v2"]:
        variants.append(("v2, stage release at CTA scope", unfenced, "^", "C2", 50))
    offsets = {"memory-bound": (-80, 8), "compute-bound": (8, -14), "imbalanced": (8, -12)}
    for label, kernel, marker, colour, size in variants:
        xs, ys = [], []
        for name, lens, seqlen_q, heads in CASES:
            m = step_model(lens, seqlen_q, heads)[0]
            xs.append(m.intensity)
            ys.append(m.mma_flops / perf.estimate(m, kernel, hw).seconds / 1e12)
            if name in FEATURED and label == "v2":
                ax.annotate(name, (xs[-1], ys[-1]), textcoords="offset points", xytext=offsets[name], fontsize=8)
        hollow = marker != "o"
        ax.scatter(xs, ys, marker=marker, s=size, label=f"{label}: estimate per case", zorder=3,
                   facecolors="none" if hollow else colour, edgecolors=colour)
    ax.axvline(hw.ridge, color="grey", lw=0.8, ls="--")
    ax.text(hw.ridge * 1.03, peak * 0.08, f"ridge {hw.ridge:.0f} FLOP/byte", color="grey", fontsize=8)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_ylim(peak / 40, peak * 1.5)
    ax.set_xlabel("intensity (MMA FLOPs per HBM byte)")
    ax.set_ylabel("MMA TFLOP/s (ESTIMATED for the kernels)")
    ax.set_title("H100 SXM roofline and the model's estimates (not measurements)")
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


PHASE_COLOURS = {"wait": "#bbbbbb", "score MMAs": "#1f77b4", "score drain": "#aec7e8", "softmax": "#ff7f0e",
                 "hand-off": "#9467bd", "P·V": "#2ca02c", "P·V drain": "#98df8a", "release": "#d62728",
                 "loads": "#8c564b", "wait for P": "#dddddd", "issue": "#8c564b", "TMA in flight": "#c49c94", "copies in flight": "#c49c94",
                 "S(i) rest": "#1f77b4", "S(i+1) first batch": "#17becf", "idle: softmax": "#ff7f0e",
                 "idle: loads": "#c49c94"}


def _plot_timeline(plt, path, kernels, hw) -> None:
    """One block's roles over two key tiles of the memory-bound case, a bar per phase."""
    m = step_model(*next((lens, q, h) for name, lens, q, h in CASES if name == "memory-bound"))[0]
    variants = [("v1", kernels["v1"]), ("v2", kernels["v2"]), ("v3 (tensor-core stream)", kernels["v3"])]
    unfenced = perf.without_release_fences(kernels["v2"])
    if unfenced != kernels["v2"]:
        variants.append(("v2, stage release at CTA scope", unfenced))
    fig, axes = plt.subplots(len(variants), 1, figsize=(11, 2.2 * len(variants) + 0.8), sharex=True)
    seen = {}
    for ax, (label, kernel) in zip(axes, variants):
        t = perf.tile_estimate(kernel, m.m_blocks, hw)
        roles = list(dict.fromkeys(b.role for b in t.bars))
        for bar in t.bars:
            y = len(roles) - 1 - roles.index(bar.role)
            h = ax.barh(y, bar.clk, left=bar.start, height=0.6, color=PHASE_COLOURS.get(bar.phase, "#7f7f7f"),
                        edgecolor="black", linewidth=0.4)
            seen.setdefault(bar.phase, h)
            if bar.clk > 250:
                ax.text(bar.start + bar.clk / 2, y, bar.phase, ha="center", va="center", fontsize=7)
        period = t.tile * hw.clock_hz
        for k in (1, 2):
            ax.axvline(k * period, color="black", lw=0.8, ls="--")
        ax.set_yticks(range(len(roles)), roles[::-1], fontsize=8)
        ax.set_title(f"{label}: tile {period:.0f} clk ({t.bound}); chain {t.chain * hw.clock_hz:.0f}, "
                     f"HBM share {t.hbm * hw.clock_hz:.0f}, tensor work {t.tensor * hw.clock_hz:.0f} clk",
                     fontsize=9, loc="left")
    axes[-1].set_xlabel("clk from the start of a key tile (ESTIMATE; dashed: the estimated tile period)")
    fig.legend(seen.values(), seen.keys(), loc="lower center", ncol=7, fontsize=8, frameon=False)
    fig.suptitle(f"one block's roles per key tile, memory-bound case ({m.m_blocks} query tiles per SM part), "
                 "model estimate", fontsize=10)
    fig.tight_layout(rect=(0, 0.07, 1, 1))
    fig.savefig(path, dpi=120)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
