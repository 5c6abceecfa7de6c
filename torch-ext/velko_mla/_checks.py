"""Argument checks of the Python API that the raw operators cannot make: Python types, the cache
forms it accepts, and the caller's output buffers. None of them reads device data."""

from __future__ import annotations

import math
import numbers
import sys

import torch

from ._geometry import HEAD_DIM, PAGE_SIZE

# A model's softmax scale is 1/sqrt(query-key head size) times a rope-scaling factor near 1: far
# below 1. The operator refuses larger ones too (its kernels' float32 base-2 exponents lose their
# precision as scale * score grows).
MAX_SOFTMAX_SCALE = 1.0


def softmax_scale(value) -> float:
    """The scale as a float; refuses tensors (reading one waits for the device) and non-numbers."""
    if isinstance(value, torch.Tensor):
        raise TypeError("softmax_scale must be a Python number, not a tensor: reading a tensor's value makes "
                        "the host wait for the device and breaks CUDA-graph capture")
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, torch.SymFloat, torch.SymInt)):
        raise TypeError(f"softmax_scale must be a Python number, got {type(value).__name__}")
    scale = float(value)
    if not (math.isfinite(scale) and scale > 0.0):
        raise ValueError(f"softmax_scale must be a finite positive number, got {scale}")
    if scale > MAX_SOFTMAX_SCALE:
        raise ValueError(f"softmax_scale must be at most {MAX_SOFTMAX_SCALE:g}, got {scale:g} (a model's scale is "
                         "1/sqrt(head size) times a rope-scaling factor near 1; a larger one is usually a head size "
                         "or its square root passed for the inverse)")
    return scale


def flag(name: str, value) -> bool:
    """A Python bool, or a NumPy one (what indexing a NumPy array of flags gives)."""
    if isinstance(value, bool):
        return value
    numpy = sys.modules.get("numpy")  # a NumPy bool exists only once NumPy is imported
    if numpy is not None and isinstance(value, numpy.bool_):
        return bool(value)
    raise TypeError(f"{name} must be a bool, got {type(value).__name__}")


def causal(value) -> bool:
    return flag("causal", value)


def cache_4d(kcache: torch.Tensor, row: int = HEAD_DIM) -> torch.Tensor:
    """[pages, 64, row], as engines keep a latent cache, is one key/value head of [pages, 64, 1, row]
    (row: the elements of a token, 576, or the bytes of an fp8_656 token, 656)."""
    if kcache.dim() == 3:
        return kcache.unsqueeze(2)
    if kcache.dim() != 4:
        raise ValueError(f"kcache must have shape (num_pages, {PAGE_SIZE}, {row}) or "
                         f"(num_pages, {PAGE_SIZE}, num_heads_k, {row}), got {tuple(kcache.shape)}")
    return kcache


def fp8_query(q) -> None:
    """The query stays 16-bit beside a cache that is not (with a 16-bit cache the operator checks q
    first, itself)."""
    if not isinstance(q, torch.Tensor):
        raise TypeError(f"q must be a tensor, got {type(q).__name__}")
    if q.dtype not in (torch.bfloat16, torch.float16):
        raise ValueError(f"q must have dtype bfloat16 or float16, got {q.dtype}")


def kv_scale(layout: str | None, value, q: torch.Tensor) -> float | torch.Tensor | None:
    """The checked kv_scale: None but for an fp8_576 cache, where it is a Python number (returned
    as the float32 value the kernel will use; `scale_tensor` makes the operator's argument of it)
    or a one-element float32 tensor on q's device (returned as a [1] view; its value is the
    device's to read, so it is capture-safe and not checked here)."""
    if layout != "fp8_576":
        if value is not None:
            whose = "an fp8_656 cache, whose rows carry their own block scales" if layout else "a 16-bit cache"
            raise ValueError(f"kv_scale must be None for {whose}; it is the one scale of an fp8_576 cache")
        return None
    if value is None:
        raise ValueError("kv_scale is required for an fp8_576 cache (value = e4m3 x kv_scale): a Python number, "
                         "or a float32 tensor of one element on the device of q")
    if isinstance(value, torch.Tensor):
        if value.dtype != torch.float32 or value.shape not in ((), (1,)):
            raise ValueError(f"kv_scale must be a float32 tensor of shape (1,) or (), got {value.dtype} with shape "
                             f"{tuple(value.shape)}")
        if value.device != q.device:
            raise ValueError(f"kv_scale must be on the device of q ({q.device}), got {value.device}")
        return value.reshape(1)
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"kv_scale must be a Python number or a float32 tensor, got {type(value).__name__}")
    scale = float(torch.tensor(float(value), dtype=torch.float32))  # the value the kernel reads
    if not (math.isfinite(scale) and scale >= torch.finfo(torch.float32).tiny):
        raise ValueError(f"kv_scale must be a positive, finite, normal float32 number, got {value!r}")
    return scale


def scale_tensor(value: float | torch.Tensor | None, q: torch.Tensor) -> torch.Tensor | None:
    """A checked kv_scale as the FP8 operator takes it: float32 [1] on q's device. A number is
    filled in by a kernel that takes it as an argument (graph capture records it as a constant),
    not copied from host memory."""
    if isinstance(value, float):
        return torch.full((1,), value, dtype=torch.float32, device=q.device)
    return value


def output_buffers(q: torch.Tensor, num_heads_k: int, head_size_v: int, out: torch.Tensor | None,
                   lse: torch.Tensor | None) -> tuple[torch.Tensor, torch.Tensor]:
    """The caller's buffers, the missing one allocated as the operator would return it. Their shapes,
    dtypes, devices and strides are checked by the operator, before it launches anything."""
    for name, t in (("out", out), ("lse", lse)):
        if t is not None and not isinstance(t, torch.Tensor):
            raise TypeError(f"{name} must be a tensor or None, got {type(t).__name__}")
    batch, seqlen_q, heads_q = q.shape[0], q.shape[1], q.shape[2]
    if out is None:
        out = q.new_empty((batch, seqlen_q, heads_q, head_size_v))
    if lse is None:
        groups = heads_q // max(num_heads_k, 1)
        lse = (q.new_empty((batch, num_heads_k, seqlen_q, groups), dtype=torch.float32)
                .transpose(2, 3).reshape(batch, heads_q, seqlen_q))
    return out, lse
