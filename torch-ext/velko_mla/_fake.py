"""Fake (meta) implementations of the raw operators, for FakeTensor tracing and torch.compile.

They compute the exact shapes, dtypes and strides of the real results from metadata alone, by
repeating the real operators' folding and unfolding views on empty tensors. They also run when a
call mixes 'meta' tensors with real ones (the dispatcher picks the Meta kernel then), so they
refuse tensors that are not all on one device: returning empty tensors there would hand the
caller uninitialised memory as a result.
"""

from __future__ import annotations

import torch

from ._ops import NAMESPACE, multiprocessor_count

MAX_SM_PARTS = 160  # the largest split capacity of the combine kernel


def check_one_device(q: torch.Tensor, **tensors: torch.Tensor | None) -> None:
    for name, t in tensors.items():
        if t is not None:
            torch._check(t.device == q.device,
                         lambda: f"{name} must be on the device of q ({q.device}), got {t.device}")


@torch.library.register_fake(f"{NAMESPACE}::get_mla_metadata")
def get_mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k):
    blocks_m = (num_heads_per_head_k + 63) // 64
    torch._check(num_heads_k >= 1 and blocks_m >= 1, lambda: "invalid head geometry")
    torch._check(seqlens_k.dim() == 1, lambda: f"seqlens_k must have shape (batch_size), got {list(seqlens_k.shape)}")
    # The SM count of the device the real operator would size the schedule by, and no more parts
    # than the decode's combine kernel merges.
    num_sm_parts = min(multiprocessor_count() // num_heads_k // blocks_m, MAX_SM_PARTS)
    batch = seqlens_k.shape[0]
    return [seqlens_k.new_empty((num_sm_parts, 8)), seqlens_k.new_empty((batch + 1,))]


@torch.library.register_fake(f"{NAMESPACE}::get_mla_metadata_with_overhead")
def get_mla_metadata_with_overhead_fake(seqlens_k, num_heads_per_head_k, num_heads_k, fixed_overhead_num_blocks):
    return get_mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k)


@torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla")
def mha_fwd_kvcache_mla_fake(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                             is_causal_, tile_scheduler_metadata, num_splits):
    check_one_device(q, kcache=kcache, vcache=vcache_, seqlens_k=seqlens_k, block_table=block_table,
                     tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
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


@torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla_out")
def mha_fwd_kvcache_mla_out_fake(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                                 is_causal, tile_scheduler_metadata, num_splits, out, lse):
    check_one_device(q, kcache=kcache, vcache=vcache_, seqlens_k=seqlens_k, block_table=block_table,
                     tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, out=out, lse=lse)
    return None


@torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla_fp8")
def mha_fwd_kvcache_mla_fp8_fake(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                                 tile_scheduler_metadata, num_splits, kv_scale, fp8_math, out, lse):
    check_one_device(q, kcache=kcache, seqlens_k=seqlens_k, block_table=block_table,
                     tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, kv_scale=kv_scale,
                     out=out, lse=lse)
    return None


@torch.library.register_fake(f"{NAMESPACE}::sparse_fwd_kvcache_mla")
def sparse_fwd_kvcache_mla_fake(q, kcache, indices, softmax_scale, out, lse):
    check_one_device(q, kcache=kcache, indices=indices, out=out, lse=lse)
    return None
