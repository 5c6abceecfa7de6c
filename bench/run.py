"""Decode-step benchmarks over a table of configurations.

    .venv/bin/python bench/run.py [--out bench/out] [--quick]

For every configuration (batch, key length, query length, heads) it reports:
  * on a GPU: measured time (CUDA events, warm-up, median of repeats), achieved bandwidth and
    TFLOPS, and the ratio to the H100 roofline;
  * everywhere: the H100 SXM roofline lower bound from the exact bytes and FLOPs the schedule
    implies, the schedule's balance (busiest SM part over the mean), the extra traffic from
    re-reading key tiles for every query tile, and the modelled efficiency (minimal traffic over
    the schedule's traffic, divided by the balance);
  * on the simulator (small configurations only): its time against a plain PyTorch implementation
    of the same attention on the CPU, measured in the same run.
Writes a table to the terminal, results.csv and efficiency.png to --out.
"""

from __future__ import annotations

import argparse
import csv
import pathlib
import statistics
import sys
import time

import torch

import velko_mla
from velko_mla import perf
from velko_mla.demo import make_inputs

CONFIGS = [  # (batch, key length, query length, query heads)
    (1, 4096, 1, 128), (8, 4096, 1, 128), (32, 4096, 1, 128), (64, 4096, 1, 128),
    (128, 4096, 1, 128), (32, 1024, 1, 128), (32, 16384, 1, 128), (64, 8192, 2, 128),
    (128, 2048, 1, 16), (16, 32768, 1, 128),
]
SIM_CONFIGS = [(2, 512, 1, 16), (1, 1024, 1, 64), (4, 2048, 1, 128)]  # small enough to run on the CPU simulator


def schedule(batch: int, seqlen: int, seqlen_q: int, heads: int):
    lens = torch.full((batch,), seqlen, dtype=torch.int32, device="cuda" if velko_mla.backend == "cuda" else "cpu")
    meta, splits = velko_mla.get_mla_metadata(lens, seqlen_q * heads, 1)
    return lens, meta, splits


def minimal_bytes(batch: int, seqlen: int, seqlen_q: int, heads: int) -> int:
    """Every key row read once, queries read once, outputs written once (bf16)."""
    return batch * (seqlen * 576 * 2 + seqlen_q * heads * (576 * 2 + 512 * 2 + 4))


def torch_attention(q, kcache, block_table, seqlens, scale):
    """The same attention in plain PyTorch (float32 on the CPU): the simulator's yardstick."""
    outs = []
    for i in range(q.shape[0]):
        n = int(seqlens[i])
        k = kcache[block_table[i, : -(-n // 64)].long()].reshape(-1, 576)[:n].float()
        s = scale * q[i].float().reshape(-1, 576) @ k.T
        outs.append(torch.softmax(s, -1) @ k[:, :512])
    return outs


def _best_of(fn, repeats=3) -> float:
    """Wall time of the fastest of a few runs after one warm-up (CPU timings)."""
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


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


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default="bench/out")
    ap.add_argument("--quick", action="store_true", help="skip the simulator timing")
    args = ap.parse_args(argv)
    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    gpu = velko_mla.backend == "cuda"

    rows = []
    for batch, seqlen, seqlen_q, heads in CONFIGS:
        lens, meta, splits = schedule(batch, seqlen, seqlen_q, heads)
        m = perf.model_step([seqlen] * batch, seqlen_q, heads, 1, meta.cpu()[:, :5].tolist())
        ideal = minimal_bytes(batch, seqlen, seqlen_q, heads) / perf.H100_HBM_BYTES_PER_S
        row = dict(batch=batch, seqlen_k=seqlen, seqlen_q=seqlen_q, heads=heads, sm_parts=meta.shape[0],
                   splits=int(splits[-1]), model_us=m.seconds * 1e6, model_mb=m.bytes_total / 1e6,
                   mma_gflop=m.mma_flops / 1e9, balance=m.balance, kv_reread_mb=m.kv_reread_bytes / 1e6,
                   efficiency=ideal / m.seconds / m.balance)
        if gpu:
            q, kcache, table, lens = make_inputs([seqlen] * batch, seqlen_q, heads, 1, torch.bfloat16, "cuda")
            t = measure_gpu(lambda: velko_mla.mla_decode_with_kvcache(q, kcache, table, lens, 512, meta, splits))
            row.update(gpu_us=t * 1e6, gpu_tb_s=m.bytes_total / t / 1e12, gpu_tflops=m.mma_flops / t / 1e12,
                       roofline_ratio=m.seconds / t)
        rows.append(row)

    sim_rows = []
    if velko_mla.backend.startswith("sim") and not args.quick:
        for batch, seqlen, seqlen_q, heads in SIM_CONFIGS:
            q, kcache, table, lens = make_inputs([seqlen] * batch, seqlen_q, heads, 1, torch.bfloat16, "cpu")
            meta, splits = velko_mla.get_mla_metadata(lens, seqlen_q * heads, 1)
            t_sim = _best_of(lambda: velko_mla.mla_decode_with_kvcache(q, kcache, table, lens, 512, meta, splits))
            t_torch = _best_of(lambda: torch_attention(q, kcache, table, lens, 576 ** -0.5))
            sim_rows.append(dict(batch=batch, seqlen_k=seqlen, seqlen_q=seqlen_q, heads=heads,
                                 sim_s=t_sim, torch_cpu_s=t_torch, ratio=t_sim / t_torch))

    keys = list(rows[0].keys())
    print(" ".join(f"{k:>12}" for k in keys))
    for r in rows:
        print(" ".join(f"{r[k]:>12.3f}" if isinstance(r[k], float) else f"{r[k]:>12}" for k in keys))
    with open(out_dir / "results.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        w.writerows(rows)
    if sim_rows:
        print("\nsimulator vs plain PyTorch on the CPU (same run):")
        for r in sim_rows:
            print(f"  batch {r['batch']} x {r['seqlen_k']} keys, {r['heads']} heads: simulator {r['sim_s']:.2f} s, "
                  f"torch {r['torch_cpu_s']:.4f} s, ratio {r['ratio']:.1f}x")
        with open(out_dir / "simulator.csv", "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(sim_rows[0].keys()))
            w.writeheader()
            w.writerows(sim_rows)
    _plot(out_dir / "efficiency.png")
    print(f"\nwrote {out_dir / 'results.csv'} and {out_dir / 'efficiency.png'}")
    return 0


def _plot(path: pathlib.Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    batches = [1, 2, 4, 8, 16, 32, 64, 128, 256]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for seqlen in (512, 2048, 8192, 32768):
        eff = []
        for b in batches:
            _, meta, _ = schedule(b, seqlen, 1, 128)
            m = perf.model_step([seqlen] * b, 1, 128, 1, meta.cpu()[:, :5].tolist())
            eff.append(minimal_bytes(b, seqlen, 1, 128) / perf.H100_HBM_BYTES_PER_S / m.seconds / m.balance)
        ax.plot(batches, eff, marker="o", label=f"{seqlen} keys")
    ax.set_xscale("log", base=2)
    ax.set_ylim(0, 1.05)
    ax.set_xlabel("batch size (sequences)")
    ax.set_ylabel("modelled efficiency (fraction of H100 HBM roofline)")
    ax.set_title("128 query heads over one latent head, query length 1")
    ax.grid(alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)


if __name__ == "__main__":
    sys.exit(main())
