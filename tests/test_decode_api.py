"""The Python API's refusals of caller mistakes, the device checks of what only the device sees,
the validating mode, and the API's own forms (3-D cache, out=/lse=, required scale, the LSE merge
the docstring documents) against the float64 reference."""

from __future__ import annotations

import math
import re

import numpy
import pytest
import torch

import velko_mla
from conftest import run_python
from test_attention import BF16, DEV, PAGE, SIM, assert_matches, make_inputs, reference

API = velko_mla.mla_decode_with_kvcache


def valid_call(lens=(10, 70), heads_q=16, seqlen_q=1):
    """Arguments of a valid call: two sequences on scattered pages, their schedule."""
    q, kcache, table, seqlens = make_inputs(list(lens), seqlen_q, heads_q, 1, BF16)
    meta, splits = velko_mla.get_mla_metadata(seqlens, seqlen_q * heads_q, 1)
    return dict(q=q, kcache=kcache, block_table=table, seqlens_k=seqlens, head_size_v=512,
                tile_scheduler_metadata=meta, num_splits=splits), dict(softmax_scale=0.1)


def call(args, kwargs):
    return API(*args.values(), **kwargs)


def misaligned(t, elements):
    """The same values in a view whose data pointer is `elements` elements off the storage's start."""
    flat = torch.empty(t.numel() + elements, dtype=t.dtype, device=t.device)
    view = flat[elements:].view(t.shape)
    view.copy_(t)
    return view


def on_meta(t):
    return torch.empty_like(t, device="meta")


def change(**changes):
    """A valid call with some arguments replaced (a function of the valid arguments, or a value)."""
    def make():
        args, kwargs = valid_call()
        for k, v in changes.items():
            target = kwargs if k in ("softmax_scale", "causal", "out", "lse") else args
            target[k] = v(args) if callable(v) else v
        return args, kwargs
    return make


def arena(overlap, batch=2, seqlen_q=1, heads=16):
    """out and lse carved from one byte buffer: lse right after out, or over out's first bytes."""
    out_bytes = batch * seqlen_q * heads * 512 * 2
    buf = torch.empty(out_bytes + batch * heads * seqlen_q * 4, dtype=torch.uint8, device=DEV)
    out = buf[:out_bytes].view(BF16).view(batch, seqlen_q, heads, 512)
    lse_start = 0 if overlap else out_bytes
    lse = buf[lse_start:lse_start + batch * heads * seqlen_q * 4].view(torch.float32).view(batch, seqlen_q, heads)
    return out, lse.transpose(1, 2)  # the layout the operator returns


def with_buffers(out, lse):
    args, kwargs = valid_call()
    return args, dict(kwargs, out=out, lse=lse)


def other_batch_schedule(lens):
    return lambda a: velko_mla.get_mla_metadata(torch.tensor(lens, dtype=torch.int32, device=DEV), 16, 1)[1]


MISTAKES = [  # (id, call maker, exception type, message fragment)
    ("schedule of 3 sequences for 2", change(num_splits=other_batch_schedule([10, 70, 5])), RuntimeError,
     "num_splits must have shape (batch_size + 1) = (3), got [4]"),
    ("num_splits short", change(num_splits=lambda a: a["num_splits"][:2]), RuntimeError,
     "num_splits must have shape (batch_size + 1)"),
    ("num_splits empty", change(num_splits=lambda a: a["num_splits"][:0]), RuntimeError,
     "num_splits must have shape (batch_size + 1)"),
    ("q 2 bytes off 16", change(q=lambda a: misaligned(a["q"], 1)), RuntimeError,
     "q must be 16-byte aligned; its data pointer is 2 bytes off"),
    ("kcache 2 bytes off 16", change(kcache=lambda a: misaligned(a["kcache"], 1)), RuntimeError,
     "kcache must be 16-byte aligned"),
    ("q row stride not 8 elements", change(q=lambda a: torch.empty(2, 1, 16, 580, dtype=BF16, device=DEV)[..., :576]),
     RuntimeError, "q must have strides that are multiples of 8 elements"),
    ("schedule 4 bytes off 16", change(tile_scheduler_metadata=lambda a: misaligned(a["tile_scheduler_metadata"], 1)),
     RuntimeError, "tile_scheduler_metadata must be 16-byte aligned"),
    ("schedule of one dimension", change(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].flatten()),
     RuntimeError, "tile_scheduler_metadata must have shape (num_sm_parts, 8)"),
    ("scale 0", change(softmax_scale=0.0), ValueError, "softmax_scale must be a finite positive number, got 0.0"),
    ("scale negative", change(softmax_scale=-0.1), ValueError, "softmax_scale must be a finite positive number"),
    ("scale NaN", change(softmax_scale=math.nan), ValueError, "softmax_scale must be a finite positive number"),
    ("scale 1e30", change(softmax_scale=1e30), ValueError, "softmax_scale must be at most 1, got 1e+30"),
    ("scale just above 1", change(softmax_scale=1.0000001), ValueError, "softmax_scale must be at most 1"),
    ("scale a tensor", change(softmax_scale=torch.tensor(0.1)), TypeError, "softmax_scale must be a Python number, "
     "not a tensor"),
    ("scale missing", lambda: (valid_call()[0], {}), TypeError, "softmax_scale"),
    ("causal positional", lambda: (dict(**valid_call()[0], softmax_scale=0.1, causal=True), {}), TypeError,
     "positional argument"),
    ("causal not a bool", change(causal=1), TypeError, "causal must be a bool, got int"),
    ("table and lengths swapped", change(block_table=lambda a: a["seqlens_k"], seqlens_k=lambda a: a["block_table"]),
     RuntimeError, "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("e4m3 cache without kv_scale", change(kcache=lambda a: a["kcache"].to(torch.float8_e4m3fn)), ValueError,
     "kv_scale is required for an fp8_576 cache"),
    ("float32 cache", change(kcache=lambda a: a["kcache"].float()), ValueError,
     "kcache must be a bfloat16/float16 cache, a uint8 cache of 656-byte rows (fp8_656) or a float8_e4m3fn cache"),
    ("fp32 q", change(q=lambda a: a["q"].float()), RuntimeError, "Unsupported tensor dtype for query: q must have dtype bfloat16 or float16, got Float"),
    ("cache of two dimensions", change(kcache=lambda a: a["kcache"][:, 0, 0]), ValueError,
     "kcache must have shape (num_pages, 64, 576) or (num_pages, 64, num_heads_k, 576)"),
    ("kcache on meta", change(kcache=lambda a: on_meta(a["kcache"])), RuntimeError, "kcache must be on the device of q"),
    ("seqlens_k on meta", change(seqlens_k=lambda a: on_meta(a["seqlens_k"])), RuntimeError,
     "seqlens_k must be on the device of q"),
    ("schedule on meta", change(tile_scheduler_metadata=lambda a: on_meta(a["tile_scheduler_metadata"])),
     RuntimeError, "tile_scheduler_metadata must be on the device of q"),
    ("out of another shape", change(out=lambda a: torch.empty(2, 1, 16, 576, dtype=BF16, device=DEV)), RuntimeError,
     "out must have shape (batch_size, seqlen_q, num_heads, head_size_v) = (2, 1, 16, 512)"),
    ("out of another dtype", change(out=lambda a: torch.empty(2, 1, 16, 512, device=DEV)), RuntimeError,
     "out must have the dtype of q"),
    ("out with shared elements", change(out=lambda a: torch.empty(1, 1, 1, 512, dtype=BF16, device=DEV)
                                        .expand(2, 1, 16, 512)), RuntimeError, "out must not have elements that share"),
    ("lse of another dtype", change(lse=lambda a: torch.empty(2, 16, 1, dtype=torch.float64, device=DEV)),
     RuntimeError, "lse must have dtype float32"),
    ("lse of another shape", change(lse=lambda a: torch.empty(2, 1, 16, device=DEV)), RuntimeError,
     "lse must have shape (batch_size, num_heads, seqlen_q) = (2, 16, 1)"),
    ("out on meta", change(out=lambda a: torch.empty(2, 1, 16, 512, dtype=BF16, device="meta")), RuntimeError,
     "out must be on the device of q"),
    # Outputs that share memory with each other or with an input (dense, or strided views).
    ("out and lse overlap", lambda: with_buffers(*arena(overlap=True)), RuntimeError,
     "out must not share memory with lse"),
    ("out a view of q", change(out=lambda a: a["q"][..., :512]), RuntimeError, "out must not share memory with q"),
    ("out inside the cache", change(out=lambda a: a["kcache"].view(-1)[:2 * 16 * 512].view(2, 1, 16, 512)),
     RuntimeError, "out must not share memory with kcache"),
    ("lse inside the schedule", change(lse=lambda a: a["tile_scheduler_metadata"].view(torch.float32).view(-1)[:32]
                                       .view(2, 16, 1)), RuntimeError,
     "lse must not share memory with tile_scheduler_metadata"),
]


@pytest.mark.parametrize("case,make,error,fragment", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_caller_mistakes_are_refused_naming_the_argument(case, make, error, fragment):
    args, kwargs = make()
    with pytest.raises(error) as info:
        call(args, kwargs)
    assert fragment in str(info.value)


# Arguments that are each refused on their own, wrong together with a float32 query.
ALSO_WRONG = {
    "kcache float16": lambda a: a["kcache"].to(torch.float16),
    "kcache float32": lambda a: a["kcache"].float(),
    "block_table int64": lambda a: a["block_table"].long(),
    "seqlens_k of 3": lambda a: torch.zeros(3, dtype=torch.int32, device=DEV),
    "schedule int64": lambda a: a["tile_scheduler_metadata"].long(),
    "num_splits short": lambda a: a["num_splits"][:2],
    "kcache 2 bytes off 16": lambda a: misaligned(a["kcache"], 1),
    "out of another dtype": lambda a: torch.empty(2, 1, 16, 512, dtype=BF16, device=DEV),
}


@pytest.mark.parametrize("other", list(ALSO_WRONG))
def test_float32_query_is_named_before_the_other_mistakes(other):
    """The query's dtype is the first thing checked: with another argument wrong as well, the
    message is about q's dtype, not the other one (nor a comparison of the two)."""
    key = "out" if other.startswith("out") else {"kcache": "kcache", "block_table": "block_table",
                                                  "seqlens_k": "seqlens_k", "schedule": "tile_scheduler_metadata",
                                                  "num_splits": "num_splits"}[other.split()[0]]
    args, kwargs = change(q=lambda a: a["q"].float(), **{key: ALSO_WRONG[other]})()
    with pytest.raises((RuntimeError, ValueError)) as info:  # ValueError: from Python, beside a cache not 16-bit
        call(args, kwargs)
    first_line = str(info.value).splitlines()[0]
    assert re.search(r"\b(q|query)\b", first_line) and "dtype" in first_line, first_line
    assert not re.search(r"\b(key|kcache|block_table|seqlens_k|tile_scheduler_metadata|num_splits|out)\b",
                         first_line), first_line


def test_refusals_come_before_any_write():
    """A refused call leaves the caller's buffers as they were."""
    args, kwargs = valid_call()
    out = torch.full((2, 1, 16, 512), 7.0, dtype=BF16, device=DEV)
    lse = torch.full((2, 16, 1), 7.0, device=DEV)
    args["num_splits"] = args["num_splits"][:2]
    with pytest.raises(RuntimeError):
        API(*args.values(), softmax_scale=0.1, out=out, lse=lse)
    assert (out == 7).all() and (lse == 7).all()


# ------------------------------------------------------------------------------------------------
# What only the device sees stops the launch: tests/test_device_checks.py holds each check of a
# page, a length and a schedule at its bound; here, schedules that get_mla_metadata never builds
# (garbage words, inconsistent piece numbers and counts, records that skip or repeat keys) and
# lengths near 2^31. Each case is one child process.

DEVICE_CASE = """
import sys, torch
sys.path.insert(0, "tests")
import velko_mla, test_attention as t
torch.use_deterministic_algorithms(True)
q, kcache, table, seqlens = t.make_inputs({lens}, 1, 16, 1, t.BF16)
meta, splits = velko_mla.get_mla_metadata(torch.tensor({schedule_lens}, dtype=torch.int32, device=t.DEV), 16, 1)
{mutate}
out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits, softmax_scale=0.1,
                                             validate=False)
if t.DEV == "cuda":
    torch.cuda.synchronize()
print("survived", torch.isfinite(out.float()).all().item())
"""

DEVICE_MISTAKES = [  # (id, key lengths, lengths the schedule was built for, statement, check text)
    # Schedules that are not what get_mla_metadata builds. For [100, 700] its records are (0, 0, 0,
    # 64, 0), (0, 64, 0, 100, 1), then (1, 64 j, 1, 64 (j + 1), j) for j = 0 ... 9, (1, 640, 1, 700,
    # 10), and idle records (2, 0, 1, 700, 0); num_splits is [0, 2, 13].
    ("schedule of garbage words", [100, 700], [100, 700], "meta.fill_(0x7f7f7f7f)",
     "begin_idx == params.batch_size && (partition_idx > 0"),
    ("num_splits of zeros", [100, 700], [100, 700], "splits.zero_()",
     "static_cast<uint32_t>(n_split_idx) < static_cast<uint32_t>(num_pieces)"),
    ("first piece numbered 1", [100, 700], [100, 700], "meta[0, 4] = 1", "(begin_seqlen == 0) == (n_split_idx == 0)"),
    ("num_splits counting a piece more", [100, 700], [100, 700], "splits[2] += 1",
     "(end_seqlen == seqlen_k) == (n_split_idx == num_pieces - 1)"),
    ("a piece number given twice", [100, 700], [100, 700], "meta[3, 4] = 2", "ld_global(next + 4) == n_split_idx + 1"),
    ("a record ending before it begins", [100, 700], [100, 700], "meta[3, 3] = 0",
     "r.begin_seqlen <= r.end_seqlen"),
    ("a cut off a page boundary", [100, 700], [100, 700], "meta[2, 3] = meta[3, 1] = 100",
     "end_seqlen % block_n == 0"),
    ("a sequence left out", [100, 700, 50], [100, 700, 50], "meta[13] = meta[14]",
     "next_begin.x == r.end_idx + 1 && next_begin.y == 0"),
    ("work after an idle part", [100, 700], [100, 700], "meta[-2] = meta[12]",
     "last_part || arch::ld_global"),
    # A length near 2^31 on a table that covers it (2^25 columns, 134 MB): the row's bound holds (the
    # first page is what stops the launch), up to the kernels' own limit of 2^31 - 64 keys.
    ("a length of 2^31 - 64", [100], [100], "table = torch.full((1, 2**25), -1, dtype=torch.int32, device=t.DEV); "
     "seqlens[0] = 2**31 - 64; meta, splits = velko_mla.get_mla_metadata(seqlens, 16, 1)",
     "page) < static_cast<uint32_t>(num_pages)"),
    ("a length of 2^31 - 63", [100], [100], "table = torch.full((1, 2**25), -1, dtype=torch.int32, device=t.DEV); "
     "seqlens[0] = 2**31 - 63; meta, splits = velko_mla.get_mla_metadata(seqlens, 16, 1)", "seqlen_k <= kMaxSeqlenK"),
]


@pytest.mark.parametrize("case,lens,schedule_lens,mutate,check", DEVICE_MISTAKES, ids=[m[0] for m in DEVICE_MISTAKES])
def test_device_checks_stop_the_launch(case, lens, schedule_lens, mutate, check):
    proc = run_python(DEVICE_CASE.format(lens=lens, schedule_lens=schedule_lens, mutate=mutate))
    assert "survived" not in proc.stdout, f"the launch ran to the end: {proc.stdout[-500:]}"
    assert proc.returncode != 0
    if SIM:  # the simulator prints the check's line; a GPU's trap reports no text of its own
        report = [line for line in proc.stdout.splitlines() if line.startswith("Assertion failed (")]
        assert report and "velko_mla/mla_device_checks.h:" in report[0] and check in report[0], proc.stdout[-2000:]
        assert "unspecified launch failure" in proc.stderr


@pytest.mark.parametrize("lens", [[0, 64, 65, 3000], [4000] * 3 + [1] * 5])
def test_device_checks_pass_every_schedule_the_metadata_kernel_builds(lens):
    """Pieces that end inside a sequence, on a page boundary, at length 0, many sequences per part."""
    q, kcache, table, seqlens = make_inputs(lens, 1, 64, 1, BF16)
    meta, splits = velko_mla.get_mla_metadata(seqlens, 64, 1)
    out, lse = API(q, kcache, table, seqlens, 512, meta, splits, softmax_scale=0.08)
    assert_matches(out, lse, reference(q, kcache, table, seqlens, 0.08, False), BF16)


# ------------------------------------------------------------------------------------------------
# The validating mode: the first bad entry, named on the host.

def edit(tensor_name, fn):
    def apply(args):
        fn(args[tensor_name])
    return apply


def stale(lens):
    def apply(args):
        meta, splits = velko_mla.get_mla_metadata(torch.tensor(lens, dtype=torch.int32, device=DEV), 16, 1)
        args["tile_scheduler_metadata"], args["num_splits"] = meta, splits
    return apply


VALIDATION = [  # (id, key lengths, change, message)
    ("negative length", [100, 700], edit("seqlens_k", lambda t: t.__setitem__(1, -3)),
     "seqlens_k[1] is -3: a key length cannot be negative"),
    ("length beyond the table", [100, 700], edit("seqlens_k", lambda t: t.__setitem__(0, 4000)),
     "seqlens_k[0] is 4000, more than the"),
    ("page -1", [100, 700], edit("block_table", lambda t: t.__setitem__((1, 4), -1)),
     "block_table[1, 4] is -1, outside the cache's pages [0, "),
    ("page past the cache", [100, 700], edit("block_table", lambda t: t.__setitem__((0, 1), 100000)),
     "block_table[0, 1] is 100000"),
    ("stale schedule, grown", [100, 3000], stale([100, 2999]), "the schedule was built for other key lengths"),
    ("stale schedule, within a page", [100, 700], stale([100, 699]), "(words 0-4), but the current seqlens_k give"),
    ("stale schedule, shrunk", [100, 700], stale([100, 900]), "the schedule was built for other key lengths"),
]


@pytest.mark.parametrize("case,lens,apply,message", VALIDATION, ids=[v[0] for v in VALIDATION])
def test_validating_mode_names_the_first_bad_entry(case, lens, apply, message):
    args, kwargs = valid_call(lens)
    apply(args)
    with pytest.raises(ValueError, match=None) as info:
        call(args, dict(kwargs, validate=True))
    assert message in str(info.value)


def test_validating_mode_accepts_padding_beyond_the_used_pages(monkeypatch):
    """Entries past a sequence's pages are never read: garbage there is fine. The environment switch
    turns the mode on for every call."""
    args, kwargs = valid_call([100, 700])
    args["block_table"][0, 2:] = -1
    monkeypatch.setenv("VELKO_MLA_VALIDATE", "1")
    out, lse = call(args, kwargs)
    assert_matches(out, lse, reference(args["q"], args["kcache"], args["block_table"], args["seqlens_k"], 0.1, False),
                   BF16)
    args["seqlens_k"][0] = -1
    with pytest.raises(ValueError, match=r"seqlens_k\[0\] is -1"):
        call(args, kwargs)


# ------------------------------------------------------------------------------------------------
# The API's forms against the float64 reference.

@pytest.fixture(autouse=True)
def nan_filled_allocations():
    previous = torch.are_deterministic_algorithms_enabled()
    torch.use_deterministic_algorithms(True)
    yield
    torch.use_deterministic_algorithms(previous)


def test_three_dimensional_cache_is_one_latent_head():
    args, _ = valid_call([300, 65], heads_q=128, seqlen_q=2)
    kcache_3d = args["kcache"][:, :, 0]  # [pages, 64, 576]
    out, lse = API(args["q"], kcache_3d, *list(args.values())[2:], softmax_scale=0.3, causal=True)
    ref = reference(args["q"], args["kcache"], args["block_table"], args["seqlens_k"], 0.3, True)
    assert_matches(out, lse, ref, BF16)


@pytest.mark.parametrize("layout", ["dense", "strided", "one buffer"])
def test_results_land_in_the_callers_buffers(layout):
    """Dense buffers (the kernels' own layout) are written in place; others through a copy. Both
    hold exactly the result of a call without buffers. Outputs side by side in one buffer share
    no byte, and are taken."""
    args, _ = valid_call([300, 0, 1000], heads_q=16, seqlen_q=3)
    if layout == "dense":
        out = torch.empty(3, 3, 16, 512, dtype=BF16, device=DEV)
        lse = torch.empty(3, 3, 16, device=DEV).transpose(1, 2)  # the layout the operator returns
    elif layout == "one buffer":
        out, lse = arena(overlap=False, batch=3, seqlen_q=3, heads=16)
    else:
        out = torch.empty(3, 16, 3, 512, dtype=BF16, device=DEV).transpose(1, 2)
        lse = torch.empty(3, 16, 3, device=DEV)
    got_out, got_lse = API(*args.values(), softmax_scale=0.2, causal=True, out=out, lse=lse)
    assert got_out is out and got_lse is lse
    ref_out, ref_lse = API(*args.values(), softmax_scale=0.2, causal=True)
    assert torch.equal(out, ref_out) and torch.equal(lse, ref_lse)
    assert_matches(out, lse, reference(args["q"], args["kcache"], args["block_table"], args["seqlens_k"], 0.2, True),
                   BF16)


@pytest.mark.parametrize("kwargs,causal", [
    (dict(softmax_scale=0.3, causal=numpy.bool_(True)), True),   # a flag read from a NumPy array
    (dict(softmax_scale=0.3, causal=numpy.bool_(False)), False),
    (dict(softmax_scale=1.0, causal=True), True),                # the scale at its bound
], ids=["numpy True", "numpy False", "scale 1"])
def test_accepted_argument_forms(kwargs, causal):
    args, _ = valid_call([300, 65], heads_q=16, seqlen_q=3)
    out, lse = API(*args.values(), **kwargs)
    ref = reference(args["q"], args["kcache"], args["block_table"], args["seqlens_k"], kwargs["softmax_scale"], causal)
    assert_matches(out, lse, ref, BF16)


def test_documented_merge_of_two_partial_results():
    """Attention over keys [0, 640) and [640, n) merged with the docstring's two lines equals one call
    over all keys; a sequence with no keys in one half (and one with none at all) stays exact."""
    inf = math.inf
    lens = [1000, 500, 0]
    q, kcache, table, seqlens = make_inputs(lens, 1, 16, 1, BF16)
    cut = 10  # pages in the first half
    first = torch.clamp(seqlens, max=cut * PAGE)
    second = seqlens - first
    table2 = torch.roll(table, -cut, dims=1)  # the second half's pages from column 0
    halves = []
    for part_lens, part_table in ((first, table), (second, table2)):
        meta, splits = velko_mla.get_mla_metadata(part_lens, 16, 1)
        halves.append(API(q, kcache, part_table, part_lens, 512, meta, splits, softmax_scale=0.15))
    (o1, lse1), (o2, lse2) = halves
    lse = torch.logaddexp(lse1.nan_to_num(posinf=-inf), lse2.nan_to_num(posinf=-inf)).nan_to_num(neginf=inf)
    out = sum(o * (l - lse).exp().nan_to_num(0.0, 0.0).transpose(1, 2)[..., None] for o, l in ((o1, lse1), (o2, lse2)))
    assert_matches(out, lse, reference(q, kcache, table, seqlens, 0.15, False), BF16)


def test_demo_matches_its_reference_for_causal_rows_that_see_no_key():
    """Sequence 0 has 3 keys and 8 query positions: its first 5 rows see none (output 0, LSE +inf)."""
    proc = run_python("from velko_mla.demo import main; raise SystemExit(main(['--batch-lens', '3,40', "
                      "'--seqlen-q', '8', '--heads', '16', '--causal']))")
    assert proc.returncode == 0 and "result: OK" in proc.stdout, proc.stdout[-2000:] + proc.stderr[-2000:]
