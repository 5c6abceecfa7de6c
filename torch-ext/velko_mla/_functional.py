"""Functional twins of the raw operators: what the Python API calls.

The raw schemas mark their inputs `Tensor!` and return `Tensor[]`: PyTorch cannot functionalize
such an operator, so torch.compile cannot put it in a graph. Neither operator writes its inputs;
these functional operators (torch.ops.velko_mla.*) wrap them for tracing. The variant that writes
the caller's buffers needs no twin: its schema declares exactly what it writes.
"""

from __future__ import annotations

import torch

from ._fake import get_mla_metadata_fake, mha_fwd_kvcache_mla_fake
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
