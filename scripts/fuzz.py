#!/usr/bin/env python3
"""Random valid decode steps against a float64 reference, on the simulator (or a GPU).

Each configuration is a JSON record: key lengths, query positions, query and key/value heads,
dtype, causal, scale, the kind of scores, how pages are laid out (scattered, shared between
sequences), what the unused cache holds (NaN, inf or huge values: in pages no sequence reads, in
the rows past a sequence's end in its last page, in the padding of strided views), views of q and
the cache, caller-given out/lse buffers, the attention kernel (VELKO_MLA_KERNEL) and the
simulator's settings (VELKO_SIM_SEED, VELKO_SIM_SCHEDULE, VELKO_SIM_SM_COUNT, VELKO_SIM_THREADS).

The simulator reads its schedule, device size and threads at load time, and a fault ends the
process, so configurations run in worker processes grouped by those settings (the seed is set per
configuration through the library, which applies it per launch, so a worker's earlier launches do
not change what a configuration sees). A failure is shrunk while it still fails the same way and
printed with a one-line reproducer.

    python scripts/fuzz.py                      # the long form: 500 configurations, 4 workers
    python scripts/fuzz.py -n 5000 -j 6 --seed 7 --max-work 4e6
    python scripts/fuzz.py --repro '<json>'     # one configuration, as printed on a failure
    python scripts/fuzz.py --repro '<json>' --shrink --shrink-runs 200   # ... and shrink it further
    python scripts/fuzz.py --show 20 --seed 1   # the configurations a seed gives, without running

Run from the checkout root; the package is taken from torch-ext/ of this checkout.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import queue
import random
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
PAGE = 64
KERNELS = ("v1", "v2", "v3")  # velko_mla.KERNELS of 16-bit caches; kept here so that generating needs no import of the package
BOUNDARY_LENGTHS = (0, 1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 193, 255, 256, 257)
SCHEDULES = ("", "ahead:wg0", "behind:wg0", "ahead:wg1", "behind:wg1", "ahead:wg2", "behind:wg2",
             "ahead:8", "behind:8", "ahead:2", "behind:6")
# Simulator settings that need a process of their own. The seed does not: it is set per launch.
PROCESS_SETTINGS = ("schedule", "sm_count", "threads")

# ------------------------------------------------------------------------------------------------
# Configurations.


def work(cfg: dict) -> int:
    """Query rows (padded to the kernels' 64-row tiles, per key/value head) times keys: the
    simulator's time is about proportional to it (about 1.5 us each on one host thread)."""
    hk = cfg["heads_k"]
    rows = hk * 64 * -(-cfg["seqlen_q"] * cfg["heads_q"] // hk // 64)
    return rows * max(sum(cfg["lens"]), 1)


def random_length(rng: random.Random) -> int:
    r = rng.random()
    if r < 0.35:
        return rng.choice(BOUNDARY_LENGTHS)
    if r < 0.45:
        return max(0, PAGE * rng.randint(1, 40) + rng.choice((-1, 0, 1)))
    if r < 0.75:
        return rng.randint(0, 300)
    if r < 0.93:
        return rng.randint(300, 2000)
    return rng.randint(2000, 20000)


def random_config(rng: random.Random, max_work: float) -> dict:
    """One valid configuration, biased towards small ones (the simulator runs on the CPU)."""
    r = rng.random()
    batch = rng.randint(1, 4) if r < 0.5 else rng.randint(5, 16) if r < 0.85 else rng.randint(17, 64)
    heads_k = rng.choice((1, 1, 1, 1, 1, 2, 4, 8))
    heads_q = rng.choice([h for h in (16, 32, 48, 64, 96, 128) if h % heads_k == 0])
    r = rng.random()
    seqlen_q = 1 if r < 0.4 else rng.randint(2, 4) if r < 0.7 else rng.randint(5, 16) if r < 0.9 else rng.randint(17, 64)
    lens = [random_length(rng) for _ in range(batch)]
    cfg = dict(lens=lens, seqlen_q=seqlen_q, heads_q=heads_q, heads_k=heads_k)
    # A budget drawn log-uniformly, now and then a large one: shrink the case into it.
    budget = math.exp(rng.uniform(math.log(1e4), math.log(4e5)))
    if rng.random() < 0.1:
        budget *= 10
    budget = min(budget, max_work)
    while work(cfg) > budget:
        if cfg["seqlen_q"] > 1 and rng.random() < 0.3:
            cfg["seqlen_q"] = max(1, cfg["seqlen_q"] // 2)
        elif cfg["heads_q"] > max(16, cfg["heads_k"]) and rng.random() < 0.3:
            cfg["heads_q"] = max(16, cfg["heads_k"], cfg["heads_q"] // 2 // cfg["heads_k"] * cfg["heads_k"])
        elif len(cfg["lens"]) > 1 and rng.random() < 0.3:
            cfg["lens"].pop(rng.randrange(len(cfg["lens"])))
        else:
            i = max(range(len(cfg["lens"])), key=lambda j: cfg["lens"][j])
            n = cfg["lens"][i] // 2
            cfg["lens"][i] = n - n % PAGE + rng.choice((-1, 0, 1, 5)) if n > PAGE else n
            cfg["lens"][i] = max(cfg["lens"][i], 0)
    dtype = rng.choice(("bf16", "fp16"))
    data = rng.choice(("unit", "unit", "wide", "outlier"))
    cfg.update(
        dtype=dtype,
        causal=rng.random() < 0.5,
        scale=round(math.exp(rng.uniform(math.log(0.03), math.log(0.3))), 5),
        data=data,
        pages=rng.choice(("scattered", "scattered", "shared", "ordered")),
        spare_pages=rng.randint(1, 6),
        table_pad=rng.choice((0, 0, 1, 3)),
        poison=rng.choice(("nan", "inf", "huge")),
        q_view=rng.choice(("dense", "dense", "padded", "heads_strided", "positions_last")),
        cache_view=rng.choice(("dense", "dense", "padded", "page_strided", "offset") + (("3d",) if heads_k == 1 else ())),
        out_buf=rng.choice((None, None, "dense", "strided")),
        lse_buf=rng.choice((None, None, "native", "contiguous", "positions_first")),
        kernel=rng.choice(KERNELS),
        data_seed=rng.randrange(1 << 30),
    )
    sim = {}
    if rng.random() < 0.6:
        sim["seed"] = rng.randrange(1, 1 << 20)
    if rng.random() < 0.3:
        sim["schedule"] = rng.choice(SCHEDULES[1:])
    if rng.random() < 0.25:
        # Few SM parts make records that walk several sequences (empty and 1-token ones between
        # split pieces); the schedule needs heads_k x query blocks multiprocessors per part.
        need = cfg["heads_k"] * -(-cfg["seqlen_q"] * cfg["heads_q"] // cfg["heads_k"] // 64)
        sim["sm_count"] = need * rng.choice((1, 2, 3, 4, 8))
        if len(cfg["lens"]) > 1:  # an empty or 1-token sequence between pieces of the same part
            for _ in range(max(1, len(cfg["lens"]) // 3)):
                cfg["lens"][rng.randrange(1, len(cfg["lens"]))] = rng.choice((0, 0, 1))
    if rng.random() < 0.15:
        sim["threads"] = rng.choice((1, 2))
    cfg["sim"] = sim
    return cfg


def process_env(cfg: dict) -> dict[str, str]:
    """The environment a worker for this configuration needs (settings read at load time)."""
    sim = cfg.get("sim", {})
    env = {"VELKO_SIM_SCHEDULE": sim.get("schedule", "")}
    if sim.get("sm_count"):
        env["VELKO_SIM_SM_COUNT"] = str(sim["sm_count"])
    env["VELKO_SIM_THREADS"] = str(sim.get("threads") or os.environ.get("VELKO_SIM_THREADS") or 3)
    if sim.get("seed") is not None:
        env["VELKO_SIM_SEED"] = str(sim["seed"])  # so that a worker is seeded from its first launch
    return env


def group_key(cfg: dict) -> tuple:
    sim = cfg.get("sim", {})
    return tuple(sim.get(k) or "" for k in PROCESS_SETTINGS) + (sim.get("seed") is not None,)


def repro_command(cfg: dict) -> str:
    return f"python scripts/fuzz.py --repro '{json.dumps(cfg, separators=(',', ':'))}'"


# ------------------------------------------------------------------------------------------------
# Inputs, the reference and the comparison (run inside a worker).


def poison_value(cfg) -> float:
    """What the cache holds where no sequence reads: NaN, or inf / the dtype's near-largest value
    (of either sign), which any stray read turns into a non-finite or far-off result."""
    if cfg["poison"] == "nan":
        return math.nan
    value = math.inf if cfg["poison"] == "inf" else 60000.0 if cfg["dtype"] == "fp16" else 3.0e38
    return value if cfg["data_seed"] % 2 else -value


def make_case(cfg: dict, dev: str):
    """q, kcache, block table, key lengths (device tensors, in the configured views) and the
    float64 copies the reference reads."""
    import torch

    gen = torch.Generator().manual_seed(cfg["data_seed"])
    dtype = {"bf16": torch.bfloat16, "fp16": torch.float16}[cfg["dtype"]]
    lens, hk, hq, sq = cfg["lens"], cfg["heads_k"], cfg["heads_q"], cfg["seqlen_q"]
    batch = len(lens)
    poison = poison_value(cfg)
    pages_of = [-(-n // PAGE) for n in lens]

    # Page ids: each sequence's own pages, shuffled or in order; with "shared", a sequence may
    # start with the full pages of an earlier one (a shared prefix: both read the same rows).
    own = list(range(sum(pages_of) + cfg["spare_pages"]))
    if cfg["pages"] != "ordered":
        order = torch.randperm(len(own), generator=gen).tolist()
        own = [own[i] for i in order]
    spare = own[sum(pages_of):]
    table_rows, next_page, owner = [], 0, {}
    for b, n in enumerate(lens):
        row = []
        shared = 0
        if cfg["pages"] == "shared" and b > 0:
            a = int(torch.randint(b, (1,), generator=gen))
            shared = min(lens[a] // PAGE, pages_of[b], int(torch.randint(pages_of[b] + 1, (1,), generator=gen)))
            row = table_rows[a][:shared]
        for j in range(shared, pages_of[b]):
            row.append(own[next_page])
            owner[own[next_page]] = (b, j)
            next_page += 1
        table_rows.append(row)
    num_pages = len(own)
    width = max(pages_of + [1]) + cfg["table_pad"]
    table = torch.empty(batch, width, dtype=torch.int32)
    for b, row in enumerate(table_rows):
        pad = torch.randint(num_pages, (width,), generator=gen, dtype=torch.int32)  # any valid page
        table[b] = pad
        if row:
            table[b, :len(row)] = torch.tensor(row, dtype=torch.int32)

    # The cache in float32: poison everywhere, then each owned page's rows of its sequence.
    cache = torch.full((num_pages, PAGE, hk, 576), poison)
    for page, (b, j) in owner.items():
        rows = min(PAGE, lens[b] - PAGE * j)
        cache[page, :rows] = torch.randn(rows, hk, 576, generator=gen)
    q = torch.randn(batch, sq, hq, 576, generator=gen)
    if cfg["data"] == "wide":
        # Key norms over two orders of magnitude and longer queries: scores spread over hundreds of
        # nats, a few keys carry nearly all the weight.
        for page in owner:
            cache[page] *= torch.exp(torch.empty(PAGE, hk, 1).uniform_(-2.3, 2.3, generator=gen))
        q *= 4
    elif cfg["data"] == "outlier":
        # A key along a direction every query leans towards, about 100 nats above the rest, in
        # about a third of the pages: a tile after it whose maximum is not carried overflows.
        lean = torch.randn(576, generator=gen)
        lean /= lean.norm()
        q += 4 * lean
        for page, (b, j) in owner.items():
            if torch.rand(1, generator=gen).item() < 0.35:
                rows = min(PAGE, lens[b] - PAGE * j)
                cache[page, int(torch.randint(rows, (1,), generator=gen))] = (25 / cfg["scale"]) * lean
    cache_dt = cache.to(dtype)  # what the kernels see, rounded once
    q_dt = q.to(dtype)

    q_dev = view_of(q_dt, cfg["q_view"], poison, dev, kind="q")
    k_dev = view_of(cache_dt, cfg["cache_view"], poison, dev, kind="cache")
    seqlens = torch.tensor(lens, dtype=torch.int32, device=dev)
    return q_dev, k_dev, table.to(dev), seqlens, q_dt.double(), cache_dt.double(), table


def view_of(t, how: str, poison: float, dev: str, kind: str):
    """`t` (dense) as the configured strided view, its padding filled with the poison value."""
    import torch

    if how == "dense":
        return t.to(dev)
    if how == "3d":
        return t[:, :, 0].to(dev)
    if how == "padded":  # rows of 576 inside rows of 640
        big = torch.full(t.shape[:-1] + (640,), poison, dtype=t.dtype)
        big[..., :576] = t
        return big.to(dev)[..., :576]
    if kind == "q" and how == "heads_strided":  # every other head of a tensor with twice the heads
        big = torch.full(t.shape[:2] + (2 * t.shape[2], 576), poison, dtype=t.dtype)
        big[:, :, ::2] = t
        return big.to(dev)[:, :, ::2]
    if kind == "q" and how == "positions_last":  # stored [batch, heads, positions, 576]
        return t.transpose(1, 2).contiguous().to(dev).transpose(1, 2)
    if kind == "cache" and how == "page_strided":  # pages of 64 rows inside pages of 80
        big = torch.full((t.shape[0], 80) + t.shape[2:], poison, dtype=t.dtype)
        big[:, :PAGE] = t
        return big.to(dev)[:, :PAGE]
    if kind == "cache" and how == "offset":  # the pool starts two pages into a larger one
        big = torch.full((t.shape[0] + 3,) + t.shape[1:], poison, dtype=t.dtype)
        big[2:-1] = t
        return big.to(dev)[2:-1]
    raise ValueError(f"unknown {kind} view {how!r}")


def reference(cfg, q, cache, table):
    """softmax(scale·q·Kᵀ)·V and the natural-log LSE [batch, heads, positions] in float64, from the
    pages the block table names; out 0 and LSE +inf for a row that sees no key. Causal: position i
    does not see the last seqlen_q - 1 - i keys. Also, per sequence, the largest |V| it reads, and
    per row the magnitude of its score sums (scale·max over keys of Σ|q_d·k_d|)."""
    import torch

    lens, hk, scale = cfg["lens"], cfg["heads_k"], cfg["scale"]
    batch, sq, hq, _ = q.shape
    g = hq // hk
    out = torch.zeros(batch, sq, hq, 512, dtype=torch.float64)
    lse = torch.full((batch, hq, sq), math.inf, dtype=torch.float64)
    magnitude = torch.zeros(batch, hq, sq, dtype=torch.float64)
    v_max = torch.zeros(batch, dtype=torch.float64)
    for b, n in enumerate(lens):
        if n == 0:
            continue
        keys = cache[table[b, :-(-n // PAGE)].long()].reshape(-1, hk, 576)[:n]  # (n, hk, 576)
        v_max[b] = keys[..., :512].abs().max()
        visible = torch.ones(sq, n, dtype=torch.bool)
        if cfg["causal"]:
            for i in range(sq):
                visible[i, max(n - (sq - 1 - i), 0):] = False
        for h in range(hk):
            qh = q[b, :, h * g:(h + 1) * g]                                     # (sq, g, 576)
            s = torch.einsum("sgd,nd->sgn", qh, keys[:, h]) * scale              # (sq, g, n)
            terms = torch.einsum("sgd,nd->sgn", qh.abs(), keys[:, h].abs()) * scale
            magnitude[b, h * g:(h + 1) * g] = terms.amax(-1).T
            s = s.masked_fill(~visible[:, None, :], -math.inf)
            seen = visible.any(-1)
            m = s.amax(-1, keepdim=True).nan_to_num(neginf=0.0)
            p = torch.exp(s - m)
            total = p.sum(-1, keepdim=True)
            o = (p @ keys[:, h, :512]) / total.clamp_min(1e-300)
            out[b, :, h * g:(h + 1) * g] = torch.where(seen[:, None, None], o, 0.0)
            lse[b, h * g:(h + 1) * g] = torch.where(seen[:, None], (m + total.log()).squeeze(-1), math.inf).T
    return out, lse, v_max, magnitude


# Tolerances. The kernels round the probabilities to the element type before P·V (relative error
# at most u, u = 2^-8 for bfloat16, 2^-11 for float16) and round the output once more, so an
# output element is within 2u·max|V| of the exact value, max over the keys its sequence reads; the
# rounding errors have random signs, so the relative Frobenius error of a whole output stays below
# u (a missing or doubled key tile moves it by several percent). The LSE comes from float32 score
# sums and float32 running sums: its error follows the magnitude M of the row's score sums and the
# LSE itself. The suite's bound, 1e-6 + 2^-23·(M + |LSE|), is doubled here: the fuzzer's
# sequences run to 313 key tiles, and its rows to 64 positions of 128 heads, beyond the suite's.
UNIT_ROUNDOFF = {"bf16": 2.0**-8, "fp16": 2.0**-11}
LSE_FACTOR = 2.0


def compare(cfg, out, lse, ref) -> tuple[str | None, float]:
    """None and the worst error/tolerance ratio, or a description of the first mismatch."""
    import torch

    ref_out, ref_lse, v_max, magnitude = ref
    out, lse = out.cpu().double(), lse.cpu().double()
    if tuple(out.shape) != tuple(ref_out.shape) or tuple(lse.shape) != tuple(ref_lse.shape):
        return f"shapes out {tuple(out.shape)} lse {tuple(lse.shape)}", math.inf
    empty = torch.isinf(ref_lse)                                                    # (b, h, s)
    where = lambda mask: tuple(int(i) for i in mask.nonzero()[0])                   # noqa: E731
    if not torch.equal(lse[empty], ref_lse[empty]):
        return f"rows that see no key must have LSE +inf: lse{list(where(empty & (lse != ref_lse)))} = " \
               f"{lse[empty & (lse != ref_lse)][0].item()}", math.inf
    if not torch.isfinite(lse[~empty]).all():
        return f"non-finite LSE at [b, h, s] = {list(where(~empty & ~torch.isfinite(lse)))}", math.inf
    if not torch.isfinite(out).all():
        return f"non-finite output at [b, s, h, d] = {list(where(~torch.isfinite(out)))}", math.inf
    empty_rows = empty.transpose(1, 2)[..., None].expand_as(out)
    if (out[empty_rows] != 0).any():
        return f"rows that see no key must be zero: out{list(where(empty_rows & (out != 0)))}", math.inf
    worst = 0.0
    if (~empty).any():
        lse_tol = LSE_FACTOR * (1e-6 + 2.0**-23 * (magnitude + ref_lse.abs()))
        ratio = ((lse - ref_lse).abs() / lse_tol).masked_fill(empty, 0.0)
        worst = ratio.max().item()
        if worst > 1:
            at = where(ratio == ratio.max())
            return (f"LSE at [b, h, s] = {list(at)}: {lse[at].item():.9g} against {ref_lse[at].item():.9g}, "
                    f"{worst:.2f} times its tolerance"), worst
    u = UNIT_ROUNDOFF[cfg["dtype"]]
    atol = 2 * u * v_max[:, None, None, None] + 1e-6
    ratio = (out - ref_out).abs() / atol
    if ratio.max() > 1:
        at = where(ratio == ratio.max())
        return (f"output at [b, s, h, d] = {list(at)}: {out[at].item():.6g} against {ref_out[at].item():.6g}, "
                f"{ratio.max().item():.2f} times 2u·max|V|"), max(worst, ratio.max().item())
    worst = max(worst, ratio.max().item())
    norm = ref_out.norm()
    if norm > 0:
        rel = ((out - ref_out).norm() / norm).item()
        if rel >= u:
            return f"relative Frobenius error of the output {rel:.3g} >= u = {u:.3g}", max(worst, rel / u)
        worst = max(worst, rel / u)
    return None, worst


def out_buffers(cfg, dev):
    import torch

    dtype = {"bf16": torch.bfloat16, "fp16": torch.float16}[cfg["dtype"]]
    b, sq, hq, hk = len(cfg["lens"]), cfg["seqlen_q"], cfg["heads_q"], cfg["heads_k"]
    out = lse = None
    if cfg["out_buf"] == "dense":
        out = torch.full((b, sq, hq, 512), math.nan, dtype=dtype, device=dev)
    elif cfg["out_buf"] == "strided":  # rows 576 elements apart
        out = torch.full((b, sq, hq, 576), math.nan, dtype=dtype, device=dev)[..., :512]
    if cfg["lse_buf"] == "native":  # the strides of the returned tensor: written in place
        lse = (torch.full((b, hk, sq, hq // hk), math.nan, device=dev).transpose(2, 3).reshape(b, hq, sq))
    elif cfg["lse_buf"] == "contiguous":
        lse = torch.full((b, hq, sq), math.nan, device=dev)
    elif cfg["lse_buf"] == "positions_first":
        lse = torch.full((b, sq, hq), math.nan, device=dev).transpose(1, 2)
    return out, lse


def run_config(cfg: dict) -> dict:
    """Runs one configuration in this process (whose simulator settings must match it)."""
    import torch
    import velko_mla

    dev = "cpu" if velko_mla.backend.startswith("sim") else "cuda"
    if cfg["sim"].get("seed") is not None and velko_mla.backend.startswith("sim"):
        from velko_mla import sim

        sim._lib().velko_sim_set_seed(int(cfg["sim"]["seed"]))
    os.environ["VELKO_MLA_KERNEL"] = cfg["kernel"]
    q, kcache, table, seqlens, q64, cache64, table_host = make_case(cfg, dev)
    kernel = velko_mla.kernel_for(q, kcache)
    ref = reference(cfg, q64, cache64, table_host)
    out_buf, lse_buf = out_buffers(cfg, dev)
    try:
        meta, splits = velko_mla.get_mla_metadata(seqlens, cfg["seqlen_q"] * cfg["heads_q"] // cfg["heads_k"],
                                                  cfg["heads_k"])
        out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits,
                                                     softmax_scale=cfg["scale"], causal=cfg["causal"],
                                                     out=out_buf, lse=lse_buf)
        if out_buf is not None and out is not out_buf:
            return dict(ok=False, kind="wrong", kernel=kernel, detail="out= given but another tensor returned")
        if lse_buf is not None and lse is not lse_buf:
            return dict(ok=False, kind="wrong", kernel=kernel, detail="lse= given but another tensor returned")
        if dev == "cuda":
            torch.cuda.synchronize()
    except Exception as e:  # a valid call must not raise
        return dict(ok=False, kind="exception", kernel=kernel, detail=f"{type(e).__name__}: {str(e)[:500]}")
    problem, worst = compare(cfg, out, lse, ref)
    return dict(ok=problem is None, kind="wrong" if problem else None, kernel=kernel, detail=problem,
                worst=worst, parts=int(meta.shape[0]))


def worker_main() -> None:
    """Reads configurations (JSON lines) on stdin, writes one result line each on stdout."""
    sys.path.insert(0, str(ROOT / "torch-ext"))
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    import torch

    torch.set_num_threads(1)
    # Uninitialised memory (the operator's outputs and split accumulators) comes back as NaN, so a
    # row the kernels forget to write, or a split the combine forgets to merge, shows up.
    torch.use_deterministic_algorithms(True)
    # Results go out on a private copy of fd 1; fd 1 itself then points at stderr, so that what the
    # library prints there (a device check's line, device printf) cannot mix with them.
    results = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    for line in sys.stdin:
        cfg = json.loads(line)
        start = time.monotonic()
        result = run_config(cfg)
        result["seconds"] = round(time.monotonic() - start, 3)
        results.write(json.dumps(result) + "\n")
        results.flush()


# ------------------------------------------------------------------------------------------------
# The driver: workers, shrinking, reports.


class Worker:
    """A worker process for one group of simulator settings."""

    def __init__(self, env: dict[str, str]):
        full = dict(os.environ)
        full.update(env)
        full.setdefault("OMP_NUM_THREADS", "1")
        self.proc = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).resolve()), "--worker"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=full, cwd=ROOT)
        self.err_lines: list[str] = []
        self.err_thread = threading.Thread(target=self._drain, daemon=True)
        self.err_thread.start()

    def _drain(self):
        for line in self.proc.stderr:
            self.err_lines.append(line)
            del self.err_lines[:-60]

    def run(self, cfg: dict, timeout: float) -> dict:
        try:
            self.proc.stdin.write(json.dumps(cfg) + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        box: list[str] = []
        reader = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        if box and box[0]:
            try:
                return json.loads(box[0])
            except json.JSONDecodeError:
                return dict(ok=False, kind="protocol", detail=f"not a result line: {box[0][:300]!r}")
        if not box:
            self.proc.kill()
            self.proc.wait()
            return dict(ok=False, kind="timeout", detail=f"no result after {timeout:.0f} s")
        rc = self.proc.wait()
        self.err_thread.join(5)
        tail = "".join(self.err_lines[-12:]).strip()
        return dict(ok=False, kind="process ended", detail=f"exit status {rc}: {tail[-1500:]}")

    def alive(self) -> bool:
        return self.proc.poll() is None

    def close(self):
        if self.alive():
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run_one(cfg: dict, timeout: float) -> dict:
    w = Worker(process_env(cfg))
    try:
        return w.run(cfg, timeout)
    finally:
        w.close()


SHRINK_FLAGS = dict(q_view="dense", cache_view="dense", out_buf=None, lse_buf=None, pages="ordered",
                    table_pad=0, spare_pages=1, data="unit", causal=False, poison="nan")


def fewer_sequences(cfg: dict):
    lens = cfg["lens"]
    if len(lens) > 1:
        yield dict(cfg, lens=lens[:len(lens) // 2])
        yield dict(cfg, lens=lens[len(lens) // 2:])
        for i in range(len(lens)):
            yield dict(cfg, lens=lens[:i] + lens[i + 1:])


def shorter_sequences(cfg: dict):
    lens = cfg["lens"]
    for i, n in enumerate(lens):
        for m in sorted({0, 1, PAGE - 1, PAGE, PAGE + 1, n // 2 - n // 2 % PAGE, n // 2}):
            if m < n:
                yield dict(cfg, lens=lens[:i] + [m] + lens[i + 1:])


def fewer_rows(cfg: dict):
    if cfg["seqlen_q"] > 1:
        yield dict(cfg, seqlen_q=1)
        yield dict(cfg, seqlen_q=cfg["seqlen_q"] // 2)
        yield dict(cfg, seqlen_q=cfg["seqlen_q"] - 1)
    for hq in (16, 32, 64):
        if hq < cfg["heads_q"] and hq % cfg["heads_k"] == 0:
            yield dict(cfg, heads_q=hq)
    if cfg["heads_k"] > 1:
        for hk in (1, cfg["heads_k"] // 2):
            yield dict(cfg, heads_k=hk)


def plainer_options(cfg: dict):
    for key, plain in SHRINK_FLAGS.items():
        if cfg[key] != plain:
            yield dict(cfg, **{key: plain})
    for key in ("schedule", "sm_count", "threads", "seed"):
        if key in cfg["sim"]:
            yield dict(cfg, sim={k: v for k, v in cfg["sim"].items() if k != key})


# Smaller variants of a configuration, one dimension at a time, the biggest savings first.
SHRINK_STEPS = (fewer_sequences, shorter_sequences, fewer_rows, plainer_options)


def valid(cfg: dict) -> bool:
    sm = cfg["sim"].get("sm_count")
    need = cfg["heads_k"] * -(-cfg["seqlen_q"] * cfg["heads_q"] // cfg["heads_k"] // 64)
    return cfg["heads_q"] % cfg["heads_k"] == 0 and (not sm or sm >= need) and \
        (cfg["cache_view"] != "3d" or cfg["heads_k"] == 1)


def shrink(cfg: dict, result: dict, timeout: float, budget: int = 80, log=print) -> tuple[dict, dict]:
    """The smallest variant found within `budget` runs that still fails the same way (the same
    kind of failure): each step is repeated while it succeeds, and the steps are gone through again
    until none does."""
    runs = 0
    improved = True
    while improved and runs < budget:
        improved = False
        for step in SHRINK_STEPS:
            progress = True
            while progress and runs < budget:
                progress = False
                for cand in step(cfg):
                    if not valid(cand):
                        continue
                    if runs >= budget:
                        break
                    runs += 1
                    r = run_one(cand, timeout)
                    if not r["ok"] and r["kind"] == result["kind"]:
                        change = ", ".join(f"{k} {json.dumps(v)}" for k, v in cand.items() if v != cfg[k])
                        cfg, result, progress, improved = cand, r, True, True
                        log(f"  still fails after {runs} runs with {change[:200]}")
                        break
    return cfg, result


def fuzz(configs: list[dict], jobs: int, timeout: float, shrink_budget: int = 80, shrink_count: int = 3,
         log=print) -> tuple[list[tuple[dict, dict]], dict]:
    """Runs the configurations on `jobs` workers at a time; returns the failures (shrunk, with
    their results) and what ran (configurations, the kernel each ran, the largest error ratio)."""
    groups: dict[tuple, list[tuple[int, dict]]] = {}
    for i, cfg in enumerate(configs):
        groups.setdefault(group_key(cfg), []).append((i, cfg))
    tasks: queue.Queue = queue.Queue()
    # Large groups first, cut into chunks so that the workers share the load.
    chunk = max(4, len(configs) // (4 * max(jobs, 1)))
    for items in sorted(groups.values(), key=len, reverse=True):
        for k in range(0, len(items), chunk):
            tasks.put(items[k:k + chunk])
    failures: list[tuple[int, dict, dict]] = []
    stats = dict(done=0, worst=0.0, worst_at=None, seconds=0.0, kernels={})
    lock = threading.Lock()

    def drive():
        while True:
            try:
                items = tasks.get_nowait()
            except queue.Empty:
                return
            w = None
            for i, cfg in items:
                if w is None or not w.alive():
                    w = Worker(process_env(cfg))
                r = w.run(cfg, timeout)
                with lock:
                    stats["done"] += 1
                    stats["seconds"] += r.get("seconds", 0.0)
                    if r.get("kernel"):
                        stats["kernels"][r["kernel"]] = stats["kernels"].get(r["kernel"], 0) + 1
                    if r.get("worst", 0) > stats["worst"]:
                        stats["worst"], stats["worst_at"] = r["worst"], i
                    if not r["ok"]:
                        failures.append((i, cfg, r))
                        log(f"[{i}] FAILED ({r['kind']}): {r['detail']}")
                    if stats["done"] % 25 == 0:
                        log(f"{stats['done']}/{len(configs)} run, {len(failures)} failed")
            if w is not None:
                w.close()

    threads = [threading.Thread(target=drive) for _ in range(max(jobs, 1))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    log(f"{stats['done']} configurations, {len(failures)} failed; kernels run {stats['kernels']}; "
        f"largest error/tolerance {stats['worst']:.3f} (configuration {stats['worst_at']}); "
        f"{stats['seconds']:.0f} s in the workers")
    shrunk = []
    for k, (i, cfg, r) in enumerate(sorted(failures, key=lambda f: f[0])):
        if shrink_budget > 0 and k < shrink_count:  # the first few: one fault often fails many
            log(f"shrinking configuration {i} ...")
            cfg, r = shrink(cfg, r, timeout, budget=shrink_budget, log=log)
        shrunk.append((cfg, r))
        log(f"FAILURE ({r['kind']}): {r['detail']}\n  reproduce: {repro_command(cfg)}")
    return shrunk, stats


def generate(seed: int, count: int, max_work: float) -> list[dict]:
    rng = random.Random(seed)
    return [random_config(rng, max_work) for _ in range(count)]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", "--count", type=int, default=500, help="configurations to run (default 500)")
    ap.add_argument("-j", "--jobs", type=int, default=4, help="worker processes at once (default 4)")
    ap.add_argument("--seed", type=int, default=None, help="seed of the generator (default: from the clock)")
    ap.add_argument("--max-work", type=float, default=4e6,
                    help="largest query rows x keys of one configuration (default 4e6, a few seconds)")
    ap.add_argument("--timeout", type=float, default=600, help="seconds one configuration may take")
    ap.add_argument("--shrink-runs", type=int, default=80,
                    help="runs spent shrinking each failure (default 80; 0 reports it as found)")
    ap.add_argument("--repro", metavar="JSON", help="run one configuration, as printed on a failure")
    ap.add_argument("--shrink-count", type=int, default=3, help="failures to shrink, the first ones (default 3)")
    ap.add_argument("--shrink", action="store_true", help="with --repro: shrink the configuration if it fails")
    ap.add_argument("--show", type=int, metavar="N", help="print the first N configurations and stop")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.worker:
        worker_main()
        return 0
    if args.repro:
        cfg = json.loads(args.repro)
        r = run_one(cfg, args.timeout)
        print(json.dumps(r), flush=True)
        if not r["ok"] and args.shrink:
            cfg, r = shrink(cfg, r, args.timeout, budget=args.shrink_runs, log=lambda s: print(s, flush=True))
            print(f"FAILURE ({r['kind']}): {r['detail']}\n  reproduce: {repro_command(cfg)}")
        return 0 if r["ok"] else 1
    seed = args.seed if args.seed is not None else int(time.time())
    configs = generate(seed, args.show or args.count, args.max_work)
    if args.show:
        for cfg in configs:
            print(json.dumps(cfg), f"# work {work(cfg):.2g}")
        return 0
    print(f"fuzzing {len(configs)} configurations, generator seed {seed}, {args.jobs} workers", flush=True)
    failures, _ = fuzz(configs, args.jobs, args.timeout, args.shrink_runs, args.shrink_count,
                       log=lambda line: print(line, flush=True))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
