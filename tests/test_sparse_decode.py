"""Sparse decode (velko_mla.sparse_decode_with_kvcache): every query position attends to the token
slots its row of indices names, over an fp8_656 cache, against attention in float64 over the
dequantised rows those slots name (-1 skipped), and the operator's refusals and device check.

Numerics as for the fp8_656 dense kernel: each dequantised latent value is rounded once to the
element type (what a 16-bit cache of those values holds), so the result is held to the 16-bit
tolerances against the cache rounded that way, and, on data shaped like real latents, to a stated
bound against the exact one.

Sentinels: every page no index names is 0xff bytes (NaN codes, NaN scales, NaN rope values), and
the outputs are allocated NaN-filled: a stray row or an unwritten output shows as NaN.
"""

from __future__ import annotations

import math
import re

import pytest
import torch

import velko_mla
from conftest import run_python
from test_attention import BF16, DEV, F16, PAGE, SIM, UNIT_ROUNDOFF, nan_filled_allocations  # noqa: F401
from test_fp8_attention import LATENT_BOUND, latents


def make_sparse_inputs(batch, seqlen_q, heads, topk, dtype, pattern="random", seed=0, data="unit"):
    """Queries, an fp8_656 cache [pages, 64, 656] and indices [batch, seqlen_q, topk].
    Live pages hold quantised latent rows; the poisoned pages between them (every third page)
    are 0xff and no index names them. Patterns of the index rows:
      random      slots drawn from all live pages (so sequences share pages), a quarter -1;
      none        every entry -1;
      repeated    a handful of slots, each named many times, the rest -1;
      leading     the first two tiles all -1, then random (a row sees its first token late);
      disjoint    the positions of a sequence name disjoint slot sets;
      overlap     the positions name the same slots in other orders, half of them swapped out."""
    gen = torch.Generator().manual_seed(seed)
    live_pages = max(4, (batch * seqlen_q * topk) // (2 * PAGE))
    num_pages = live_pages + live_pages // 2 + 1
    raw = torch.full((num_pages, PAGE, 656), 0xff, dtype=torch.uint8)
    live = [p for p in range(num_pages) if p % 3 != 1][:live_pages]
    for p in live:
        raw[p] = velko_mla.quantize_latent(latents((PAGE,), gen, data), "fp8_656")
    slots = (torch.tensor(live)[:, None] * PAGE + torch.arange(PAGE)).flatten()  # every live slot

    def pick(n):
        return slots[torch.randint(len(slots), (n,), generator=gen)]

    idx = torch.full((batch, seqlen_q, topk), -1, dtype=torch.int32)
    for b in range(batch):
        if pattern == "disjoint":
            perm = slots[torch.randperm(len(slots), generator=gen)]
            assert len(perm) >= seqlen_q * topk
        for s in range(seqlen_q):
            if pattern == "random":
                row = pick(topk)
                row[torch.rand(topk, generator=gen) < 0.25] = -1
            elif pattern == "none":
                continue
            elif pattern == "repeated":
                row = torch.full((topk,), -1, dtype=torch.int64)
                chosen = torch.randint(topk, (topk // 2,), generator=gen)
                row[chosen] = pick(5)[torch.randint(5, (topk // 2,), generator=gen)]
            elif pattern == "leading":
                row = pick(topk)
                row[: 2 * PAGE] = -1
            elif pattern == "disjoint":
                row = perm[s * topk:(s + 1) * topk].clone()
            elif pattern == "overlap":
                if s == 0:
                    base = pick(topk)
                row = base[torch.randperm(topk, generator=gen)].clone()
                swap = torch.rand(topk, generator=gen) < 0.5 if s > 0 else torch.zeros(topk, dtype=torch.bool)
                row[swap] = pick(int(swap.sum()))
            else:
                raise ValueError(pattern)
            idx[b, s] = row.to(torch.int32)
    q = torch.randn(batch, seqlen_q, heads, 576, generator=gen)
    if data == "latent":
        q[..., 512:] *= 0.5
    return q.to(dtype).to(DEV), raw.to(DEV), idx.to(DEV)


def sparse_reference(q, rows, indices, scale):
    """softmax(scale·q·Kᵀ)·V over the named rows (float64 [pages, 64, 576] `rows`), -1 skipped,
    repeated slots counted as often as named; LSE +inf and a zero row where none is named. Also
    the largest |V| of the named rows and each row's score magnitude scale·max Σ|q_d k_d|."""
    batch, seqlen_q, heads, _ = q.shape
    q = q.cpu().double()
    flat = rows.reshape(-1, 576)
    indices = indices.cpu().long()
    out = torch.zeros(batch, seqlen_q, heads, 512, dtype=torch.float64)
    lse = torch.full((batch, heads, seqlen_q), math.inf, dtype=torch.float64)
    magnitude = torch.zeros(batch, heads, seqlen_q, dtype=torch.float64)
    v_max = 0.0
    for b in range(batch):
        for s in range(seqlen_q):
            named = indices[b, s][indices[b, s] >= 0]
            if len(named) == 0:
                continue
            k = flat[named]                                   # [n, 576]
            scores = scale * q[b, s] @ k.T                    # [h, n]
            lse[b, :, s] = torch.logsumexp(scores, dim=-1)
            out[b, s] = torch.softmax(scores, dim=-1) @ k[:, :512]
            magnitude[b, :, s] = scale * (q[b, s].abs() @ k.abs().T).max(dim=-1).values
            v_max = max(v_max, k[:, :512].abs().max().item())
    return out, lse, v_max, magnitude


def rounded_rows(kcache, dtype):
    """The rows the kernel's 16-bit MMAs see: each dequantised value rounded once to dtype."""
    return velko_mla.dequantize_latent(kcache.cpu(), "fp8_656", dtype=dtype).double()


def assert_matches(out, lse, ref, dtype):
    ref_out, ref_lse, v_max, magnitude = ref
    out, lse = out.cpu().double(), lse.cpu().double()
    assert torch.isfinite(out).all(), "NaN or inf in the output: a row was not written or a stray row was read"
    assert torch.equal(torch.isinf(lse), torch.isinf(ref_lse)), "rows that see no token must have LSE +inf"
    assert (lse[torch.isinf(lse)] > 0).all()
    finite = torch.isfinite(ref_lse)
    lse_tol = 1e-6 + 2.0**-23 * (magnitude[finite] + ref_lse[finite].abs())
    worst = ((lse[finite] - ref_lse[finite]).abs() / lse_tol).max().item() if finite.any() else 0.0
    assert worst <= 1, f"LSE error {worst:.2f} times its tolerance"
    u = UNIT_ROUNDOFF[dtype]
    torch.testing.assert_close(out, ref_out, atol=2 * u * v_max + 1e-6, rtol=0)


CASES = {
    # name: (batch, seqlen_q, heads, k, pattern)
    "k 64, 64 heads": (2, 1, 64, 64, "random"),
    "k 2048, 128 heads, 2 positions": (1, 2, 128, 2048, "random"),
    "k 512, 128 heads, sequences sharing pages": (3, 1, 128, 512, "random"),
    "every index -1": (2, 2, 64, 128, "none"),
    "repeated indices": (2, 2, 64, 192, "repeated"),
    "first tiles without a token": (1, 2, 64, 256, "leading"),
    "positions with disjoint index sets": (2, 2, 128, 256, "disjoint"),
    "positions with overlapping index sets": (1, 3, 64, 256, "overlap"),
    "16 heads (one partial head tile)": (2, 1, 16, 128, "random"),
    "96 heads (a full and a partial tile)": (1, 2, 96, 128, "random"),
    "256 heads (clusters of 4)": (1, 1, 256, 128, "random"),
    "512 heads (clusters of 8, the most)": (1, 1, 512, 64, "random"),
    "1 head": (2, 2, 1, 64, "random"),
}


@pytest.mark.parametrize("dtype", [BF16, F16], ids=["bf16", "f16"])
@pytest.mark.parametrize("name", list(CASES))
def test_sparse_decode_matches_reference(name, dtype, nan_filled_allocations):
    batch, seqlen_q, heads, topk, pattern = CASES[name]
    q, kcache, indices = make_sparse_inputs(batch, seqlen_q, heads, topk, dtype, pattern)
    scale = 576 ** -0.5
    out, lse = velko_mla.sparse_decode_with_kvcache(q, kcache, indices, softmax_scale=scale)
    assert out.shape == (batch, seqlen_q, heads, 512) and out.dtype == dtype
    assert lse.shape == (batch, heads, seqlen_q) and lse.stride() == (seqlen_q * heads, 1, heads)
    assert_matches(out, lse, sparse_reference(q, rounded_rows(kcache, dtype), indices, scale), dtype)


def test_caller_buffers_and_a_4d_cache(nan_filled_allocations):
    """out and lse of the caller, in place (dense out, lse of the returned strides) and through a
    copy (a strided out, a dense lse), over the cache's [pages, 64, 1, 656] form, and a query of
    strides no tensor map takes."""
    q, kcache, indices = make_sparse_inputs(2, 2, 64, 128, BF16, seed=4)
    ref = sparse_reference(q, rounded_rows(kcache, BF16), indices, 0.1)
    direct_out = torch.empty(2, 2, 64, 512, dtype=BF16, device=DEV)
    direct_lse = torch.empty(2, 2, 64, device=DEV).transpose(1, 2)
    got = velko_mla.sparse_decode_with_kvcache(q, kcache[:, :, None], indices, softmax_scale=0.1, out=direct_out,
                                               lse=direct_lse)
    assert got[0] is direct_out and got[1] is direct_lse
    assert_matches(direct_out, direct_lse, ref, BF16)
    copied_out = torch.empty(2, 2, 64, 1024, dtype=BF16, device=DEV)[..., 1::2]
    copied_lse = torch.empty(2, 64, 2, device=DEV)
    # A query whose positions lie inside its heads (no tensor map addresses it: read from a copy).
    q_heads_outer = q.transpose(1, 2).contiguous().transpose(1, 2)
    velko_mla.sparse_decode_with_kvcache(q_heads_outer, kcache, indices, softmax_scale=0.1, out=copied_out,
                                         lse=copied_lse)
    assert_matches(copied_out, copied_lse, ref, BF16)


@pytest.mark.parametrize("dtype", [BF16, F16], ids=["bf16", "f16"])
def test_latent_shaped_data_against_the_exact_cache(dtype):
    """A few large channels, blocks three orders of magnitude apart, rope values wider than the
    latent (score magnitudes of tens of nats): the output against the exact dequantised rows within
    the dense fp8_656 kernel's bound, the LSE within the 16-bit bound plus the score shift of the
    values' rounding."""
    q, kcache, indices = make_sparse_inputs(1, 2, 128, 1024, dtype, seed=9, data="latent")
    scale = 192 ** -0.5
    out, lse = velko_mla.sparse_decode_with_kvcache(q, kcache, indices, softmax_scale=scale)
    exact = velko_mla.dequantize_latent(kcache.cpu(), "fp8_656", dtype=torch.float64)
    ref_out, ref_lse, v_max, magnitude = sparse_reference(q, exact, indices, scale)
    assert magnitude.max() > 30, "the data must give wide score ranges"
    out, lse = out.cpu().double(), lse.cpu().double()
    u = UNIT_ROUNDOFF[dtype]
    per_element, frobenius = LATENT_BOUND["fp8_656"]
    err = (out - ref_out).abs().max().item() / v_max
    assert err <= per_element * u, f"max error {err / u:.2f} u of max |V|"
    assert (out - ref_out).norm() / ref_out.norm() < frobenius * u
    lse_tol = 1e-6 + 2.0**-23 * (magnitude + ref_lse.abs()) + u * magnitude
    assert ((lse - ref_lse).abs() <= lse_tol).all()


# Thread schedules (seed, bias): each consumer warpgroup held back, and the producer warp held back.
HELD_BACK = [(31, "behind:wg0"), (32, "behind:wg1"), (33, "behind:8")]


@pytest.mark.skipif(not SIM, reason="seeds and biases are the simulator's")
@pytest.mark.parametrize("schedule", HELD_BACK, ids=[f"{b}-seed{s}" for s, b in HELD_BACK])
def test_sparse_decode_under_held_back_roles(schedule):
    """One raw stage refilled by both ranks of a cluster and one 16-bit tile shared by both
    consumers: a refill before every warp of the cluster has read the stage, or a rewrite of the
    tile before the other consumer's P·V has read it, shows here."""
    from velko_mla import sim

    q, kcache, indices = make_sparse_inputs(1, 2, 128, 384, BF16, seed=3)
    with sim.schedule(*schedule):
        out, lse = velko_mla.sparse_decode_with_kvcache(q, kcache, indices, softmax_scale=0.1)
    assert_matches(out, lse, sparse_reference(q, rounded_rows(kcache, BF16), indices, 0.1), BF16)


# ------------------------------------------------------------------------------------------------
# Refusals: each mistake raises before anything is launched (out and lse keep what they held).

def _args():
    q, kcache, indices = make_sparse_inputs(1, 2, 64, 128, BF16)
    return dict(q=q, kcache=kcache, indices=indices, scale=0.1,
                out=torch.full((1, 2, 64, 512), math.nan, dtype=BF16, device=DEV),
                lse=torch.full((1, 64, 2), math.nan, device=DEV))


REFUSALS = {
    # name: (change of the arguments, message part)
    "a float32 query": (lambda a: dict(q=a["q"].float()), "q must have dtype bfloat16 or float16"),
    "a query of 512 columns": (lambda a: dict(q=a["q"][..., :512]), "q must have shape"),
    "513 heads": (lambda a: dict(q=torch.zeros(1, 2, 513, 576, dtype=BF16, device=DEV)), "q must have at most 512"),
    "a bf16 cache": (lambda a: dict(kcache=torch.zeros(4, 64, 576, dtype=BF16, device=DEV)),
                     "kcache must be an fp8_656 cache"),
    "an fp8_576 cache": (lambda a: dict(kcache=torch.zeros(4, 64, 576, dtype=torch.float8_e4m3fn, device=DEV)),
                         "kcache must be an fp8_656 cache"),
    "pages of 32 rows": (lambda a: dict(kcache=a["kcache"][:, :32]), "kcache must have shape"),
    "two cache heads": (lambda a: dict(kcache=a["kcache"][:, :, None].expand(-1, -1, 2, -1)), "kcache must have shape"),
    "a cache without pages": (lambda a: dict(kcache=a["kcache"][:0]), "kcache must have at least one page"),
    "int64 indices": (lambda a: dict(indices=a["indices"].long()), "indices must have dtype int32"),
    "k not a multiple of 64": (lambda a: dict(indices=a["indices"][..., :100]), "multiple of 64"),
    "indices of another batch": (lambda a: dict(indices=a["indices"].expand(2, -1, -1)), "indices must have shape"),
    "strided indices": (lambda a: dict(indices=a["indices"].repeat_interleave(2, dim=-1)[..., ::2]),
                        "indices must have a contiguous last dimension"),
    "a scale above 1": (lambda a: dict(scale=4.0), "softmax_scale must be at most 1"),
    "an out of another shape": (lambda a: dict(out=a["out"][..., :256]), "out must have shape"),
    "an fp16 out": (lambda a: dict(out=a["out"].half()), "out must have the dtype of q"),
    "an lse of another shape": (lambda a: dict(lse=a["lse"][:, :32]), "lse must have shape"),
    "out over q": (lambda a: dict(out=a["q"][..., :512]), "out must not share memory with q"),
}


@pytest.mark.parametrize("name", list(REFUSALS))
def test_raw_operator_refuses_before_launching(name):
    change, message = REFUSALS[name]
    a = _args()
    a.update(change(a))
    before = (a["out"].clone(), a["lse"].clone())
    with pytest.raises(RuntimeError, match=re.escape(message)):
        velko_mla.ops.sparse_fwd_kvcache_mla(a["q"], a["kcache"], a["indices"], a["scale"], a["out"], a["lse"])
    for now, was in zip((a["out"], a["lse"]), before):  # nothing was written before the refusal
        torch.testing.assert_close(now, was, atol=0, rtol=0, equal_nan=True)


def test_python_refusals_and_the_validating_mode():
    a = _args()
    with pytest.raises(TypeError, match="softmax_scale must be a Python number"):
        velko_mla.sparse_decode_with_kvcache(a["q"], a["kcache"], a["indices"], softmax_scale=torch.tensor(0.1))
    with pytest.raises(TypeError, match="indices must be a tensor"):
        velko_mla.sparse_decode_with_kvcache(a["q"], a["kcache"], [[0]], softmax_scale=0.1)
    slots = a["kcache"].shape[0] * PAGE
    for bad in (slots, -2):
        indices = a["indices"].clone()
        indices[0, 1, 70] = bad
        with pytest.raises(ValueError, match=re.escape(f"indices[0, 1, 70] is {bad}")):
            velko_mla.sparse_decode_with_kvcache(a["q"], a["kcache"], indices, softmax_scale=0.1, validate=True)


@pytest.mark.skipif(not SIM, reason="the simulator prints the device check's report")
@pytest.mark.parametrize("bad", ["slots", "-2"])
def test_slot_outside_the_cache_stops_the_launch(bad):
    """An entry past the cache (or another negative than -1) would make the tensor map zero-fill a
    row silently: a device check stops the launch."""
    proc = run_python(
        "import sys; sys.path.insert(0, 'tests')\n"
        "import torch, velko_mla, test_sparse_decode as t\n"
        "q, kcache, indices = t.make_sparse_inputs(1, 2, 128, 128, t.BF16)\n"
        "slots = kcache.shape[0] * 64\n"
        f"indices[0, 1, 77] = {bad}\n"
        "velko_mla.sparse_decode_with_kvcache(q, kcache, indices, softmax_scale=0.1)\n"
        "print('launched')\n")
    assert proc.returncode != 0 and "launched" not in proc.stdout
    report = proc.stderr + proc.stdout
    assert "mla_sparse_kernel.h" in report and "sp.a.num_slots" in report, report[-2000:]


def test_functional_twin_passes_opcheck_and_compiles():
    """The functional twin's fake gives the real results' metadata (opcheck), and it traces in
    one graph (fullgraph) to the eager results."""
    q, kcache, indices = make_sparse_inputs(1, 1, 64, 64, BF16, seed=5)
    torch.library.opcheck(torch.ops.velko_mla.sparse_decode_with_kvcache.default, (q, kcache, indices, 0.1))

    def step(q, kcache, indices):
        out, lse = velko_mla.sparse_decode_with_kvcache(q, kcache, indices, softmax_scale=0.1)
        return out.float().sum(-1), lse

    eager = step(q, kcache, indices)
    compiled = torch.compile(step, fullgraph=True, backend="aot_eager")(q, kcache, indices)
    for e, c in zip(eager, compiled):
        torch.testing.assert_close(c, e, atol=0, rtol=0)
