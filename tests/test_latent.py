"""The FP8 cache layouts in plain PyTorch: the bytes of both layouts checked by hand, the rounding
and saturation of e4m3, the block-scale rule, both round trips, the row writer, the refusals."""

from __future__ import annotations

import struct

import pytest
import torch

import velko_mla
from velko_mla import dequantize_latent, quantize_latent, write_latent_rows
from velko_mla.latent import cache_layout

E4M3, U8, F32, F64, BF16, F16 = torch.float8_e4m3fn, torch.uint8, torch.float32, torch.float64, torch.bfloat16, torch.float16


def f32_bytes(*values: float) -> list[int]:
    return list(struct.pack("<" + "f" * len(values), *values))


def bf16_bytes(value: float) -> list[int]:
    return list(struct.pack("<f", value)[2:])  # exact bfloat16 values only: the top half of the float32


def realistic_latent(rows: int, dtype=F32, seed=0) -> torch.Tensor:
    """Rows shaped like a model's: magnitudes spread over seven decades, a few large channels, rope
    values wider than the latent, and one block of each row far smaller than the others."""
    g = torch.Generator().manual_seed(seed)
    magnitude = torch.empty(rows, 576, dtype=F64).uniform_(-12, 6, generator=g).exp2()
    sign = torch.randint(0, 2, (rows, 576), generator=g) * 2 - 1
    x = magnitude * sign
    x[:, [7, 300]] *= 200.0          # outlier channels
    x[:, 512:] *= 30.0               # rope wider than the latent
    x[:, 384:512] *= 1e-6            # a quiet block
    return x.to(dtype)


def test_fp8_656_bytes_by_hand():
    x = torch.zeros(576, dtype=F32)
    x[0], x[1] = 224.0, -0.5          # block 0: scale 224 / 448 = 0.5 -> codes 448 (0x7E), -1.0 (0xB8)
    # block 1 (values 128-255) stays zero: scale 1.0
    x[256], x[257] = 1792.0, 4 * 2.0 ** -9   # block 2: scale 4 -> 448 (0x7E) and the least subnormal (0x01)
    x[384] = -3.0                     # block 3: scale 3 / 448 rounded to float32 -> -448 (0xFE)
    x[512], x[575] = 1.5, -2.0        # rope: bfloat16 0x3FC0, 0xC000
    data = quantize_latent(x, "fp8_656")
    assert data.dtype == U8 and data.shape == (656,)
    want = [0] * 656
    want[0], want[1], want[256], want[257], want[384] = 0x7E, 0xB8, 0x7E, 0x01, 0xFE
    want[512:528] = f32_bytes(0.5, 1.0, 4.0, struct.unpack("<f", struct.pack("<f", 3.0 / 448))[0])
    want[528:530], want[654:656] = bf16_bytes(1.5), bf16_bytes(-2.0)
    assert data.tolist() == want
    assert torch.equal(dequantize_latent(data, "fp8_656"), x)


def test_fp8_576_bytes_by_hand():
    x = torch.zeros(576, dtype=BF16)
    x[0], x[1], x[2], x[575] = 896.0, 1.0, -3.0, -0.0   # / scale 2: 448 (0x7E), 0.5 (0x30), -1.5 (0xBC), -0 (0x80)
    data = quantize_latent(x, "fp8_576", scale=2.0)
    assert data.dtype == E4M3 and data.shape == (576,)
    want = [0] * 576
    want[0], want[1], want[2], want[575] = 0x7E, 0x30, 0xBC, 0x80
    assert data.view(U8).tolist() == want
    assert torch.equal(dequantize_latent(data, "fp8_576", scale=2.0, dtype=BF16), x)


@pytest.mark.parametrize("value,code", [
    (1.0625, 0x38),                # a tie between 1.0 (even) and 1.125: to even
    (1.1875, 0x3A),                # a tie between 1.125 and 1.25 (even): to even
    (1.0625 + 2.0 ** -20, 0x39),   # just above the tie: up (a float32 input is not rounded through bfloat16)
    (2.0 ** -10, 0x00),            # a tie between 0 and the least subnormal 2^-9: to even (0)
    (3 * 2.0 ** -10, 0x02),        # a tie between subnormals 2^-9 and 2^-8: to even (2^-8)
    (-0.0, 0x80),                  # the sign of zero is kept
    (448.0, 0x7E),
    (460.0, 0x7E),                 # above the largest e4m3 value: saturated
    (470.0, 0x7E),                 # nearer 480 (the NaN code's place) than 448: saturated
    (-1e30, 0xFE),                 # far above: saturated, never NaN
])
def test_e4m3_rounding_and_saturation(value, code):
    row = torch.zeros(576, dtype=F32)
    row[5] = value
    assert quantize_latent(row, "fp8_576")[5].view(U8).item() == code


@pytest.mark.parametrize("dtype", [BF16, F16, F32])
def test_block_scales_are_amax_over_448(dtype):
    x = realistic_latent(6, dtype)
    x[1, 128:256] = 0.0                     # a block of zeros: scale 1.0
    x[2, 0:128] = 0.0
    if dtype == F32:
        x[2, 0] = 1e-37                     # amax / 448 below the least normal float32: scale 2^-126
    data = quantize_latent(x, "fp8_656")
    scales = data[:, 512:528].contiguous().view(F32)                             # [6, 4]
    amax = x.to(F64)[:, :512].unflatten(-1, (4, 128)).abs().amax(-1)             # [6, 4]
    want = torch.where(amax > 0, (amax / 448).to(F32).clamp_min(2.0 ** -126), 1.0)
    assert want[1, 1] == 1.0 and (dtype != F32 or want[2, 0] == 2.0 ** -126)
    assert torch.equal(scales, want)
    # The largest magnitude of every nonzero block above the scale floor is coded as +-448.
    codes = data[:, :512].view(E4M3).to(F64).unflatten(-1, (4, 128)).abs().amax(-1)   # [6, 4]
    assert (codes[amax / 448 >= 2.0 ** -126] == 448).all()
    assert codes[1, 1] == 0 and (dtype != F32 or 0 < codes[2, 0] < 448)


@pytest.mark.parametrize("layout", ["fp8_656", "fp8_576"])
@pytest.mark.parametrize("dtype", [BF16, F16, F32])
def test_dequantize_of_quantize_is_within_the_e4m3_half_step(layout, dtype):
    x = realistic_latent(32, dtype, seed=1)
    x64 = x.to(F64)
    scale = None
    if layout == "fp8_576":   # one scale for all: the largest magnitude maps to 448
        scale = float((x64.abs().max() / 448).to(F32))
    data = quantize_latent(x, layout, scale)
    back = dequantize_latent(data, layout, scale, dtype=F64)
    if layout == "fp8_656":
        s = data[:, 512:528].contiguous().view(F32).to(F64).repeat_interleave(128, dim=-1)   # [32, 512]
        lat, lat_back = x64[:, :512], back[:, :512]
        assert torch.equal(back[:, 512:], x.to(BF16).to(F64)[:, 512:])   # rope: bfloat16, not quantised
        assert torch.equal(data[:, 528:], x[:, 512:].to(BF16).contiguous().view(U8))
    else:
        s = torch.full_like(x64, float(torch.tensor(scale, dtype=F32)))
        lat, lat_back = x64, back
    bound = torch.maximum(lat.abs() * 2.0 ** -4, s * 2.0 ** -10) * (1 + 2.0 ** -20)
    assert ((lat_back - lat).abs() <= bound).all()
    assert ((lat_back - lat).abs() > lat.abs() * 2.0 ** -6).any()    # the data exercises the bound


def valid_656_bytes(rows: int, seed=2) -> torch.Tensor:
    """Rows of bytes quantize_latent can produce: finite codes with a +-448 in every block, normal
    scales of wide range, finite bfloat16 rope values; and the special blocks (zeros with scale 1.0,
    a tiny block at the scale floor 2^-126)."""
    g = torch.Generator().manual_seed(seed)
    codes = torch.randint(0, 256, (rows, 512), generator=g, dtype=torch.uint8)
    codes[(codes & 0x7F) == 0x7F] = 0x7E                     # no NaN codes
    codes.view(rows, 4, 128)[:, :, 9] |= 0x7E                # one +-448 per block (0x7E / 0xFE)
    codes.view(rows, 4, 128)[:, :, 9] &= 0xFE
    scales = torch.empty(rows, 4, dtype=F64).uniform_(-100, 100, generator=g).exp2().to(F32)
    rope = (torch.randn(rows, 64, generator=g, dtype=F64) * 1e3).to(BF16)
    codes[0, 128:256] = torch.tensor([0x00, 0x80], dtype=torch.uint8).repeat(64)   # +-0 block
    scales[0, 1] = 1.0
    codes[1, 0:128] = torch.randint(0, 0x7E, (128,), generator=g, dtype=torch.uint8)  # tiny block, no 448
    scales[1, 0] = 2.0 ** -126
    return torch.cat([codes, scales.view(U8), rope.view(U8)], dim=-1)


def test_quantize_of_dequantize_gives_the_bytes_back():
    data = valid_656_bytes(64)
    assert torch.equal(quantize_latent(dequantize_latent(data, "fp8_656", dtype=F64), "fp8_656"), data)
    # Through float32 the codes come back, a scale at most one float32 step off.
    again = quantize_latent(dequantize_latent(data, "fp8_656"), "fp8_656")
    assert torch.equal(again[:, :512], data[:, :512]) and torch.equal(again[:, 528:], data[:, 528:])
    got, was = again[:, 512:528].contiguous().view(torch.int32), data[:, 512:528].contiguous().view(torch.int32)
    assert (got - was).abs().max() <= 1

    codes = torch.arange(256, dtype=torch.uint8)
    codes = codes[(codes & 0x7F) != 0x7F].repeat(3)[:576].view(E4M3)                 # every finite code
    for scale in (1.0, 0.0173, 3.5e4):
        for dtype in (F64, F32):
            back = quantize_latent(dequantize_latent(codes, "fp8_576", scale, dtype=dtype), "fp8_576", scale)
            assert torch.equal(back.view(U8), codes.view(U8))


@pytest.mark.parametrize("layout", ["fp8_656", "fp8_576"])
@pytest.mark.parametrize("heads_k,n", [(None, None), (None, 3), (2, 2)])
def test_write_latent_rows_fills_only_the_rows_of_the_positions(layout, heads_k, n):
    row_bytes = 656 if layout == "fp8_656" else 576
    mid = () if heads_k is None else (heads_k,)
    kcache = torch.full((5, 64, *mid, row_bytes), 0x7F, dtype=U8)          # poisoned: NaN codes
    if layout == "fp8_576":
        kcache = kcache.view(E4M3)
    block_table = torch.tensor([[3, 1], [4, 0]], dtype=torch.int32)
    positions = torch.tensor([70, 5]) if n is None else torch.tensor([[62, 63, 64], [0, 1, 2]])[:, :n]
    rows = realistic_latent(positions.numel() * (heads_k or 1), BF16).view(*positions.shape, *mid, 576)
    scale = None if layout == "fp8_656" else 0.25
    before = kcache.clone()
    write_latent_rows(kcache, block_table, positions, rows, layout, scale)
    written = torch.zeros(5, 64, dtype=torch.bool)
    for b, pos in enumerate(positions.view(2, -1).tolist()):
        for r, p in enumerate(pos):
            page, slot = int(block_table[b, p // 64]), p % 64
            written[page, slot] = True
            want = quantize_latent(rows.view(2, -1, *mid, 576)[b, r], layout, scale)
            assert torch.equal(kcache[page, slot].view(U8), want.view(U8))
    assert torch.equal(kcache[~written].view(U8), before[~written].view(U8))


def test_cache_layout_is_told_by_dtype_and_row_size():
    assert cache_layout(torch.empty(2, 64, 656, dtype=U8)) == "fp8_656"
    assert cache_layout(torch.empty(2, 64, 1, 576, dtype=E4M3)) == "fp8_576"
    assert cache_layout(torch.empty(2, 64, 576, dtype=BF16)) is None
    for bad in (torch.empty(2, 64, 576, dtype=U8), torch.empty(2, 64, 656, dtype=E4M3),
                torch.empty(2, 64, 576, dtype=F32), torch.empty(2, 64, 576, dtype=torch.float8_e5m2)):
        with pytest.raises(ValueError, match="^kcache must be a bfloat16/float16 cache, a uint8 cache of 656-byte"):
            cache_layout(bad)


ROW = torch.ones(2, 576)
Q656 = quantize_latent(ROW, "fp8_656")
Q576 = quantize_latent(ROW, "fp8_576")


def _with(index, value, dtype=F32):
    x = torch.ones(2, 576, dtype=dtype)
    x[1, index] = value
    return x


REFUSALS = [  # (id, call, exception type, message start)
    ("layout name", lambda: quantize_latent(ROW, "fp8"), ValueError, "layout must be one of 'fp8_656', 'fp8_576'"),
    ("last dim", lambda: quantize_latent(torch.ones(2, 575), "fp8_656"), ValueError, "latent must have shape (..., 576)"),
    ("0-dim", lambda: quantize_latent(torch.tensor(1.0), "fp8_576"), ValueError, "latent must have shape"),
    ("int latent", lambda: quantize_latent(ROW.int(), "fp8_656"), ValueError, "latent must be bfloat16, float16"),
    ("fp8 latent", lambda: quantize_latent(Q576, "fp8_576"), ValueError, "latent must be bfloat16, float16"),
    ("scale on fp8_656", lambda: quantize_latent(ROW, "fp8_656", scale=1.0), ValueError,
     "scale must be None for the fp8_656 layout"),
    ("zero scale", lambda: quantize_latent(ROW, "fp8_576", scale=0.0), ValueError, "scale must be a positive, finite"),
    ("negative scale", lambda: quantize_latent(ROW, "fp8_576", scale=-1.0), ValueError, "scale must be a positive"),
    ("NaN scale", lambda: quantize_latent(ROW, "fp8_576", scale=float("nan")), ValueError, "scale must be a positive"),
    ("infinite scale", lambda: quantize_latent(ROW, "fp8_576", scale=1e39), ValueError, "scale must be a positive"),
    ("scale below float32", lambda: quantize_latent(ROW, "fp8_576", scale=1e-40), ValueError, "scale must be a positive"),
    ("tensor scale", lambda: quantize_latent(ROW, "fp8_576", scale=torch.tensor(1.0)), TypeError,
     "scale must be a Python number"),
    ("inf latent", lambda: quantize_latent(_with(3, float("inf")), "fp8_656"), ValueError, "latent must be finite"),
    ("NaN latent", lambda: quantize_latent(_with(3, float("nan"), BF16), "fp8_576"), ValueError,
     "latent must be finite"),
    ("NaN rope", lambda: quantize_latent(_with(570, float("nan")), "fp8_656"), ValueError, "latent must be finite"),
    ("rope beyond bf16", lambda: quantize_latent(_with(570, 3.4e38), "fp8_656"), ValueError,
     "latent's rope values (its last 64 elements) must fit bfloat16"),
    ("656 data as e4m3", lambda: dequantize_latent(Q576, "fp8_656"), ValueError,
     "data must be torch.uint8 [..., 656] for the fp8_656 layout"),
    ("576 data as bytes", lambda: dequantize_latent(Q576.view(U8), "fp8_576"), ValueError,
     "data must be torch.float8_e4m3fn [..., 576] for the fp8_576 layout"),
    ("656 data cut", lambda: dequantize_latent(Q656[:, :576], "fp8_656"), ValueError, "data must be torch.uint8"),
    ("dequantize scale on fp8_656", lambda: dequantize_latent(Q656, "fp8_656", scale=2.0), ValueError,
     "scale must be None for the fp8_656 layout"),
    ("dequantize to int", lambda: dequantize_latent(Q656, "fp8_656", dtype=torch.int32), ValueError,
     "dtype must be a floating-point dtype"),
    ("write into the other layout", lambda: write_latent_rows(torch.zeros(2, 64, 576, dtype=E4M3),
                                                              torch.zeros(1, 1, dtype=torch.int32),
                                                              torch.zeros(1, dtype=torch.int64), ROW[:1], "fp8_656"),
     ValueError, "kcache must be a fp8_656 cache"),
    ("write into a bf16 cache", lambda: write_latent_rows(torch.zeros(2, 64, 576, dtype=BF16),
                                                          torch.zeros(1, 1, dtype=torch.int32),
                                                          torch.zeros(1, dtype=torch.int64), ROW[:1], "fp8_576"),
     ValueError, "kcache must be a fp8_576 cache"),
    ("write float positions", lambda: write_latent_rows(torch.zeros(2, 64, 576, dtype=E4M3),
                                                        torch.zeros(1, 1, dtype=torch.int32),
                                                        torch.zeros(1), ROW[:1], "fp8_576"),
     ValueError, "positions must be an integer tensor"),
    ("write rows of another shape", lambda: write_latent_rows(torch.zeros(2, 64, 576, dtype=E4M3),
                                                              torch.zeros(1, 1, dtype=torch.int32),
                                                              torch.zeros(1, dtype=torch.int64), ROW, "fp8_576"),
     ValueError, "rows must have shape (1, 576)"),
]


@pytest.mark.parametrize("case,make,kind,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_name_the_argument(case, make, kind, message):
    with pytest.raises(kind) as info:
        make()
    assert str(info.value).startswith(message)


def test_exported_from_the_package():
    assert {"quantize_latent", "dequantize_latent", "write_latent_rows"} <= set(velko_mla.__all__)


# ------------------------------------------------------------------------------------------------
# The decode API with FP8 caches: what it refuses before anything runs, what it hands the operator.

SIM = velko_mla.backend.startswith("sim")
DEV = "cpu" if SIM else "cuda"
API = velko_mla.mla_decode_with_kvcache
FP8_OP_BUILT = hasattr(velko_mla.ops, "mha_fwd_kvcache_mla_fp8")


def fp8_call(layout="fp8_656", three_d=False, **kwargs):
    """Arguments of a valid call: sequences of 10 and 70 keys on pages 3 and 1, 0; its schedule."""
    g = torch.Generator().manual_seed(4)
    q = torch.randn(2, 1, 16, 576, generator=g).to(BF16).to(DEV)
    rows = torch.randn(4, 64, 1, 576, generator=g)
    kcache = quantize_latent(rows, layout, None if layout == "fp8_656" else 0.5).to(DEV)
    if three_d:
        kcache = kcache[:, :, 0]
    lens = torch.tensor([10, 70], dtype=torch.int32, device=DEV)
    table = torch.tensor([[3, 2], [1, 0]], dtype=torch.int32, device=DEV)
    meta, splits = velko_mla.get_mla_metadata(lens, 16, 1)
    args = dict(q=q, kcache=kcache, block_table=table, seqlens_k=lens, head_size_v=512,
                tile_scheduler_metadata=meta, num_splits=splits)
    return args, dict(dict(softmax_scale=0.1, kv_scale=None if layout == "fp8_656" else 0.5), **kwargs)


def fp8_change(layout="fp8_656", **changes):
    def make():
        args, kwargs = fp8_call(layout)
        for k, v in changes.items():
            target = args if k in args else kwargs
            target[k] = v(args) if callable(v) else v
        return args, kwargs
    return make


def on_meta(t):
    return torch.empty_like(t, device="meta")


FP8_MISTAKES = [  # (id, call maker, exception type, message start)
    ("float32 cache", fp8_change(kcache=lambda a: torch.zeros(4, 64, 576, device=DEV), kv_scale=None), ValueError,
     "kcache must be a bfloat16/float16 cache, a uint8 cache of 656-byte rows (fp8_656) or a float8_e4m3fn cache"),
    ("uint8 cache of 576", fp8_change(kcache=lambda a: a["kcache"][..., :576]), ValueError,
     "kcache must be a bfloat16/float16 cache, a uint8 cache of 656-byte rows"),
    ("e4m3 cache of 656", fp8_change(kcache=lambda a: a["kcache"].view(E4M3)), ValueError,
     "kcache must be a bfloat16/float16 cache"),
    ("e5m2 cache", fp8_change("fp8_576", kcache=lambda a: a["kcache"].view(torch.float8_e5m2)), ValueError,
     "kcache must be a bfloat16/float16 cache"),
    ("fp8_656 cache of 2 dimensions", fp8_change(kcache=lambda a: a["kcache"][:, 0, 0]), ValueError,
     "kcache must have shape (num_pages, 64, 656) or (num_pages, 64, num_heads_k, 656)"),
    ("fp8_576 without kv_scale", fp8_change("fp8_576", kv_scale=None), ValueError,
     "kv_scale is required for an fp8_576 cache"),
    ("fp8_656 with kv_scale", fp8_change(kv_scale=1.0), ValueError, "kv_scale must be None for an fp8_656 cache"),
    ("bf16 cache with kv_scale", fp8_change(kcache=lambda a: torch.zeros(4, 64, 576, dtype=BF16, device=DEV),
                                            kv_scale=1.0), ValueError, "kv_scale must be None for a 16-bit cache"),
    ("bf16 cache with fp8_math", fp8_change(kcache=lambda a: torch.zeros(4, 64, 576, dtype=BF16, device=DEV),
                                            fp8_math=True), ValueError, "fp8_math=True needs an FP8 cache"),
    ("fp8_math not a bool", fp8_change(fp8_math=1), TypeError, "fp8_math must be a bool, got int"),
    ("float32 q", fp8_change(q=lambda a: a["q"].float()), ValueError,
     "q must have dtype bfloat16 or float16, got torch.float32"),
    ("float32 q before a float32 cache", fp8_change(q=lambda a: a["q"].float(),
                                                    kcache=lambda a: torch.zeros(4, 64, 576, device=DEV)),
     ValueError, "q must have dtype bfloat16 or float16"),
    ("e4m3 q", fp8_change("fp8_576", q=lambda a: a["q"].to(E4M3)), ValueError, "q must have dtype bfloat16 or float16"),
    ("kv_scale 0", fp8_change("fp8_576", kv_scale=0.0), ValueError,
     "kv_scale must be a positive, finite, normal float32 number, got 0.0"),
    ("kv_scale negative", fp8_change("fp8_576", kv_scale=-0.5), ValueError, "kv_scale must be a positive"),
    ("kv_scale NaN", fp8_change("fp8_576", kv_scale=float("nan")), ValueError, "kv_scale must be a positive"),
    ("kv_scale beyond float32", fp8_change("fp8_576", kv_scale=1e39), ValueError, "kv_scale must be a positive"),
    ("kv_scale a bool", fp8_change("fp8_576", kv_scale=True), TypeError, "kv_scale must be a Python number or a float32"),
    ("kv_scale a string", fp8_change("fp8_576", kv_scale="1.0"), TypeError, "kv_scale must be a Python number"),
    ("kv_scale float64", fp8_change("fp8_576", kv_scale=lambda a: torch.ones(1, dtype=F64, device=DEV)), ValueError,
     "kv_scale must be a float32 tensor of shape (1,) or (), got torch.float64"),
    ("kv_scale of 2", fp8_change("fp8_576", kv_scale=lambda a: torch.ones(2, device=DEV)), ValueError,
     "kv_scale must be a float32 tensor of shape (1,) or ()"),
    ("kv_scale [1, 1]", fp8_change("fp8_576", kv_scale=lambda a: torch.ones(1, 1, device=DEV)), ValueError,
     "kv_scale must be a float32 tensor of shape (1,) or ()"),
    ("kv_scale on meta", fp8_change("fp8_576", kv_scale=lambda a: torch.ones(1, device="meta")), ValueError,
     f"kv_scale must be on the device of q ({DEV}"),
] + ([] if SIM else [
    ("kv_scale on the host", fp8_change("fp8_576", kv_scale=lambda a: torch.ones(1)), ValueError,
     "kv_scale must be on the device of q"),
])


class Recorder(torch.utils._python_dispatch.TorchDispatchMode):
    """The operators a call dispatches."""

    def __init__(self):
        super().__init__()
        self.names = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.names.append(func.name())
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize("case,make,kind,message", FP8_MISTAKES, ids=[m[0] for m in FP8_MISTAKES])
def test_fp8_call_mistakes_are_refused_before_anything_runs(case, make, kind, message):
    args, kwargs = make()
    with Recorder() as seen, pytest.raises(kind) as info:
        API(*args.values(), **kwargs)
    assert str(info.value).startswith(message), str(info.value)
    assert not [n for n in seen.names if "velko" in n or n.startswith("aten::empty") or n.startswith("aten::full")]


def test_validating_mode_reads_the_page_count_of_an_fp8_cache():
    args, kwargs = fp8_call("fp8_576")
    args["block_table"][1, 1] = 4       # one past the 4 pages of 576 bytes (dimension 0)
    with pytest.raises(ValueError, match=r"^block_table\[1, 1\] is 4, outside the cache's pages \[0, 4\)"):
        API(*args.values(), **kwargs, validate=True)


@pytest.mark.skipif(FP8_OP_BUILT, reason="this build has the FP8 kernel")
def test_fp8_call_without_the_fp8_kernel_says_so():
    args, kwargs = fp8_call()
    with pytest.raises(NotImplementedError, match="^FP8 caches need the fp8 kernel; this build has none$"):
        API(*args.values(), **kwargs)


@pytest.mark.parametrize("layout,kv_scale,three_d,buffers", [
    ("fp8_656", None, False, False),
    ("fp8_656", None, True, True),
    ("fp8_576", 0.3, False, False),            # a number: float32 [1] on q's device, the float32 0.3
    ("fp8_576", "tensor []", True, False),     # a device tensor: passed on as a view
    ("fp8_576", "tensor [1]", False, True),
])
def test_fp8_call_hands_the_operator_its_arguments(monkeypatch, layout, kv_scale, three_d, buffers):
    """Through a stand-in for the raw operator (with its schema's parameters): the cache as 4-D,
    kv_scale as the operator takes it, the results as the 16-bit call returns them."""
    seen = {}

    def operator(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata,
                 num_splits, kv_scale, fp8_math, out, lse):
        seen.update(locals())
        out.fill_(1.0)
        lse.fill_(2.0)

    monkeypatch.setattr(velko_mla._functional, "fp8_operator", lambda: operator)
    monkeypatch.setattr(velko_mla, "fp8_operator", lambda: operator)
    args, kwargs = fp8_call(layout, three_d)
    given = kv_scale
    if isinstance(kv_scale, str):
        given = torch.tensor(0.3, device=DEV) if kv_scale == "tensor []" else torch.tensor([0.3], device=DEV)
    kwargs.update(kv_scale=given, causal=True, fp8_math=False)
    if buffers:
        kwargs.update(out=torch.empty(2, 1, 16, 512, dtype=BF16, device=DEV),
                      lse=torch.empty(2, 16, 1, device=DEV))
    out, lse = API(*args.values(), **kwargs)

    assert seen["q"] is args["q"] and seen["kcache"].shape == (4, 64, 1, 656 if layout == "fp8_656" else 576)
    assert seen["kcache"].data_ptr() == args["kcache"].data_ptr()
    assert (seen["head_size_v"], seen["softmax_scale"], seen["is_causal"], seen["fp8_math"]) == (512, 0.1, True, False)
    assert seen["seqlens_k"] is args["seqlens_k"] and seen["block_table"] is args["block_table"]
    assert seen["tile_scheduler_metadata"] is args["tile_scheduler_metadata"]
    if layout == "fp8_656":
        assert seen["kv_scale"] is None
    else:
        kv = seen["kv_scale"]
        assert kv.shape == (1,) and kv.dtype == F32 and kv.device == args["q"].device
        assert kv.item() == torch.tensor(0.3, dtype=F32).item()
        if isinstance(given, torch.Tensor):
            assert kv.data_ptr() == given.data_ptr()
    if buffers:
        assert out is kwargs["out"] and lse is kwargs["lse"]
    ref_out, ref_lse = velko_mla.ops.mha_fwd_kvcache_mla(*fp8_call_16bit())
    assert (out.shape, out.stride(), out.dtype) == (ref_out.shape, ref_out.stride(), ref_out.dtype)
    assert (lse.shape, lse.dtype) == (ref_lse.shape, ref_lse.dtype) and (buffers or lse.stride() == ref_lse.stride())
    assert (out == 1).all() and (lse == 2).all()


def fp8_call_16bit():
    """The raw 16-bit call of the same geometry, whose results' layout the FP8 call's must have."""
    args, _ = fp8_call()
    kcache = torch.zeros(4, 64, 1, 576, dtype=BF16, device=DEV)
    return (args["q"], kcache, kcache[..., :512], 512, args["seqlens_k"], args["block_table"], 0.1, True,
            args["tile_scheduler_metadata"], args["num_splits"])
