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


def causal(value) -> bool:
    """A Python bool, or a NumPy one (what indexing a NumPy array of flags gives)."""
    if isinstance(value, bool):
        return value
    numpy = sys.modules.get("numpy")  # a NumPy bool exists only once NumPy is imported
    if numpy is not None and isinstance(value, numpy.bool_):
        return bool(value)
    raise TypeError(f"causal must be a bool, got {type(value).__name__}")


def cache_4d(kcache: torch.Tensor) -> torch.Tensor:
    """[pages, 64, 576], as engines keep a latent cache, is one key/value head of [pages, 64, 1, 576]."""
    if kcache.dim() == 3:
        return kcache.unsqueeze(2)
    if kcache.dim() != 4:
        raise ValueError(f"kcache must have shape (num_pages, {PAGE_SIZE}, {HEAD_DIM}) or "
                         f"(num_pages, {PAGE_SIZE}, num_heads_k, {HEAD_DIM}), got {tuple(kcache.shape)}")
    return kcache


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
