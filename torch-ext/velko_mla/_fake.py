"""Fake (meta) implementations of both operators, for FakeTensor tracing and torch.compile.

They compute the exact shapes, dtypes and strides of the real results from metadata alone, by
repeating the real operators' folding and unfolding views on empty tensors.
"""

from __future__ import annotations

import os

import torch

from ._ops import NAMESPACE, backend


def _multiprocessor_count(device: torch.device) -> int:
    if backend == "cuda":
        return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    return int(os.environ.get("VELKO_SIM_SM_COUNT", "132"))


@torch.library.register_fake(f"{NAMESPACE}::get_mla_metadata")
def _get_mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k):
    blocks_m = (num_heads_per_head_k + 63) // 64
    torch._check(num_heads_k >= 1 and blocks_m >= 1, lambda: "invalid head geometry")
    num_sm_parts = _multiprocessor_count(seqlens_k.device) // num_heads_k // blocks_m
    batch = seqlens_k.shape[0]
    return [seqlens_k.new_empty((num_sm_parts, 8)), seqlens_k.new_empty((batch + 1,))]


@torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla")
def _mha_fwd_kvcache_mla_fake(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                              is_causal_, tile_scheduler_metadata, num_splits):
    batch, seqlen_q_in, num_heads_q, _ = q.shape
    num_heads_k = kcache.shape[2]
    groups = num_heads_q // num_heads_k
    seqlen_q = seqlen_q_in * groups
    out = q.new_empty((batch, seqlen_q, num_heads_k, head_size_v))
    lse = q.new_empty((batch, num_heads_k, seqlen_q), dtype=torch.float32)
    out = (out.view(batch, seqlen_q_in, groups, num_heads_k, head_size_v)
              .transpose(2, 3).reshape(batch, seqlen_q_in, num_heads_q, head_size_v))
    lse = (lse.view(batch, num_heads_k, seqlen_q_in, groups)
              .transpose(2, 3).reshape(batch, num_heads_q, seqlen_q_in))
    return [out, lse]



# The raw schemas mark their inputs `Tensor!` and return `Tensor[]`: PyTorch cannot functionalize
# such an operator, so torch.compile cannot put it in a graph. Neither operator writes its inputs;
# these functional operators (what the Python API calls) wrap them for tracing.
@torch.library.custom_op("velko_mla::get_mla_metadata", mutates_args=())
def get_mla_metadata_op(seqlens_k: torch.Tensor, num_heads_per_head_k: int,
                        num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    meta, splits = getattr(torch.ops, NAMESPACE).get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    meta[:, 5:].zero_()  # unused words, left uninitialised by the kernel: make the result deterministic
    return meta, splits


@get_mla_metadata_op.register_fake
def _(seqlens_k, num_heads_per_head_k, num_heads_k):
    return tuple(_get_mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k))


@torch.library.custom_op("velko_mla::mla_decode_with_kvcache", mutates_args=())
def mla_decode_op(q: torch.Tensor, kcache: torch.Tensor, block_table: torch.Tensor, seqlens_k: torch.Tensor,
                  head_size_v: int, tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor,
                  softmax_scale: float, causal: bool) -> tuple[torch.Tensor, torch.Tensor]:
    # The value cache is the key cache's first head_size_v columns (a view at the same address).
    out, lse = getattr(torch.ops, NAMESPACE).mha_fwd_kvcache_mla(
        q, kcache, kcache[..., :head_size_v], head_size_v, seqlens_k, block_table, softmax_scale, causal,
        tile_scheduler_metadata, num_splits)
    return out, lse


@mla_decode_op.register_fake
def _(q, kcache, block_table, seqlens_k, head_size_v, tile_scheduler_metadata, num_splits, softmax_scale, causal):
    return tuple(_mha_fwd_kvcache_mla_fake(q, kcache, None, head_size_v, seqlens_k, block_table, softmax_scale,
                                           causal, tile_scheduler_metadata, num_splits))
