"""The Python face: fake implementations (exact metadata), torch.library.opcheck, torch.compile."""

from __future__ import annotations

import pytest
import torch
import torch._inductor.config

import velko_mla
from velko_mla.demo import make_inputs

DEV = "cuda" if velko_mla.backend == "cuda" else "cpu"


@pytest.fixture(autouse=True)
def no_compile_caches():
    """Compiled graphs bake in the schedule's SM-part count, which the compile caches' keys do not
    hold: a graph cached by a run with another device size would be reused here."""
    with torch._inductor.config.patch(force_disable_caches=True):
        yield


def decode_inputs(seqlens=(70, 130), seqlen_q=2, heads_q=16, heads_k=1, dtype=torch.bfloat16):
    q, kcache, table, lens = make_inputs(list(seqlens), seqlen_q, heads_q, heads_k, dtype, DEV, seed=3)
    meta, splits = velko_mla.get_mla_metadata(lens, seqlen_q * heads_q // heads_k, heads_k)
    return q, kcache, table, lens, meta, splits


GEOMETRIES = [  # (seqlen_q, heads_q, heads_k): views with one latent head, copies with several
    (1, 16, 1), (2, 16, 1), (2, 16, 4), (3, 8, 2),
]


@pytest.mark.parametrize("seqlen_q,heads_q,heads_k", GEOMETRIES)
def test_fake_results_match_real_metadata(seqlen_q, heads_q, heads_k):
    from torch._subclasses.fake_tensor import FakeTensorMode

    q, kcache, table, lens, meta, splits = decode_inputs(seqlen_q=seqlen_q, heads_q=heads_q, heads_k=heads_k)
    args = (q, kcache, kcache[..., :512], 512, lens, table, 0.1, True, meta, splits)
    real = velko_mla.ops.mha_fwd_kvcache_mla(*args)
    real_meta = velko_mla.ops.get_mla_metadata(lens, seqlen_q * heads_q // heads_k, heads_k)
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        fake_args = tuple(mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args)
        fake = velko_mla.ops.mha_fwd_kvcache_mla(*fake_args)
        fake_meta = velko_mla.ops.get_mla_metadata(mode.from_tensor(lens), seqlen_q * heads_q // heads_k, heads_k)
    for r, f in zip([*real, *real_meta], [*fake, *fake_meta]):
        assert (r.shape, r.stride(), r.dtype, r.device) == (f.shape, f.stride(), f.dtype, f.device)


FP8_OP_BUILT = hasattr(velko_mla.ops, "mha_fwd_kvcache_mla_fp8")
FP8_LAYOUTS = [("fp8_656", torch.uint8, 656, None), ("fp8_576", torch.float8_e4m3fn, 576, 0.5)]


def fp8_cache(kcache, layout):
    return velko_mla.quantize_latent(kcache.float().nan_to_num(), layout, None if layout == "fp8_656" else 0.5)


@pytest.mark.parametrize("layout,dtype,row,kv_scale", FP8_LAYOUTS, ids=[l[0] for l in FP8_LAYOUTS])
@pytest.mark.parametrize("seqlen_q,heads_q,heads_k", GEOMETRIES)
def test_fake_results_of_the_fp8_twin_match_real_16bit_results(seqlen_q, heads_q, heads_k, layout, dtype, row,
                                                                kv_scale):
    """The FP8 call returns its results in the layout of the 16-bit one."""
    from torch._subclasses.fake_tensor import FakeTensorMode

    q, kcache, table, lens, meta, splits = decode_inputs(seqlen_q=seqlen_q, heads_q=heads_q, heads_k=heads_k)
    real = velko_mla.ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512], 512, lens, table, 0.1, True, meta, splits)
    fp8 = torch.zeros(*kcache.shape[:-1], row, dtype=dtype, device=DEV)
    scale = None if kv_scale is None else torch.full((1,), kv_scale, device=DEV)
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        fake = torch.ops.velko_mla.mla_decode_with_kvcache_fp8(
            *(mode.from_tensor(t) for t in (q, fp8, table, lens)), 512, mode.from_tensor(meta),
            mode.from_tensor(splits), 0.1, True, None if scale is None else mode.from_tensor(scale), False)
    for r, f in zip(real, fake):
        assert (r.shape, r.stride(), r.dtype, r.device) == (f.shape, f.stride(), f.dtype, f.device)


@pytest.mark.parametrize("layout,dtype,row,kv_scale", FP8_LAYOUTS + [("fp8_576", None, 576, "tensor")],
                         ids=["fp8_656", "fp8_576", "fp8_576 tensor scale"])
def test_fp8_path_traces_in_one_graph(monkeypatch, layout, dtype, row, kv_scale):
    """The Python side of an FP8 call (its checks, kv_scale made a device tensor, the functional
    twin) compiles with fullgraph=True; a stand-in does the raw operator's part."""
    def operator(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata,
                 num_splits, kv_scale, fp8_math, out, lse):
        out.copy_(q[..., :head_size_v] * (1.0 if kv_scale is None else kv_scale))
        lse.fill_(softmax_scale)

    monkeypatch.setattr(velko_mla._functional, "fp8_operator", lambda: operator)
    monkeypatch.setattr(velko_mla, "fp8_operator", lambda: operator)
    q, kcache, table, lens, meta, splits = decode_inputs()
    kcache = fp8_cache(kcache, layout)
    scale = torch.full((1,), 0.5, device=DEV) if kv_scale == "tensor" else kv_scale

    def step(q, kcache, table, lens, meta, splits, scale):
        return velko_mla.mla_decode_with_kvcache(q, kcache, table, lens, 512, meta, splits, softmax_scale=0.1,
                                                 causal=True, kv_scale=scale)

    torch._dynamo.reset()
    out, lse = torch.compile(step, fullgraph=True)(q, kcache, table, lens, meta, splits, scale)
    ref_out, ref_lse = step(q, kcache, table, lens, meta, splits, scale)
    assert torch.equal(out, ref_out) and torch.equal(lse, ref_lse)
    assert torch.equal(out, q[..., :512] * (1.0 if kv_scale is None else 0.5))


@pytest.mark.skipif(not FP8_OP_BUILT, reason="this build has no FP8 kernel (mha_fwd_kvcache_mla_fp8)")
@pytest.mark.parametrize("layout,dtype,row,kv_scale", FP8_LAYOUTS, ids=[l[0] for l in FP8_LAYOUTS])
def test_fp8_twin_passes_opcheck_and_compiles(layout, dtype, row, kv_scale):
    q, kcache, table, lens, meta, splits = decode_inputs()
    kcache = fp8_cache(kcache, layout)
    scale = None if kv_scale is None else torch.full((1,), kv_scale, device=DEV)
    torch.library.opcheck(torch.ops.velko_mla.mla_decode_with_kvcache_fp8.default,
                          (q, kcache, table, lens, 512, meta, splits, 0.1, True, scale, False))

    def step(q, kcache, table, lens):
        meta, splits = velko_mla.get_mla_metadata(lens, q.shape[1] * q.shape[2], 1)
        return velko_mla.mla_decode_with_kvcache(q, kcache, table, lens, 512, meta, splits, softmax_scale=0.1,
                                                 causal=True, kv_scale=kv_scale)

    torch._dynamo.reset()
    out, lse = torch.compile(step, fullgraph=True)(q, kcache, table, lens)
    ref_out, ref_lse = step(q, kcache, table, lens)
    assert torch.equal(out, ref_out) and torch.equal(lse, ref_lse)


def test_lse_of_one_latent_head_is_a_strided_view():
    q, kcache, table, lens, meta, splits = decode_inputs(seqlen_q=2, heads_q=16, heads_k=1)
    out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, lens, 512, meta, splits, softmax_scale=0.1)
    assert out.is_contiguous() and lse.shape == (2, 16, 2) and lse.stride() == (32, 1, 16)


def test_opcheck_passes():
    q, kcache, table, lens, meta, splits = decode_inputs()
    # The raw schedule operator: autograd registration and fake tensors (its `Tensor!` input with a
    # `Tensor[]` result cannot be functionalized: that is what the functional twins are for). The raw
    # decode operator is left out: opcheck copies its inputs, which parts the value view from the key
    # cache; its fake implementation is checked against real calls above.
    torch.library.opcheck(velko_mla.ops.get_mla_metadata.default, (lens, 32, 1),
                          test_utils=("test_autograd_registration", "test_faketensor"))
    # The functional twins the Python API calls: every check, dynamic-shape tracing included.
    torch.library.opcheck(torch.ops.velko_mla.get_mla_metadata.default, (lens, 32, 1))
    torch.library.opcheck(torch.ops.velko_mla.mla_decode_with_kvcache.default,
                          (q, kcache, table, lens, 512, meta, splits, 0.1, True))


def test_compile_fullgraph_traces_both_operators():
    q, kcache, table, lens, _, _ = decode_inputs()

    def step(q, kcache, table, lens):
        meta, splits = velko_mla.get_mla_metadata(lens, q.shape[1] * q.shape[2], 1)
        return velko_mla.mla_decode_with_kvcache(q, kcache, table, lens, 512, meta, splits, softmax_scale=0.1)

    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True)
    out, lse = compiled(q, kcache, table, lens)
    ref_out, ref_lse = step(q, kcache, table, lens)
    torch.testing.assert_close(out, ref_out, rtol=0, atol=0)
    torch.testing.assert_close(lse, ref_lse, rtol=0, atol=0)


def test_compile_fullgraph_writes_the_callers_buffers():
    q, kcache, table, lens, meta, splits = decode_inputs()
    out = torch.empty(2, 2, 16, 512, dtype=torch.bfloat16, device=DEV)
    lse = torch.empty(2, 2, 16, device=DEV).transpose(1, 2)

    def step(q, kcache, table, lens, meta, splits, out, lse):
        return velko_mla.mla_decode_with_kvcache(q, kcache, table, lens, 512, meta, splits, softmax_scale=0.1,
                                                 causal=True, out=out, lse=lse)

    torch._dynamo.reset()
    torch.compile(step, fullgraph=True)(q, kcache, table, lens, meta, splits, out, lse)
    ref_out, ref_lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, lens, 512, meta, splits,
                                                         softmax_scale=0.1, causal=True)
    assert torch.equal(out, ref_out) and torch.equal(lse, ref_lse)
