"""mha_fwd_kvcache_mla: every argument check with its exact message (each case breaks one argument
of a valid call, so the order of the checks shows too), and the refusals of inputs the kernels are
not built for."""

from __future__ import annotations

import pytest
import torch

import velko_mla
from conftest import torch_check_message

ops = velko_mla.ops
SIM = velko_mla.backend.startswith("sim")
DEV = "cpu" if SIM else "cuda"
BF16, F16 = torch.bfloat16, torch.float16


def base_args(batch=2, seqlen_q=1, heads_q=16, heads_k=1, head=576, dtype=BF16, page=64):
    """A valid call: two sequences of 10 and 70 keys on scattered pages."""
    q = torch.randn(batch, seqlen_q, heads_q, head, device=DEV).to(dtype)
    kcache = torch.randn(6, page, heads_k, head, device=DEV).to(dtype)
    lens = torch.tensor([10, 70, 5, 5][:batch], dtype=torch.int32, device=DEV)
    table = torch.tensor([[3, 0], [5, 1], [2, 4], [4, 2]][:batch], dtype=torch.int32, device=DEV)
    meta, splits = ops.get_mla_metadata(torch.tensor([10, 70], dtype=torch.int32, device=DEV), 16, 1)
    return dict(q=q, kcache=kcache, vcache_=kcache[..., :512], head_size_v=512, seqlens_k=lens,
                block_table=table, softmax_scale=0.1, is_causal_=False,
                tile_scheduler_metadata=meta, num_splits=splits)


def call(a):
    return ops.mha_fwd_kvcache_mla(a["q"], a["kcache"], a["vcache_"], a["head_size_v"], a["seqlens_k"],
                                   a["block_table"], a["softmax_scale"], a["is_causal_"],
                                   a["tile_scheduler_metadata"], a["num_splits"])


def strided_last(t):
    """The same values with a last-dimension stride of 2."""
    wide = torch.empty(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype, device=t.device)
    wide[..., ::2] = t
    return wide[..., ::2]


def with_(**changes):
    def make():
        a = base_args()
        for k, v in changes.items():
            a[k] = v(a) if callable(v) else v
        return a
    return make


def _kv(**kw):
    a = base_args(**kw)
    a["vcache_"] = a["kcache"][..., :a["head_size_v"]] if a["kcache"].shape[-1] >= 512 else a["kcache"]
    return a


CASES = [  # (id, arguments, message)
    ("dtype", with_(kcache=lambda a: a["kcache"].to(F16), vcache_=lambda a: a["kcache"][..., :512].to(F16)),
     "query and key must have the same dtype"),
    ("q-last-stride", with_(q=lambda a: strided_last(a["q"])), "Input tensor must have contiguous last dimension: q's last stride is 2"),
    ("k-last-stride", with_(kcache=lambda a: strided_last(a["kcache"])),
     "Input tensor must have contiguous last dimension: kcache's last stride is 2"),
    ("v-last-stride", with_(vcache_=lambda a: strided_last(a["vcache_"])),
     "Input tensor must have contiguous last dimension: vcache's last stride is 2"),
    ("table-dtype", with_(block_table=lambda a: a["block_table"].long()), "block_table must have dtype torch.int32"),
    ("table-stride", with_(block_table=lambda a: strided_last(a["block_table"])),
     "block_table must have contiguous last dimension"),
    ("q-rank", with_(q=lambda a: a["q"][0]), "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    ("head-multiple-8", lambda: (lambda a: {**a, "vcache_": a["kcache"][..., :512]})(base_args(head=570)),
     "head_size should be a multiple of 8"),
    ("head-v-multiple-32", with_(head_size_v=500), "head_size_v should be a multiple of 32"),
    ("no-kv-heads", lambda: {**base_args(), "kcache": torch.zeros(6, 64, 0, 576, dtype=BF16, device=DEV),
                             "vcache_": torch.zeros(6, 64, 0, 512, dtype=BF16, device=DEV)},
     "kcache must have at least one key/value head"),
    ("heads-divide", lambda: _kv(heads_q=6, heads_k=4),
     "Number of heads in key/value must divide number of heads in query"),
    ("kcache-shape", with_(kcache=lambda a: a["kcache"][..., :512]),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("vcache-none", with_(vcache_=None), "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("table-shape", with_(block_table=lambda a: torch.zeros(3, 2, dtype=torch.int32, device=DEV)),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("lens-dtype", with_(seqlens_k=lambda a: a["seqlens_k"].long()), "seqlens_k must have dtype int32"),
    ("lens-contiguous", with_(seqlens_k=lambda a: torch.arange(4, dtype=torch.int32, device=DEV)[::2]),
     "seqlens_k must be contiguous"),
    ("lens-shape", with_(seqlens_k=lambda a: torch.arange(3, dtype=torch.int32, device=DEV)),
     "seqlens_k must have shape (batch_size)"),
    ("meta-dtype", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].long()),
     "tile_scheduler_metadata must have dtype int32"),
    ("meta-columns", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"][:, :7].contiguous()),
     torch_check_message("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize")),
    ("meta-contiguous", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].t().contiguous().t()),
     "tile_scheduler_metadata must be contiguous"),
    ("splits-dtype", with_(num_splits=lambda a: a["num_splits"].long()), "num_splits must have dtype int32"),
    ("splits-contiguous", with_(num_splits=lambda a: torch.zeros(6, dtype=torch.int32, device=DEV)[::2]),
     "num_splits must be contiguous"),
    ("head-576", lambda: {**base_args(head=512), "vcache_": None}, torch_check_message("head_size == 576")),
    ("float32", lambda: _kv(dtype=torch.float32), "Unsupported tensor dtype for query: q must have dtype bfloat16 or float16, got Float"),
    ("scale-above-1", with_(softmax_scale=1e30), "softmax_scale must be at most 1, got 1e+30"),
    # Inputs the launcher would end the process for are refused here.
    ("head-v-512", lambda: {**base_args(), "head_size_v": 256,
                            "vcache_": base_args()["kcache"][..., :256]}, "head_size_v must be 512"),
    ("separate-vcache", with_(vcache_=lambda a: a["kcache"][..., :512].clone()),
     "vcache must start at the address of kcache"),
    ("page-32", lambda: _kv(page=32), "page_block_size must be 64"),
    ("no-sm-parts", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"][:0]),
     "tile_scheduler_metadata must have between 1 and 160 SM parts"),
    ("161-sm-parts", with_(tile_scheduler_metadata=lambda a: torch.zeros(161, 8, dtype=torch.int32, device=DEV)),
     "tile_scheduler_metadata must have between 1 and 160 SM parts"),
]


# Messages of our own refusals go on with the offending value; the others are exact.
OWN = {"q-rank", "no-kv-heads", "head-v-512", "separate-vcache", "page-32", "no-sm-parts", "161-sm-parts",
       "scale-above-1"}


@pytest.mark.parametrize("case,make,message", CASES, ids=[c[0] for c in CASES])
def test_refused_with_its_message(case, make, message):
    with pytest.raises(RuntimeError) as info:
        call(make())
    first_line = str(info.value).splitlines()[0]
    assert first_line.startswith(message) if case in OWN else first_line == message


@pytest.mark.skipif(SIM, reason="the simulated device's tensors are CPU tensors")
def test_host_tensors_are_refused_on_the_gpu():
    a = base_args()
    a["kcache"] = a["kcache"].cpu()
    with pytest.raises(RuntimeError, match="kcache must be on CUDA"):
        call(a)


def no_sequences(a):
    """Batch 0, with the schedule get_mla_metadata gives an empty batch."""
    lens = torch.zeros(0, dtype=torch.int32, device=DEV)
    meta, splits = ops.get_mla_metadata(lens, 16, 1)
    return {**a, "q": a["q"][:0], "block_table": a["block_table"][:0], "seqlens_k": lens,
            "tile_scheduler_metadata": meta, "num_splits": splits}


def no_pages(a):
    """A cache of 0 pages, all lengths 0 (every block-table entry is padding, never read)."""
    kcache = torch.zeros(0, 64, 1, 576, dtype=BF16, device=DEV)
    lens = torch.zeros(2, dtype=torch.int32, device=DEV)
    meta, splits = ops.get_mla_metadata(lens, 16, 1)
    return {**a, "kcache": kcache, "vcache_": kcache[..., :512], "seqlens_k": lens,
            "tile_scheduler_metadata": meta, "num_splits": splits}


@pytest.mark.parametrize("kernel", velko_mla.KERNELS)
@pytest.mark.parametrize("case,change", [
    ("no query positions", lambda a: {**a, "q": torch.zeros(2, 0, 16, 576, dtype=BF16, device=DEV)}),
    ("no query heads", lambda a: {**a, "q": torch.zeros(2, 1, 0, 576, dtype=BF16, device=DEV)}),
    ("no sequences", no_sequences),
    ("no cache pages", no_pages),
], ids=lambda v: v if isinstance(v, str) else "")
def test_empty_inputs_give_documented_results(case, change, kernel, monkeypatch):
    """Shapes as always; rows that see no key are zero with LSE +inf, on every kernel (an empty
    cache has no tensor map, so it runs where v2 does not apply)."""
    monkeypatch.setenv("VELKO_MLA_KERNEL", kernel)
    a = change(base_args())
    batch, seqlen_q, heads_q, _ = a["q"].shape
    out, lse = call(a)
    assert out.shape == (batch, seqlen_q, heads_q, 512) and out.dtype == BF16
    assert lse.shape == (batch, heads_q, seqlen_q) and lse.dtype == torch.float32
    assert (out == 0).all() and (lse == torch.inf).all()
    if case == "no cache pages":
        assert velko_mla.kernel_for(a["q"], a["kcache"]) == "v1"


def test_the_callers_query_is_not_rebound():
    a = base_args(seqlen_q=2)
    q = a["q"]
    call(a)
    assert a["q"] is q and q.shape == (2, 2, 16, 576)
