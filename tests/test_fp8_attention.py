"""Decode attention over FP8 caches (both layouts, bf16 math) end to end through the raw operator
mha_fwd_kvcache_mla_fp8, against the float64 reference of test_attention.py over the cache the FP8
bytes mean (velko_mla.dequantize_latent), and the operator's refusals.

Numerics. fp8_576: e4m3 values are exact in the element type and the cache's scale enters the
scores and the output in float32, so the result is held to the 16-bit caches' tolerances against
the exact dequantised cache. fp8_656: the block scales differ per token, so the kernel rounds each
dequantised latent value once to the element type (what a 16-bit cache of those values holds):
the result is held to the same tolerances against the cache rounded that way, and, on data shaped
like real latents, to a stated bound against the exact one.

Sentinels: every byte of a row no sequence owns (the tail of a last page, unused pages, the spare
page past each sequence) is 0xff: a NaN code, NaN block scales and NaN rope values; deterministic
mode fills the outputs and the split accumulators with NaN. A stray key or an unwritten row shows
as NaN.
"""

from __future__ import annotations

import math
import re

import pytest
import torch

import velko_mla
from conftest import run_python
from test_attention import (BF16, DEV, F16, PAGE, SIM, UNIT_ROUNDOFF, assert_matches,  # noqa: F401
                            nan_filled_allocations, reference)

LAYOUTS = ("fp8_656", "fp8_576")
ROW_BYTES = {"fp8_656": 656, "fp8_576": 576}
CODE_DTYPE = {"fp8_656": torch.uint8, "fp8_576": torch.float8_e4m3fn}
# fp8_576's one scale, as an engine picks it for the data (about amax / 448 of the cache).
KV_SCALE = {"unit": 0.0125, "latent": 1.0}


def latents(shape, gen, data):
    """Latent rows [..., 576] (float32).
      unit    unit-normal values;
      latent  shaped like a model's: a few channels 30x the rest, 128-value blocks whose typical
              magnitudes differ by up to three orders of magnitude, rope values 8x wider than
              the latent."""
    x = torch.randn(*shape, 576, generator=gen)
    if data == "latent":
        channel = torch.ones(576)
        channel[torch.randperm(512, generator=gen)[:6]] = 30.0
        block = torch.tensor([1.0, 0.03, 3.0, 0.002]).repeat_interleave(128)
        channel[:512] *= block
        channel[512:] = 8.0
        x *= channel
    elif data != "unit":
        raise ValueError(data)
    return x


def make_fp8_inputs(lens, seqlen_q, heads_q, heads_k, layout, dtype, seed=0, data="unit"):
    """Queries, an FP8 cache of the pages of all sequences shuffled, the block table and the key
    lengths; every byte no sequence owns is 0xff, and so is the spare page each block-table row
    names past its sequence."""
    gen = torch.Generator().manual_seed(seed)
    pages_per_seq = [(n + PAGE - 1) // PAGE for n in lens]
    num_pages = sum(pages_per_seq) + 2
    order = torch.randperm(num_pages, generator=gen).tolist()
    spare = order.pop()
    scale = KV_SCALE[data] if layout == "fp8_576" else None
    raw = torch.full((num_pages, PAGE, heads_k, ROW_BYTES[layout]), 0xff, dtype=torch.uint8)
    table = torch.full((len(lens), max(pages_per_seq + [1]) + 1), spare, dtype=torch.int32)
    for b, n in enumerate(lens):
        for j in range(pages_per_seq[b]):
            page = order.pop()
            table[b, j] = page
            rows = min(PAGE, n - PAGE * j)
            codes = velko_mla.quantize_latent(latents((rows, heads_k), gen, data), layout, scale)
            raw[page, :rows] = codes.view(torch.uint8)
    kcache = raw.view(CODE_DTYPE[layout])
    q = torch.randn(len(lens), seqlen_q, heads_q, 576, generator=gen)
    if data == "latent":
        q[..., 512:] *= 0.5
    kv_scale = None if scale is None else torch.tensor([scale], dtype=torch.float32, device=DEV)
    return (q.to(dtype).to(DEV), kcache.to(DEV), table.to(DEV), torch.tensor(lens, dtype=torch.int32).to(DEV),
            kv_scale)


def dequantized(kcache, layout, kv_scale, dtype=torch.float64):
    """The cache the bytes mean, in dtype (float64: exact)."""
    scale = None if kv_scale is None else kv_scale.item()
    return velko_mla.dequantize_latent(kcache.cpu(), layout, scale, dtype=dtype)


def fp8_decode(q, kcache, table, seqlens, scale, causal, kv_scale, fp8_math=False, out=None, lse=None):
    batch, seqlen_q, heads_q, _ = q.shape
    heads_k = kcache.shape[2]
    meta, splits = velko_mla.get_mla_metadata(seqlens, max(seqlen_q * heads_q // heads_k, 1), heads_k)
    out = torch.empty(batch, seqlen_q, heads_q, 512, dtype=q.dtype, device=q.device) if out is None else out
    lse = torch.empty(batch, heads_q, seqlen_q, dtype=torch.float32, device=q.device) if lse is None else lse
    velko_mla.ops.mha_fwd_kvcache_mla_fp8(q, kcache, 512, seqlens, table, scale, causal, meta, splits, kv_scale,
                                          fp8_math, out, lse)
    return out, lse


def reference_cache(kcache, layout, kv_scale, dtype):
    """The cache the kernel's 16-bit MMAs see, in float64: exact for fp8_576 (the scale is applied
    in float32 outside the MMAs), each value rounded once to the element type for fp8_656."""
    return dequantized(kcache, layout, kv_scale, torch.float64 if layout == "fp8_576" else dtype).double()


# ------------------------------------------------------------------------------------------------

CASES = {
    # name: (key lengths, seqlen_q, query heads, key/value heads, causal)
    "128 heads, one query, mixed lengths": ([1000, 63, 1, 0, 65], 1, 128, 1, False),
    "16 heads, short lengths": ([0, 1, 63, 64, 65, 100], 1, 16, 1, False),
    "16 heads, a few thousand keys in many splits": ([3000, 17, 640], 1, 16, 1, False),
    "128 heads, long sequences": ([4100, 129], 1, 128, 1, False),
    "16 heads over 4 kv heads, 3 positions, causal": ([100, 1000, 0, 2], 3, 16, 4, True),
    "8 positions x 16 heads, causal (two query tiles)": ([300, 1100, 5], 8, 16, 1, True),
    "64 heads, 2 positions, causal": ([700, 2, 64], 2, 64, 1, True),
}


@pytest.mark.parametrize("dtype", [BF16, F16], ids=["bf16", "f16"])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", list(CASES))
def test_fp8_decode_matches_reference(name, layout, dtype):
    lens, seqlen_q, heads_q, heads_k, causal = CASES[name]
    q, kcache, table, seqlens, kv_scale = make_fp8_inputs(lens, seqlen_q, heads_q, heads_k, layout, dtype)
    assert velko_mla.kernel_for(q, kcache) == "fp8"
    scale = 576 ** -0.5 if heads_k == 1 else 0.1
    out, lse = fp8_decode(q, kcache, table, seqlens, scale, causal, kv_scale)
    ref = reference(q, reference_cache(kcache, layout, kv_scale, dtype), table, seqlens, scale, causal)
    assert_matches(out, lse, ref, dtype)


# Thread schedules (seed, bias): each consumer warpgroup held back (one side of the key tile's
# KeyFree / KeyReady meeting and of the P hand-off), and the producer warp held back.
HELD_BACK = [(21, "behind:wg0"), (22, "behind:wg1"), (23, "behind:8")]


@pytest.mark.skipif(not SIM, reason="seeds and biases are the simulator's")
@pytest.mark.parametrize("schedule", HELD_BACK, ids=[f"{b}-seed{s}" for s, b in HELD_BACK])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_fp8_decode_under_held_back_roles(layout, schedule):
    """One raw stage (fp8_656) or two (fp8_576) and one 16-bit key tile shared by both consumers:
    a consumer that rewrites the tile before the other's P·V has read it, or a refill before every
    warp of the cluster has read the raw stage, shows here (128 heads: clusters of two blocks)."""
    from velko_mla import sim

    lens, seqlen_q, heads_q, heads_k, causal = [2100, 65, 3], 2, 64, 1, True
    q, kcache, table, seqlens, kv_scale = make_fp8_inputs(lens, seqlen_q, heads_q, heads_k, layout, BF16, seed=3)
    with sim.schedule(*schedule):
        out, lse = fp8_decode(q, kcache, table, seqlens, 0.1, causal, kv_scale)
    assert_matches(out, lse, reference(q, reference_cache(kcache, layout, kv_scale, BF16), table, seqlens, 0.1, causal), BF16)


# Measured on the data below (128 heads, keys [2000, 300], score magnitudes M = scale·Σ|q_d k_d| of
# 48-115 nats): the largest output error against the exact dequantised cache in units roundoff u
# of max |V|, the relative Frobenius error in u, and the largest LSE error:
#   fp8_576  bf16 0.49 u, 0.35 u, 1.1e-5    f16 0.78 u, 0.35 u, 1.4e-5
#   fp8_656  bf16 6.1 u,  2.6 u,  0.21      f16 5.2 u,  2.4 u,  0.028
# fp8_576 keeps the 16-bit caches' error (e4m3 values are exact in the MMAs); fp8_656's values are
# rounded to the element type (relative error up to u), which moves each score by up to u·M (0.45
# nats at M = 115 in bf16; 0.21 measured): the error a 16-bit cache of these values has against
# the values themselves.
LATENT_BOUND = {"fp8_576": (2.0, 1.0), "fp8_656": (10.0, 4.0)}  # per element (u of max |V|), Frobenius (u)


@pytest.mark.parametrize("dtype", [BF16, F16], ids=["bf16", "f16"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_latent_shaped_data_against_the_exact_cache(layout, dtype):
    """A few large channels, blocks three orders of magnitude apart, rope values wider than the
    latent: the output against the exact dequantised cache within LATENT_BOUND, and the LSE
    within the 16-bit caches' bound plus, for fp8_656, the score shift of the values' rounding."""
    lens, seqlen_q, heads_q = [2000, 300], 1, 128
    q, kcache, table, seqlens, kv_scale = make_fp8_inputs(lens, seqlen_q, heads_q, 1, layout, dtype, seed=9,
                                                          data="latent")
    scale = 192 ** -0.5
    out, lse = fp8_decode(q, kcache, table, seqlens, scale, False, kv_scale)
    ref_out, ref_lse, v_max, magnitude = reference(q, dequantized(kcache, layout, kv_scale), table, seqlens, scale,
                                                   False)
    out, lse = out.cpu().double(), lse.cpu().double()
    u = UNIT_ROUNDOFF[dtype]
    per_element, frobenius = LATENT_BOUND[layout]
    err = (out - ref_out).abs().max().item() / v_max
    assert err <= per_element * u, f"max error {err / u:.2f} u of max |V|"
    assert (out - ref_out).norm() / ref_out.norm() < frobenius * u
    value_rounding = u * magnitude if layout == "fp8_656" else 0.0
    lse_tol = 1e-6 + 2.0**-23 * (magnitude + ref_lse.abs()) + value_rounding
    assert ((lse - ref_lse).abs() <= lse_tol).all()


def test_every_e4m3_code_decodes_exactly():
    """One key: the output is its value row itself (softmax of one score is 1), so every finite
    e4m3 code must come back as torch.float8_e4m3fn reads it, through both layouts (fp8_576 times
    its scale, fp8_656 times a power-of-two block scale, exact in bf16)."""
    codes = torch.arange(256, dtype=torch.int32).to(torch.uint8)
    finite = codes[(codes & 0x7f) != 0x7f]                                   # 254 codes
    row = torch.cat([finite, finite, finite[:4], torch.zeros(64, dtype=torch.uint8)])  # 576 codes
    table = torch.zeros(1, 2, dtype=torch.int32, device=DEV)
    seqlens = torch.tensor([1], dtype=torch.int32, device=DEV)
    q = torch.zeros(1, 1, 16, 576, dtype=BF16, device=DEV)
    want = row[:512].view(torch.float8_e4m3fn).double()
    for layout in LAYOUTS:
        if layout == "fp8_576":
            kcache = row.view(torch.float8_e4m3fn).reshape(1, 1, 1, 576).expand(1, PAGE, 1, 576).contiguous()
            kv_scale, scale = torch.tensor([0.5], device=DEV), 0.5
        else:
            raw = torch.zeros(1, PAGE, 1, 656, dtype=torch.uint8)
            raw[..., :512] = row[:512]
            raw[..., 512:528] = torch.full((4,), 0.25).view(torch.uint8)
            kcache, kv_scale, scale = raw.to(DEV), None, 0.25
        out, _ = fp8_decode(q, kcache, table, seqlens, 0.1, False, kv_scale)
        torch.testing.assert_close(out[0, 0].cpu().double(), (want * scale).expand(16, 512), atol=0, rtol=0)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("case", ["no query positions", "no sequences", "no cache pages"])
def test_empty_inputs_give_documented_results(case, layout):
    """Rows that see no key are zero with LSE +inf; a cache of 0 pages has no tensor map to encode
    and is never read."""
    seqlen_q, lens = (0, [5, 0]) if case == "no query positions" else (1, [] if case == "no sequences" else [0, 0])
    q, kcache, table, seqlens, kv_scale = make_fp8_inputs(lens or [0], seqlen_q, 16, 1, layout, BF16)
    if case == "no sequences":
        q, table, seqlens = q[:0], table[:0], seqlens[:0]
    if case == "no cache pages":
        kcache = kcache[:0]
    out, lse = fp8_decode(q, kcache, table, seqlens, 0.1, False, kv_scale)
    assert out.shape == (len(lens), seqlen_q, 16, 512) and lse.shape == (len(lens), 16, seqlen_q)
    assert (out == 0).all() and (lse == math.inf).all()


# ------------------------------------------------------------------------------------------------
# Refusals: each mistake raises before anything is launched (out and lse keep their NaN fill).

def _call(layout="fp8_656", **change):
    q, kcache, table, seqlens, kv_scale = make_fp8_inputs([100], 1, 16, 1, layout, BF16)
    args = dict(q=q, kcache=kcache, kv_scale=kv_scale, fp8_math=False)
    args.update(change)
    out = torch.full((1, 1, 16, 512), math.nan, dtype=BF16, device=DEV)
    lse = torch.full((1, 16, 1), math.nan, device=DEV)
    meta, splits = velko_mla.get_mla_metadata(seqlens, 16, 1)
    return args, (table, seqlens, meta, splits, out, lse)


def _kcache(layout, dtype=None, last=None, dim=4):
    q, kcache, *_ = make_fp8_inputs([100], 1, 16, 1, layout, BF16)
    if dtype is not None:
        kcache = torch.zeros(*kcache.shape[:-1], last or kcache.shape[-1], dtype=dtype, device=DEV)
    return kcache[:, :, 0] if dim == 3 else kcache


REFUSALS = {
    # name: (layout, changes, exception, message part)
    "a bf16 cache": ("fp8_656", lambda: dict(kcache=_kcache("fp8_656", BF16, 576)), RuntimeError,
                     "kcache must be an FP8 cache"),
    "uint8 rows of 576": ("fp8_656", lambda: dict(kcache=_kcache("fp8_656", torch.uint8, 576)), RuntimeError,
                          "kcache must be an FP8 cache"),
    "e4m3 rows of 656": ("fp8_576", lambda: dict(kcache=_kcache("fp8_576", torch.float8_e4m3fn, 656)), RuntimeError,
                         "got Float8_e4m3fn with last dimension 656"),
    "a 3-d cache": ("fp8_656", lambda: dict(kcache=_kcache("fp8_656", dim=3)), RuntimeError, "kcache must have shape"),
    "no kv_scale for fp8_576": ("fp8_576", lambda: dict(kv_scale=None), RuntimeError, "kv_scale is required"),
    "a kv_scale for fp8_656": ("fp8_656", lambda: dict(kv_scale=torch.ones(1, device=DEV)), RuntimeError,
                               "kv_scale must be None for an fp8_656 cache"),
    "a float64 kv_scale": ("fp8_576", lambda: dict(kv_scale=torch.ones(1, dtype=torch.float64, device=DEV)),
                           RuntimeError, "kv_scale must have dtype float32"),
    "a kv_scale of 2 elements": ("fp8_576", lambda: dict(kv_scale=torch.ones(2, device=DEV)), RuntimeError,
                                 "kv_scale must have shape (1)"),
    "a 0-d kv_scale": ("fp8_576", lambda: dict(kv_scale=torch.tensor(1.0, device=DEV)), RuntimeError,
                       "kv_scale must have shape (1)"),
    "a float32 query": ("fp8_656", lambda: dict(q=torch.zeros(1, 1, 16, 576, device=DEV)), RuntimeError,
                        "q must have dtype bfloat16 or float16"),
    "fp8_math=True": ("fp8_656", lambda: dict(fp8_math=True), NotImplementedError, "fp8_math=True is not built yet"),
}


@pytest.mark.parametrize("name", list(REFUSALS))
def test_raw_operator_refuses_before_launching(name):
    layout, change, exc, message = REFUSALS[name]
    args, (table, seqlens, meta, splits, out, lse) = _call(layout, **change())
    with pytest.raises(exc, match=re.escape(message)):
        velko_mla.ops.mha_fwd_kvcache_mla_fp8(args["q"], args["kcache"], 512, seqlens, table, 0.1, False, meta,
                                              splits, args["kv_scale"], args["fp8_math"], out, lse)
    assert out.isnan().all() and lse.isnan().all(), "something was written before the refusal"


def test_kernel_table_keeps_fp8_caches_and_16_bit_caches_apart(monkeypatch):
    """The FP8 kernel reads FP8 caches only and the 16-bit kernels never do: a VELKO_MLA_KERNEL
    naming a 16-bit kernel still gives an FP8 cache the FP8 kernel."""
    q, kcache, *_ = make_fp8_inputs([100], 1, 16, 1, "fp8_656", BF16)
    assert "fp8" in velko_mla.KERNELS
    assert velko_mla.kernel_for(q, kcache) == "fp8"
    bf16_cache = torch.zeros(2, PAGE, 1, 576, dtype=BF16, device=DEV)
    assert velko_mla.kernel_for(q, bf16_cache) != "fp8"
    for name in velko_mla.KERNELS:
        monkeypatch.setenv("VELKO_MLA_KERNEL", name)
        assert velko_mla.kernel_for(q, kcache) == "fp8"
        assert velko_mla.kernel_for(q, bf16_cache) != "fp8"


@pytest.mark.skipif(not SIM, reason="the simulator prints the device check's report")
@pytest.mark.parametrize("value", ["0.0", "float('nan')", "-1.0"])
def test_kv_scale_that_is_not_positive_stops_the_launch(value):
    """The scale lives on the device (graph capture reads it there): a zero, negative or NaN
    scale is a device check, which ends the process in the launch layer."""
    proc = run_python(
        "import sys; sys.path.insert(0, 'tests')\n"
        "import torch, test_fp8_attention as t\n"
        "q, kcache, table, seqlens, kv_scale = t.make_fp8_inputs([100], 1, 16, 1, 'fp8_576', t.BF16)\n"
        f"kv_scale.fill_({value})\n"
        "t.fp8_decode(q, kcache, table, seqlens, 0.1, False, kv_scale)\n"
        "print('launched')\n")
    assert proc.returncode != 0 and "launched" not in proc.stdout
    assert "mla_fp8_kernel.h" in proc.stderr + proc.stdout and "s > 0.0f" in proc.stderr + proc.stdout

