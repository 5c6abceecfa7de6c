"""velko: decode-phase Multi-head Latent Attention for Hopper GPUs (SM 9.0a).

Every cached token is one 576-element latent row (the key; its first 512 elements are the value)
in a paged cache of 64-token pages. A decode step is two calls:

    tile_scheduler_metadata, num_splits = velko_mla.get_mla_metadata(seqlens_k, s_q * h_q // h_k, h_k)
    out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, block_table, seqlens_k, 512,
                                                 tile_scheduler_metadata, num_splits)

The schedule depends only on the key lengths and the head geometry, so one pair of schedule
tensors serves every layer of a decode step. Neither operator synchronises with the host; both
queue their work on the current stream and can be captured in CUDA graphs.

`velko_mla.ops` holds the raw operators (also reachable as torch.ops._velko_mla_k7w2rq9xmd4va);
the functions here go through functional twins (torch.ops.velko_mla.*) that torch.compile can
trace, since the raw schemas mark their inputs as mutable;
`velko_mla.backend` says which build is loaded: "cuda" (a device of compute capability 9.0) or
"sim" (the CPU simulator of the device, whose tensors are CPU tensors).
"""

from __future__ import annotations

from typing import Optional

import torch

from ._ops import backend, ops
from ._fake import get_mla_metadata_op, mla_decode_op

__all__ = ["backend", "ops", "get_mla_metadata", "mla_decode_with_kvcache"]

HEAD_DIM = 576
HEAD_DIM_V = 512
PAGE_SIZE = 64


def get_mla_metadata(seqlens_k: torch.Tensor, num_heads_per_head_k: int,
                     num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    """Builds the split-KV schedule of a batch on the device.

    Args:
        seqlens_k: int32 [batch], contiguous, on the device: the key length (cached tokens) of
            every sequence. At most 4095 sequences.
        num_heads_per_head_k: the folded query rows per key/value head of the decode calls that
            will use the schedule, i.e. query length x query heads / key/value heads. It sizes the
            number of SM parts so the attention launch fits the device.
        num_heads_k: key/value heads of the cache (1 for latent attention).

    Returns:
        (tile_scheduler_metadata, num_splits):
        tile_scheduler_metadata: int32 [num_sm_parts, 8], one record per SM part (words 0-4:
            first sequence, its first key, last sequence, its end key, the piece number of the
            first sequence; words 5-7 unused).
        num_splits: int32 [batch + 1], prefix sums of the pieces each sequence was cut into.

    The kernel fills both tensors on the current stream; the call returns at once. Pass both
    unchanged to every `mla_decode_with_kvcache` call with the same key lengths.
    """
    return get_mla_metadata_op(seqlens_k, num_heads_per_head_k, num_heads_k)


def mla_decode_with_kvcache(q: torch.Tensor, kcache: torch.Tensor, block_table: torch.Tensor,
                            seqlens_k: torch.Tensor, head_size_v: int,
                            tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor,
                            softmax_scale: Optional[float] = None,
                            causal: bool = False) -> tuple[torch.Tensor, torch.Tensor]:
    """Decode attention of a batch of queries against a paged latent cache.

    Args:
        q: [batch, seqlen_q, num_heads_q, 576], bfloat16 or float16, last dimension contiguous.
        kcache: [num_pages, 64, num_heads_k, 576], same dtype as q, last dimension contiguous.
            Row t of page p is one cached token: all 576 elements are its key, the first 512 its
            value.
        block_table: int32 [batch, max_pages_per_seq]: row b lists the cache pages of sequence b
            in order; entries beyond a sequence's length are never read.
        seqlens_k: int32 [batch], contiguous: cached tokens per sequence (at most
            max_pages_per_seq x 64).
        head_size_v: value head size; must be 512.
        tile_scheduler_metadata, num_splits: the schedule from `get_mla_metadata` for the same
            seqlens_k.
        softmax_scale: scale of the query-key dot products; default 576 ** -0.5.
        causal: hide from query position i the last seqlen_q - 1 - i keys (the causal window is
            aligned to the end of each sequence); ignored when seqlen_q is 1.

    Returns:
        (out, lse):
        out: [batch, seqlen_q, num_heads_q, 512] in the dtype of q: softmax(scale q K^T) V.
        lse: float32 [batch, num_heads_q, seqlen_q], the natural-log log-sum-exp of the scaled
            scores (+inf for a row that sees no key, whose output is zero). With one key/value
            head and seqlen_q > 1 it is a strided view (strides seqlen_q * num_heads_q, 1,
            num_heads_q).

    Work is queued on the current stream; inputs must stay unmodified and alive until it ran.
    """
    if softmax_scale is None:
        softmax_scale = HEAD_DIM ** -0.5
    return mla_decode_op(q, kcache, block_table, seqlens_k, head_size_v, tile_scheduler_metadata,
                         num_splits, float(softmax_scale), bool(causal))
