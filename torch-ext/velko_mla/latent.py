"""FP8 latent caches: the two byte layouts serving engines keep, and their conversions.

A cache row is one token's 576-element latent row (512 latent values, the value; then 64 rope
values). Two FP8 layouts of it are in use; a cache's layout is told from its dtype and last
dimension alone:

"fp8_656": 656 bytes per token, a uint8 tensor [..., 656]. Four scaled blocks of 128 latent values,
the rope values left in bfloat16:

    bytes   0 .. 511   512 x e4m3      latent value i is byte i (block b = values 128b .. 128b+127)
    bytes 512 .. 527     4 x float32   scale of block b at bytes 512 + 4b .. 515 + 4b, little-endian
    bytes 528 .. 655    64 x bfloat16  rope value j at bytes 528 + 2j .. 529 + 2j, little-endian
    latent value i = e4m3[i] x scale[i // 128]; rope value j = bfloat16[j]

"fp8_576": 576 bytes per token, a float8_e4m3fn tensor [..., 576]: all 576 elements in e4m3, with one
float32 scale for the whole cache that the caller keeps (engines often use 1.0):

    bytes   0 .. 575   576 x e4m3      element i = e4m3[i] x scale

e4m3 is OCP's E4M3 (torch.float8_e4m3fn): 1 sign, 4 exponent (bias 7), 3 mantissa bits; largest
magnitude 448, smallest normal 2^-6, subnormal spacing 2^-9; no infinities, NaN is 0x7F/0xFF.

Quantisation (`quantize_latent`), precisely. The arithmetic is float32 (float64 for a float64
latent; bfloat16 and float16 inputs widen exactly):
- fp8_656 scales: scale_b = amax_b / 448, rounded to float32, where amax_b is the largest magnitude
  of block b; a block of zeros gets 1.0, and a nonzero block whose quotient falls below the
  smallest normal float32 gets 2^-126 (so that every scale is a normal float32 and x / scale
  stays finite).
- each value: code = e4m3(min(max(x / scale, -448), 448)), where x / scale is rounded to float32
  (for float32 operands: IEEE division) and e4m3() rounds that float32 to nearest, ties to even,
  as torch.float8_e4m3fn casts do. Signed zeros are kept. The saturation is explicit: PyTorch
  2.13's cast itself clamps finite values and infinities to +-448 (NaN stays NaN), but OCP leaves
  overflow to the conversion (saturate or NaN, and converters differ), and the bytes should not
  depend on which one ran.
- fp8_656 rope values: rounded to bfloat16 (to nearest, ties to even; exact for a bfloat16 latent).
- non-finite input is refused, not saturated: an infinity or NaN in a latent is a fault upstream.
With these scales the largest magnitude of a block is coded as exactly +-448 (its x / scale lies
within a float32 rounding of 448, which rounds or saturates to 448), but in a block at the 2^-126
floor.

Dequantisation (`dequantize_latent`) computes e4m3 x scale exactly (in float64) and rounds it once
to the requested dtype; NaN codes give NaN. Round trips: dequantize_latent(quantize_latent(x))
is within e4m3's half step of x per element, |error| <= max(2^-4 |x|, 2^-10 scale) (3 mantissa
bits; the second term where x / scale is an e4m3 subnormal), plus float32 roundings; and
quantize_latent(dequantize_latent(data, dtype=torch.float64)) gives the bytes back exactly for
any bytes quantize_latent can produce. Through float32 the e4m3 bytes come back too, but an
fp8_656 scale may come back one float32 step off (448 x scale is rounded in float32).

Everything here is plain PyTorch on the tensors' own device: usable as the reference of the
kernels (dequantise in float64) and as an engine's cache writer (`write_latent_rows`).
"""

from __future__ import annotations

import math
import numbers
from typing import Optional

import torch

from ._geometry import HEAD_DIM, HEAD_DIM_V, PAGE_SIZE

FP8_656, FP8_576 = "fp8_656", "fp8_576"
LAYOUTS = (FP8_656, FP8_576)
ROW_BYTES = {FP8_656: 656, FP8_576: 576}
BLOCK = 128                          # latent values per fp8_656 scale
BLOCKS = HEAD_DIM_V // BLOCK         # 4 scales per token
ROPE = HEAD_DIM - HEAD_DIM_V         # 64 rope values
SCALE_BYTES = slice(HEAD_DIM_V, HEAD_DIM_V + 4 * BLOCKS)      # bytes 512 .. 527
ROPE_BYTES = slice(SCALE_BYTES.stop, SCALE_BYTES.stop + 2 * ROPE)  # bytes 528 .. 655
E4M3_MAX = 448.0
FLOAT32_MIN_NORMAL = 2.0 ** -126
LATENT_DTYPES = (torch.bfloat16, torch.float16, torch.float32, torch.float64)


def cache_layout(kcache: torch.Tensor, name: str = "kcache") -> Optional[str]:
    """The FP8 layout of a cache tensor from its dtype and last dimension: "fp8_656", "fp8_576", or
    None for a 16-bit cache (bfloat16/float16, checked further by the operator). Anything else is
    refused, naming the argument."""
    if not isinstance(kcache, torch.Tensor):
        raise TypeError(f"{name} must be a tensor, got {type(kcache).__name__}")
    if kcache.dtype in (torch.bfloat16, torch.float16):
        return None
    last = kcache.shape[-1] if kcache.dim() else None
    if kcache.dtype == torch.uint8 and last == ROW_BYTES[FP8_656]:
        return FP8_656
    if kcache.dtype == torch.float8_e4m3fn and last == ROW_BYTES[FP8_576]:
        return FP8_576
    raise ValueError(f"{name} must be a bfloat16/float16 cache, a uint8 cache of 656-byte rows (fp8_656) or a "
                     f"float8_e4m3fn cache of 576-element rows (fp8_576), got {kcache.dtype} with shape "
                     f"{tuple(kcache.shape)}")


def _layout(layout) -> str:
    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(map(repr, LAYOUTS))}, got {layout!r}")
    return layout


def _scale(layout: str, scale) -> Optional[float]:
    """fp8_656 carries its scales in its rows: none may be given. fp8_576: a positive number (default
    1.0), used as the float32 it rounds to (as the kernel reads kv_scale)."""
    if layout == FP8_656:
        if scale is not None:
            raise ValueError("scale must be None for the fp8_656 layout: its rows carry their own block scales")
        return None
    if scale is None:
        return 1.0
    if isinstance(scale, bool) or not isinstance(scale, numbers.Real):
        raise TypeError(f"scale must be a Python number for the fp8_576 layout, got {type(scale).__name__}")
    value = float(torch.tensor(float(scale), dtype=torch.float32))
    if not (math.isfinite(value) and value >= FLOAT32_MIN_NORMAL):
        raise ValueError(f"scale must be a positive, finite, normal float32 number, got {scale!r}")
    return value


def _e4m3(y: torch.Tensor) -> torch.Tensor:
    """Rounds the quotients (float32 or float64) to float32, saturates to +-448 and casts to e4m3."""
    return y.to(torch.float32).clamp(-E4M3_MAX, E4M3_MAX).to(torch.float8_e4m3fn)


def quantize_latent(latent: torch.Tensor, layout: str, scale: Optional[float] = None) -> torch.Tensor:
    """Latent rows in one of the FP8 layouts (see the module's documentation for the bytes and the
    rounding).

    Args:
        latent: [..., 576], bfloat16, float16, float32 or float64 (the reference dtype; its
            arithmetic stays in float64), finite: 512 latent values then 64 rope values per row.
        layout: "fp8_656" or "fp8_576".
        scale: fp8_576 only, the cache's scale (value = e4m3 x scale): a positive number, default
            1.0, used as the float32 it rounds to. None for fp8_656, whose block scales are
            amax / 448 of each 128-value block.

    Returns:
        fp8_656: uint8 [..., 656]; fp8_576: float8_e4m3fn [..., 576]; contiguous, on latent's device.
    """
    layout = _layout(layout)
    scale = _scale(layout, scale)
    if not isinstance(latent, torch.Tensor):
        raise TypeError(f"latent must be a tensor, got {type(latent).__name__}")
    if latent.dtype not in LATENT_DTYPES:
        raise ValueError(f"latent must be bfloat16, float16, float32 or float64, got {latent.dtype}")
    if latent.dim() == 0 or latent.shape[-1] != HEAD_DIM:
        raise ValueError(f"latent must have shape (..., {HEAD_DIM}), got {tuple(latent.shape)}")
    if not bool(torch.isfinite(latent).all()):
        raise ValueError("latent must be finite: it holds infinities or NaNs (FP8 caches cannot hold them)")
    work = latent.to(torch.float64 if latent.dtype == torch.float64 else torch.float32)
    if layout == FP8_576:
        # A tensor divisor: PyTorch's GPU division by a host scalar multiplies by its reciprocal,
        # which rounds differently.
        return _e4m3(work / torch.full((), scale, dtype=work.dtype, device=work.device))
    lead = work.shape[:-1]
    blocks = work[..., :HEAD_DIM_V].unflatten(-1, (BLOCKS, BLOCK))                 # [..., 4, 128]
    amax = blocks.abs().amax(dim=-1, keepdim=True)                                # [..., 4, 1]
    scales = (amax / E4M3_MAX).to(torch.float32).clamp_min(FLOAT32_MIN_NORMAL)
    scales = torch.where(amax > 0, scales, torch.ones_like(scales))               # [..., 4, 1] float32
    codes = _e4m3(blocks / scales.to(work.dtype)).flatten(-2)                     # [..., 512]
    rope = work[..., HEAD_DIM_V:].to(torch.bfloat16)                              # [..., 64]
    if not bool(torch.isfinite(rope).all()):
        raise ValueError("latent's rope values (its last 64 elements) must fit bfloat16: one rounds to infinity")
    out = torch.empty(*lead, ROW_BYTES[FP8_656], dtype=torch.uint8, device=latent.device)
    out[..., :HEAD_DIM_V] = codes.view(torch.uint8)
    out[..., SCALE_BYTES] = scales.flatten(-2).contiguous().view(torch.uint8)     # host byte order: little-endian
    out[..., ROPE_BYTES] = rope.contiguous().view(torch.uint8)
    return out


def dequantize_latent(data: torch.Tensor, layout: str, scale: Optional[float] = None,
                      dtype: torch.dtype = torch.float32) -> torch.Tensor:
    """The latent rows that FP8 bytes mean: e4m3 x scale, computed exactly and rounded once to dtype.

    Args:
        data: fp8_656: uint8 [..., 656]; fp8_576: float8_e4m3fn [..., 576].
        layout: "fp8_656" or "fp8_576".
        scale: fp8_576 only: the cache's scale, a positive number, default 1.0. None for fp8_656.
        dtype: of the result; torch.float64 for a reference (then exact).

    Returns:
        [..., 576] in dtype: the 512 latent values, then the 64 rope values.
    """
    layout = _layout(layout)
    scale = _scale(layout, scale)
    if not isinstance(data, torch.Tensor):
        raise TypeError(f"data must be a tensor, got {type(data).__name__}")
    want = torch.uint8 if layout == FP8_656 else torch.float8_e4m3fn
    if data.dtype != want or data.dim() == 0 or data.shape[-1] != ROW_BYTES[layout]:
        raise ValueError(f"data must be {want} [..., {ROW_BYTES[layout]}] for the {layout} layout, got {data.dtype} "
                         f"with shape {tuple(data.shape)}")
    if not dtype.is_floating_point or dtype.itemsize < 2:
        raise ValueError(f"dtype must be a floating-point dtype of 16 bits or more, got {dtype}")
    if layout == FP8_576:
        return (data.to(torch.float64) * scale).to(dtype)
    codes = data[..., :HEAD_DIM_V].view(torch.float8_e4m3fn).to(torch.float64)      # [..., 512]
    scales = data[..., SCALE_BYTES].contiguous().view(torch.float32)                # [..., 4]
    rope = data[..., ROPE_BYTES].contiguous().view(torch.bfloat16)                  # [..., 64]
    latent = codes.unflatten(-1, (BLOCKS, BLOCK)) * scales.to(torch.float64)[..., None]
    return torch.cat([latent.flatten(-2).to(dtype), rope.to(dtype)], dim=-1)


def write_latent_rows(kcache: torch.Tensor, block_table: torch.Tensor, positions: torch.Tensor,
                      rows: torch.Tensor, layout: str, scale: Optional[float] = None) -> None:
    """Quantises new latent rows and writes them into their pages of an FP8 cache, in place: what an
    engine does for every layer at every step. Row r of sequence b goes to token position
    positions[b, r], i.e. row positions % 64 of page block_table[b, positions // 64].

    Args:
        kcache: the cache, [num_pages, 64, ROW] or [num_pages, 64, num_heads_k, ROW], of the
            layout's dtype and row size (uint8 656 for fp8_656, float8_e4m3fn 576 for fp8_576).
        block_table: integer [batch, max_pages_per_seq], the pages of every sequence in order.
        positions: integer [batch] or [batch, n]: the token position of each new row.
        rows: [*positions.shape, 576] (3-D cache) or [*positions.shape, num_heads_k, 576] (4-D),
            any dtype quantize_latent takes.
        layout, scale: as for quantize_latent (scale: the cache's own, fp8_576 only).

    Pages are indexed as PyTorch indexes: a position beyond the block table or a page id outside
    the cache raises (on a GPU, a device-side assertion). quantize_latent's finiteness check reads
    one flag on the host, so this synchronises with the device (no CUDA-graph capture).
    """
    layout = _layout(layout)
    if cache_layout(kcache) != layout:
        raise ValueError(f"kcache must be a {layout} cache, got {kcache.dtype} with shape {tuple(kcache.shape)}")
    if kcache.dim() not in (3, 4) or kcache.shape[1] != PAGE_SIZE:
        raise ValueError(f"kcache must have shape (num_pages, {PAGE_SIZE}, [num_heads_k,] {ROW_BYTES[layout]}), "
                         f"got {tuple(kcache.shape)}")
    for name, t in (("block_table", block_table), ("positions", positions)):
        if not isinstance(t, torch.Tensor) or t.dtype.is_floating_point or t.dtype.is_complex or t.dtype == torch.bool:
            raise ValueError(f"{name} must be an integer tensor")
    if block_table.dim() != 2 or positions.dim() not in (1, 2) or positions.shape[0] != block_table.shape[0]:
        raise ValueError(f"block_table must be [batch, max_pages] and positions [batch] or [batch, n] of the same "
                         f"batch, got {tuple(block_table.shape)} and {tuple(positions.shape)}")
    heads = tuple(kcache.shape[2:-1])
    if not isinstance(rows, torch.Tensor) or tuple(rows.shape) != (*positions.shape, *heads, HEAD_DIM):
        shape = tuple(rows.shape) if isinstance(rows, torch.Tensor) else type(rows).__name__
        raise ValueError(f"rows must have shape {(*positions.shape, *heads, HEAD_DIM)} (positions' shape, "
                         f"{'num_heads_k, ' if heads else ''}{HEAD_DIM}), got {shape}")
    data = quantize_latent(rows, layout, scale)
    pos = positions.long().reshape(positions.shape[0], -1)                          # [batch, n]
    seq = torch.arange(pos.shape[0], device=pos.device)[:, None].expand_as(pos)     # [batch, n]
    pages = block_table.long()[seq, pos // PAGE_SIZE]                              # [batch, n]
    rows_at = data.view(torch.uint8).reshape(*pos.shape, *data.shape[positions.dim():])   # [batch, n, (heads,) row]
    # Through bytes: indexed writes of float8 tensors are not in every PyTorch build.
    kcache.view(torch.uint8)[pages.to(kcache.device), (pos % PAGE_SIZE).to(kcache.device)] = rows_at
