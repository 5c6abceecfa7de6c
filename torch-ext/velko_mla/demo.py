"""The main job: one decode step of a realistic configuration on whatever device is present,
compared with a float64 reference, with a short report.

    .venv/bin/python -m velko_mla.demo [--batch-lens 1,300,1500,4100] [--heads 128] [--seqlen-q 1]
"""

from __future__ import annotations

import argparse
import math
import os
import time

import torch

from . import _ops, get_mla_metadata, kernel_for, mla_decode_with_kvcache, perf, sim

PAGE = 64


def reference(q, kcache, block_table, seqlens, scale, causal):
    """softmax(scale * q K^T) V in float64 per sequence; V = the first 512 columns of the key rows.
    A row that sees no key (an empty sequence, a causal row whose window is empty) gets a zero
    output and LSE +inf, the operator's convention."""
    b, s_q, h_q, _ = q.shape
    h_k = kcache.shape[2]
    out = torch.zeros(b, s_q, h_q, 512, dtype=torch.float64)
    lse = torch.full((b, h_q, s_q), math.inf, dtype=torch.float64)
    for i in range(b):
        n = int(seqlens[i])
        if n == 0:
            continue
        pages = block_table[i, : -(-n // PAGE)].long()
        keys = kcache[pages].reshape(-1, h_k, 576)[:n].double()        # (n, h_k, 576)
        for hq in range(h_q):
            k = keys[:, hq // (h_q // h_k)]                                # (n, 576)
            scores = scale * q[i, :, hq].double() @ k.T                    # (s_q, n)
            if causal:
                pos = torch.arange(n)
                limit = n - s_q + torch.arange(s_q)                        # last visible key per row
                scores = scores.masked_fill(pos[None, :] > limit[:, None], -math.inf)
            seen = (scores > -math.inf).any(dim=-1)                        # (s_q,)
            lse[i, hq] = torch.where(seen, torch.logsumexp(scores, dim=-1), math.inf)
            probs = torch.softmax(scores, dim=-1).nan_to_num(0.0)          # all -inf rows: 0, not NaN
            out[i, :, hq] = probs @ k[:, :512]
    return out, lse


def make_inputs(seqlens, seqlen_q, heads_q, heads_k, dtype, device, seed=0):
    g = torch.Generator().manual_seed(seed)
    b = len(seqlens)
    pages_per_seq = [max(1, -(-n // PAGE)) for n in seqlens]
    num_pages = sum(pages_per_seq) + 3
    # Scatter each sequence's pages over the cache.
    perm = torch.randperm(num_pages, generator=g).int()
    block_table = torch.zeros(b, max(pages_per_seq), dtype=torch.int32)
    at = 0
    for i, n in enumerate(pages_per_seq):
        block_table[i, :n] = perm[at:at + n]
        at += n
    q = torch.randn(b, seqlen_q, heads_q, 576, generator=g).to(dtype)
    kcache = torch.randn(num_pages, PAGE, heads_k, 576, generator=g).to(dtype)
    lens = torch.tensor(seqlens, dtype=torch.int32)
    return [t.to(device) for t in (q, kcache, block_table, lens)]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--batch-lens", default="1,300,1500,4100", help="key length of every sequence")
    ap.add_argument("--seqlen-q", type=int, default=1)
    ap.add_argument("--heads", type=int, default=128, help="query heads (over one latent head)")
    ap.add_argument("--dtype", choices=["bf16", "f16"], default="bf16")
    ap.add_argument("--causal", action="store_true")
    args = ap.parse_args(argv)

    seqlens = [int(x) for x in args.batch_lens.split(",")]
    dtype = torch.bfloat16 if args.dtype == "bf16" else torch.float16
    device = "cuda" if _ops.backend == "cuda" else "cpu"
    heads_k = 1
    q, kcache, block_table, lens = make_inputs(seqlens, args.seqlen_q, args.heads, heads_k, dtype, device)
    scale = 192 ** -0.5  # the models' own: their query-key head size before absorption (128 + 64)

    sim.reset_counters()
    t0 = time.perf_counter()
    meta, num_splits = get_mla_metadata(lens, args.seqlen_q * args.heads // heads_k, heads_k)
    out, lse = mla_decode_with_kvcache(q, kcache, block_table, lens, 512, meta, num_splits, softmax_scale=scale,
                                       causal=args.causal)
    if device == "cuda":
        torch.cuda.synchronize()
    wall = time.perf_counter() - t0
    counters = sim.counters()

    ref_out, ref_lse = reference(q.cpu(), kcache.cpu(), block_table.cpu(), lens.cpu(), scale,
                                 args.causal and args.seqlen_q > 1)
    err_out = (out.cpu().double() - ref_out).abs().max().item()
    finite = torch.isfinite(ref_lse)
    err_lse = (lse.cpu().double()[finite] - ref_lse[finite]).abs().max().item() if finite.any() else 0.0
    lse_inf_ok = bool(torch.equal(lse.cpu().double()[~finite], ref_lse[~finite]))  # the same rows, +inf
    # bf16 keeps 8 significant bits: P and the output are rounded once each (|out| stays below ~4).
    tol_out = 2.5e-2 if dtype == torch.bfloat16 else 4e-3

    records = meta.cpu()[:, :5].tolist()
    model = perf.model_step(seqlens, args.seqlen_q, args.heads, heads_k, records)
    splits = num_splits.cpu().tolist()
    per_seq = [splits[i + 1] - splits[i] for i in range(len(seqlens))]

    print(f"velko decode step on the {_ops.backend} backend ({args.dtype}{', causal' if args.causal else ''})")
    print(f"  q {tuple(q.shape)}  kcache {tuple(kcache.shape)}  block_table {tuple(block_table.shape)}")
    print(f"  key lengths {seqlens}")
    print(f"  attention kernel {kernel_for(q, kcache)} (VELKO_MLA_KERNEL {os.environ.get('VELKO_MLA_KERNEL') or 'unset'})")
    print(f"  out {tuple(out.shape)} {str(out.dtype).removeprefix('torch.')}  "
          f"lse {tuple(lse.shape)} strides {lse.stride()}")
    print(f"  schedule: {meta.shape[0]} SM parts, splits per sequence {per_seq} ({splits[-1]} in all), "
          f"balance {model.balance:.2f}")
    print(f"  max |out - ref| {err_out:.3e} (tolerance {tol_out:.1e})   max |lse - ref| {err_lse:.3e}")
    if counters:
        print(f"  simulator: {wall:.2f} s wall, {counters.get('global_read_bytes', 0) / 1e6:.2f} MB read, "
              f"{counters.get('global_write_bytes', 0) / 1e6:.2f} MB written, MMA instructions "
              f"64x64x16 {counters.get('mma_m64n64k16', 0)}, 64x256x16 {counters.get('mma_m64n256k16', 0)}")
    print(f"  H100 roofline estimate: {model.bytes_total / 1e6:.2f} MB unique, {model.mma_flops / 1e9:.2f} GFLOP -> "
          f"{model.seconds * 1e6:.2f} us ({'memory' if model.memory_bound else 'compute'} bound; "
          "3.35 TB/s, 989 TFLOPS)")
    ok = err_out <= tol_out and err_lse <= 1e-3 and lse_inf_ok
    print("  result:", "OK" if ok else "MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
