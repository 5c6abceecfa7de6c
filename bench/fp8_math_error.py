"""What FP8 math costs in accuracy: decode attention with the query and the probabilities in e4m3 and
the products on FP8 MMAs, against float64 attention over the dequantised cache (what the cache's
bytes mean), on latent-shaped data. The numbers of bench/fp8-math-design.md come from this script.

    python bench/fp8_math_error.py [--seqs 4] [--keys 4096] [--heads 128]

Emulated, per sequence, as the kernel of the design note would compute it:
- the cache quantised as the two layouts store it (fp8_656: per token and 128-value block
  scale = amax / 448, rope in bf16; fp8_576: all 576 values, one scale for the cache);
- Q quantised per query tile (64 heads) and 128-column block (scale = the block's amax / 448;
  fp8_576's 64 rope columns are a fifth block; fp8_656's rope stays bf16, on bf16 MMAs);
- every FP8 MMA by the Hopper model the simulator uses (sim/sm90_mma.cpp: exact products, each
  k32 step's 33 terms aligned and truncated to 13 fractional bits, the sum truncated to a 14-bit
  significand), each score block in its own accumulator, scaled and summed in float;
- the online softmax over 64-key tiles in float64 (the kernel's float adds far less error than
  the e4m3 roundings), P quantised per tile, times 448 (P <= 1 after the running max) or times
  448 / its row's maximum in the tile; for fp8_656 P carries each key's block scale, normalised by
  the tile's largest (so each block's P uses the whole e4m3 range);
- the output products O += P V either chained in the MMA accumulator across all key tiles (its
  14-bit truncation then applies to the running sum at every step) or each tile's two k32 steps
  in a fresh accumulator added into a float O ("promoted", as FP8 GEMMs do).
Values are float64 throughout except where the hardware rounds; e4m3 rounding is torch's
(round to nearest even), after clamping to +-448.
"""

from __future__ import annotations

import argparse
import math

import torch

F64 = torch.float64
TILE = 64


def e4m3(x: torch.Tensor) -> torch.Tensor:
    """x rounded to e4m3 (saturating at +-448), as float64."""
    return x.clamp(-448, 448).to(torch.float8_e4m3fn).to(F64)


def bf16(x: torch.Tensor) -> torch.Tensor:
    return x.to(torch.bfloat16).to(F64)


def _exponent(x: torch.Tensor, least: int) -> torch.Tensor:
    """e of x = s 2^e with s in [1, 2) (or s < 1 at `least`); a zero's e is -126 (the model's)."""
    _, e = torch.frexp(x)
    e = torch.clamp(e.to(torch.int64) - 1, min=least)
    return torch.where(x == 0, torch.full_like(e, -126), e)


def _truncate14(v: torch.Tensor) -> torch.Tensor:
    """v truncated toward zero to a 14-bit significand (13 fraction bits), float's exponent range."""
    e = _exponent(v, -126)
    unit = torch.pow(2.0, (e - 13).to(F64))
    return torch.where(v == 0, torch.zeros_like(v), torch.trunc(v / unit) * unit)


def mma_e4m3(c: torch.Tensor, a: torch.Tensor, b: torch.Tensor) -> torch.Tensor:
    """One k32 step of the FP8 MMA model for every output: c (M, N) + a (M, 32) b (N, 32)^T, a and b
    holding e4m3 values, c float values (as float64)."""
    ea = _exponent(a, -6)
    eb = _exponent(b, -6)
    e_max = torch.maximum(_exponent(c, -126), (ea[:, None, :] + eb[None, :, :]).amax(-1))  # (M, N)
    step = torch.pow(2.0, (13 - e_max).to(F64))
    q = torch.trunc(a[:, None, :] * b[None, :, :] * step[..., None]).sum(-1) + torch.trunc(c * step)
    return _truncate14(q / step)


def mma_chain(c: torch.Tensor | None, a: torch.Tensor, b: torch.Tensor, exact: bool) -> torch.Tensor:
    """c + a (M, K) b (N, K)^T by K/32 chained FP8 MMAs (c None: scale-d = 0); exact: float64 sums
    (what the score error owes to the quantisation alone)."""
    if exact:
        return (0 if c is None else c) + a @ b.T
    acc = torch.zeros(a.shape[0], b.shape[0], dtype=F64) if c is None else c
    for k in range(0, a.shape[1], 32):
        acc = mma_e4m3(acc, a[:, k:k + 32], b[:, k:k + 32])
    return acc


def latent_data(seqs: int, keys: int, heads: int, gen: torch.Generator):
    """Latent-shaped cache rows and queries: unit-scale latent values with a few channels 20x wider,
    rope values 5x wider than the latent; queries scaled so that a row's scores (times the softmax
    scale) have a standard deviation of about 3.4 and span about 25 over 4096 keys."""
    k = torch.randn(seqs, keys, 576, generator=gen, dtype=F64)
    big = torch.randperm(512, generator=gen)[:8]
    k[..., big] *= 20
    k[..., 512:] *= 5
    q = torch.randn(seqs, heads, 576, generator=gen, dtype=F64) / 4  # scores: std about 3.4
    q[..., big] *= 3
    q[..., 512:] *= 2
    return bf16(q), bf16(k)


def quantize_cache(k: torch.Tensor, layout: str):
    """(e4m3 part as float64 values, scales) with k = values x scales, and the dequantised cache."""
    if layout == "fp8_656":
        blocks = k[..., :512].unflatten(-1, (4, 128))
        scale = blocks.abs().amax(-1, keepdim=True) / 448
        scale = torch.where(scale == 0, torch.ones_like(scale), scale).to(torch.float32).to(F64)
        vals = e4m3(blocks / scale)
        deq = torch.cat([(vals * scale).flatten(-2), k[..., 512:]], -1)  # rope stays bf16
        return vals.flatten(-2), scale[..., 0], deq
    scale = float(k.abs().amax()) / 448
    vals = e4m3(k / scale)
    return vals, scale, vals * scale


def reference(q, deq, softmax_scale):
    s = q @ deq.T * softmax_scale  # (heads, keys)
    lse = torch.logsumexp(s, -1)
    return torch.softmax(s, -1) @ deq[:, :512], lse


def fp8_math(q, vals, scale, deq, layout, softmax_scale, p_scale, promote, exact_scores=False, exact_pv=False,
             q_terms=1):
    """One sequence through the emulated FP8-math kernel; returns (out (heads, 512), lse (heads,)).
    q_terms: 1, Q in e4m3; 2, Q as the sum of two e4m3 terms (the second the first's rounding
    error, with its own scale: twice the score MMAs); 0, Q unquantised (bf16 scores: P's share)."""
    heads, keys = q.shape[0], vals.shape[0]
    # Scores: Q per tile of 64 heads and per 128-column block (fp8_576: the rope columns a fifth).
    s = torch.zeros(heads, keys, dtype=F64)
    for h0 in range(0, heads, TILE):
        qt = q[h0:h0 + TILE]
        edges = [0, 128, 256, 384, 512] + ([576] if layout == "fp8_576" else [])
        for b, (lo, hi) in enumerate(zip(edges[:-1], edges[1:])):
            kscale = scale[:, b][None, :] if layout == "fp8_656" else scale
            rest = qt[:, lo:hi]
            if q_terms == 0:
                s[h0:h0 + TILE] += (rest @ vals[:, lo:hi].T) * kscale
            for _ in range(q_terms):
                qs = float(rest.abs().amax()) / 448 or 1.0
                term = e4m3(rest / qs)
                s[h0:h0 + TILE] += mma_chain(None, term, vals[:, lo:hi], exact_scores) * qs * kscale
                rest = rest - term * qs
        if layout == "fp8_656":  # rope: bf16 x bf16 on bf16 MMAs (float accumulation)
            s[h0:h0 + TILE] += qt[:, 512:] @ deq[:, 512:].T
    s = s.to(torch.float32).to(F64) * softmax_scale

    # Online softmax over key tiles; P in e4m3; O += P V on FP8 MMAs.
    blocks = 4 if layout == "fp8_656" else 1
    width = 512 // blocks
    m = torch.full((heads,), -math.inf, dtype=F64)
    ell = torch.zeros(heads, dtype=F64)
    acc = torch.zeros(blocks, heads, width, dtype=F64)  # accumulator units (see unit below)
    unit = torch.ones(blocks, heads, dtype=F64)        # O_b = unit_b[row] * acc_b
    v = vals[:, :512].unflatten(-1, (blocks, width))   # (keys, blocks, width)
    for t in range(0, keys, TILE):
        st = s[:, t:t + TILE]
        m_new = torch.maximum(m, st.amax(-1))
        alpha = torch.exp(m - m_new)
        p = torch.exp(st - m_new[:, None])  # (heads, 64), <= 1
        ell = ell * alpha + p.sum(-1)
        m = m_new
        for b in range(blocks):
            pb = p * (scale[t:t + TILE, b][None, :] if layout == "fp8_656" else 1.0)
            # The largest P (row: of the row in this tile; fixed: 1, times the tile's largest key
            # scale of the block for fp8_656), mapped to 448.
            top = pb.amax(-1) if p_scale == "row" else torch.full(
                (heads,), float(scale[t:t + TILE, b].amax()) if layout == "fp8_656" else 1.0, dtype=F64)
            top = torch.where(top == 0, torch.ones_like(top), top)
            factor = 448 / top                                   # P_hat = e4m3(pb * factor)
            p_hat = e4m3(pb * factor[:, None])
            new_unit = (1 / factor) * (1.0 if layout == "fp8_656" else scale)
            vb = v[t:t + TILE, b, :]                             # (64 keys, width)
            if promote or exact_pv:
                part = mma_chain(None, p_hat, vb.T, exact_pv)    # this tile's products, fresh
                o = unit[b][:, None] * acc[b] * alpha[:, None] + new_unit[:, None] * part
                acc[b], unit[b] = o.to(torch.float32).to(F64), torch.ones(heads, dtype=F64)
            else:
                # Chained: rescale the accumulator to the tile's unit (one float multiply per
                # register, what the online softmax does anyway), then accumulate in the MMA.
                rescaled = (acc[b] * (alpha * unit[b] / new_unit)[:, None]).to(torch.float32).to(F64)
                acc[b], unit[b] = mma_chain(rescaled, p_hat, vb.T, False), new_unit
    out = torch.cat([unit[b][:, None] * acc[b] for b in range(blocks)], -1) / ell[:, None]
    return out, m + torch.log(ell)


def bf16_math(q, deq, softmax_scale):
    """The bf16-math mode for comparison: the dequantised cache rounded to bf16, P in bf16."""
    k = bf16(deq)
    s = (q @ k.T).to(torch.float32).to(F64) * softmax_scale
    m = s.amax(-1, keepdim=True)
    p = torch.exp(s - m)
    out = (bf16(p) @ k[:, :512]) / p.sum(-1, keepdim=True)
    return out, m[:, 0] + torch.log(p.sum(-1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seqs", type=int, default=4)
    ap.add_argument("--keys", type=int, default=4096)
    ap.add_argument("--heads", type=int, default=128)
    ap.add_argument("--threads", type=int, default=3)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    gen = torch.Generator().manual_seed(0)
    q, k = latent_data(args.seqs, args.keys, args.heads, gen)
    softmax_scale = 192 ** -0.5
    variants = [
        ("bf16 math (for comparison)", None),
        ("FP8 math: P x 448, O chained in the MMA accumulator", dict(p_scale="fixed", promote=False)),
        ("FP8 math: P x 448, O promoted to float per key tile", dict(p_scale="fixed", promote=True)),
        ("FP8 math: P x 448 / row max of the tile, promoted", dict(p_scale="row", promote=True)),
        ("  the same with exact float64 sums (quantisation alone)",
         dict(p_scale="row", promote=True, exact_scores=True, exact_pv=True)),
        ("  the same with Q as two e4m3 terms (2x score MMAs)", dict(p_scale="row", promote=True, q_terms=2)),
        ("  the same with Q unquantised (P's share of the error)", dict(p_scale="row", promote=True, q_terms=0)),
    ]
    print(f"{args.seqs} sequences x {args.keys} keys x {args.heads} heads; latent-shaped data "
          f"(8 channels 20x, rope 5x); softmax scale 192^-0.5")
    for layout in ("fp8_656", "fp8_576"):
        stats = {name: [] for name, _ in variants}
        score_range = []
        for i in range(args.seqs):
            vals, scale, deq = quantize_cache(k[i], layout)
            ref, ref_lse = reference(q[i], deq, softmax_scale)
            s = q[i] @ deq.T * softmax_scale
            score_range.append(float((s.amax(-1) - s.amin(-1)).mean()))
            for name, kw in variants:
                out, lse = bf16_math(q[i], deq, softmax_scale) if kw is None else fp8_math(
                    q[i], vals, scale, deq, layout, softmax_scale, **kw)
                rel = ((out - ref).norm(dim=-1) / ref.norm(dim=-1))
                stats[name].append((rel, (out - ref).abs().amax() / ref.abs().amax(), (lse - ref_lse).abs().amax(),
                                    ((out - ref) * ref).sum(-1) / (ref * ref).sum(-1)))
        print(f"\n{layout} (mean score range per row {sum(score_range) / len(score_range):.1f}):")
        print(f"  {'':58s} {'rel L2 median':>13s} {'rel L2 max':>10s} {'max|err|/max|O|':>15s} "
              f"{'bias':>9s} {'LSE max|err|':>12s}")
        for name, _ in variants:
            rel = torch.cat([r[0] for r in stats[name]])
            worst = max(float(r[1]) for r in stats[name])
            lse_err = max(float(r[2]) for r in stats[name])
            bias = float(torch.cat([r[3] for r in stats[name]]).mean())
            print(f"  {name:58s} {float(rel.median()):13.2e} {float(rel.max()):10.2e} {worst:15.2e} "
                  f"{bias:+9.1e} {lse_err:12.2e}")


if __name__ == "__main__":
    main()
