"""Functional twins of the raw operators: what the Python API calls.

The raw schemas mark their inputs `Tensor!` and return `Tensor[]`: PyTorch cannot functionalize
such an operator, so torch.compile cannot put it in a graph. Neither operator writes its inputs;
these functional operators (torch.ops.velko_mla.*) wrap them for tracing. The variant that writes
the caller's buffers needs no twin: its schema declares exactly what it writes.
"""

from __future__ import annotations

from typing import Optional

import torch

from . import _checks
from ._fake import check_one_device, get_mla_metadata_fake, mha_fwd_kvcache_mla_fake
from ._ops import ops


@torch.library.custom_op("velko_mla::get_mla_metadata", mutates_args=())
def get_mla_metadata_op(seqlens_k: torch.Tensor, num_heads_per_head_k: int,
                        num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    meta, splits = ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    return meta, splits


@get_mla_metadata_op.register_fake
def _(seqlens_k, num_heads_per_head_k, num_heads_k):
    return tuple(get_mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k))


@torch.library.custom_op("velko_mla::get_mla_metadata_with_overhead", mutates_args=())
def get_mla_metadata_with_overhead_op(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int,
                                      fixed_overhead_num_blocks: int) -> tuple[torch.Tensor, torch.Tensor]:
    meta, splits = ops.get_mla_metadata_with_overhead(seqlens_k, num_heads_per_head_k, num_heads_k,
                                                      fixed_overhead_num_blocks)
    return meta, splits


@get_mla_metadata_with_overhead_op.register_fake
def _(seqlens_k, num_heads_per_head_k, num_heads_k, fixed_overhead_num_blocks):
    return tuple(get_mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k))


@torch.library.custom_op("velko_mla::mla_decode_with_kvcache", mutates_args=())
def mla_decode_op(q: torch.Tensor, kcache: torch.Tensor, block_table: torch.Tensor, seqlens_k: torch.Tensor,
                  head_size_v: int, tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor,
                  softmax_scale: float, causal: bool) -> tuple[torch.Tensor, torch.Tensor]:
    # The value cache is the key cache's first head_size_v columns (a view at the same address).
    out, lse = ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :head_size_v], head_size_v, seqlens_k, block_table,
                                       softmax_scale, causal, tile_scheduler_metadata, num_splits)
    return out, lse


@mla_decode_op.register_fake
def _(q, kcache, block_table, seqlens_k, head_size_v, tile_scheduler_metadata, num_splits, softmax_scale, causal):
    return tuple(mha_fwd_kvcache_mla_fake(q, kcache, None, head_size_v, seqlens_k, block_table, softmax_scale,
                                          causal, tile_scheduler_metadata, num_splits))


def fp8_operator():
    """The raw operator of FP8 caches (a function, so that tests can stand in for it)."""
    return ops.mha_fwd_kvcache_mla_fp8


@torch.library.custom_op("velko_mla::mla_decode_with_kvcache_fp8", mutates_args=())
def mla_decode_fp8_op(q: torch.Tensor, kcache: torch.Tensor, block_table: torch.Tensor, seqlens_k: torch.Tensor,
                      head_size_v: int, tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor,
                      softmax_scale: float, causal: bool, kv_scale: Optional[torch.Tensor],
                      fp8_math: bool) -> tuple[torch.Tensor, torch.Tensor]:
    # The raw operator writes caller-given results; these are this call's own, allocated as the
    # 16-bit operator returns them (so the fake below gives the same strides).
    out, lse = _checks.output_buffers(q, kcache.shape[2], head_size_v, None, None)
    fp8_operator()(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, causal, tile_scheduler_metadata,
                   num_splits, kv_scale, fp8_math, out, lse)
    return out, lse


@mla_decode_fp8_op.register_fake
def _(q, kcache, block_table, seqlens_k, head_size_v, tile_scheduler_metadata, num_splits, softmax_scale, causal,
      kv_scale, fp8_math):
    check_one_device(q, kcache=kcache, seqlens_k=seqlens_k, block_table=block_table,
                     tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, kv_scale=kv_scale)
    return _checks.output_buffers(q, kcache.shape[2], head_size_v, None, None)


def sparse_outputs(q: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """out [b, s_q, h, 512] and lse [b, h, s_q] as the sparse operator returns them: lse is the
    transposed view of a dense [b, s_q, h] (the dense operator's strides with one key/value head)."""
    batch, seqlen_q, heads = q.shape[0], q.shape[1], q.shape[2]
    out = q.new_empty((batch, seqlen_q, heads, 512))
    lse = q.new_empty((batch, seqlen_q, heads), dtype=torch.float32).transpose(1, 2)
    return out, lse


@torch.library.custom_op("velko_mla::sparse_decode_with_kvcache", mutates_args=())
def sparse_decode_op(q: torch.Tensor, kcache: torch.Tensor, indices: torch.Tensor,
                     softmax_scale: float) -> tuple[torch.Tensor, torch.Tensor]:
    out, lse = sparse_outputs(q)
    ops.sparse_fwd_kvcache_mla(q, kcache, indices, softmax_scale, out, lse)
    return out, lse


@sparse_decode_op.register_fake
def _(q, kcache, indices, softmax_scale):
    check_one_device(q, kcache=kcache, indices=indices)
    return sparse_outputs(q)
