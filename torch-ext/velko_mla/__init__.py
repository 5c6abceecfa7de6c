"""velko: decode-phase Multi-head Latent Attention for Hopper GPUs (SM 9.0a).

Every cached token is one 576-element latent row (the key; its first 512 elements are the value)
in a paged cache of 64-token pages. A decode step is two calls:

    tile_scheduler_metadata, num_splits = velko_mla.get_mla_metadata(seqlens_k, s_q * h_q // h_k, h_k)
    out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, block_table, seqlens_k, 512,
                                                 tile_scheduler_metadata, num_splits,
                                                 softmax_scale=scale, causal=False)

The schedule depends only on the key lengths and the head geometry, so one pair of schedule
tensors serves every layer of a decode step. Neither operator synchronises with the host; both
queue their work on the current stream and can be captured in CUDA graphs.

`velko_mla.ops` holds the raw operators (also reachable as torch.ops._velko_mla_k7w2rq9xmd4va);
the functions here go through functional twins (torch.ops.velko_mla.*) that torch.compile can
trace, since the raw schemas mark their inputs as mutable;
`velko_mla.backend` says which build is loaded: "cuda" (a device of compute capability 9.0) or
"sim" (the CPU simulator of the device, whose tensors are CPU tensors).

The cache may also be FP8, in either of the two layouts engines use ("fp8_656": e4m3 latent in
four scaled blocks and bfloat16 rope values, 656 bytes per token; "fp8_576": all of the row in
e4m3 with one scale per call, `kv_scale=`); `quantize_latent`, `dequantize_latent` and
`write_latent_rows` convert rows to and from their bytes.
"""

from __future__ import annotations

from typing import Optional, Union

import torch

from . import _checks, _validate
from ._ops import backend, multiprocessor_count, ops
from ._functional import (fp8_operator, get_mla_metadata_op, get_mla_metadata_with_overhead_op, mla_decode_fp8_op,
                          mla_decode_op, sparse_decode_op, sparse_outputs)
from ._geometry import HEAD_DIM, HEAD_DIM_V, PAGE_SIZE
from .latent import ROW_BYTES, cache_layout, dequantize_latent, quantize_latent, write_latent_rows

__all__ = ["backend", "ops", "get_mla_metadata", "mla_decode_with_kvcache", "multiprocessor_count", "kernel_for",
           "quantize_latent", "dequantize_latent", "write_latent_rows", "sparse_decode_with_kvcache"]

# The attention kernels' names (the values VELKO_MLA_KERNEL takes), from the library's table.
KERNELS = tuple(ops.attention_kernels())


def get_mla_metadata(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int, *,
                     fixed_overhead_blocks: int | None = None) -> tuple[torch.Tensor, torch.Tensor]:
    """Builds the split-KV schedule of a batch on the device.

    Args:
        seqlens_k: int32 [batch], contiguous, on the device: the key length (cached tokens) of
            every sequence. At most 4095 sequences; 0 gives the schedule of an empty batch.
        num_heads_per_head_k: the folded query rows per key/value head of the decode calls that
            will use the schedule, i.e. query length x query heads / key/value heads. It sizes the
            number of SM parts so the attention launch fits the device: one part per
            num_heads_k x ceil(num_heads_per_head_k / 64) multiprocessors, at most 160.
        num_heads_k: key/value heads of the cache (1 for latent attention).
        fixed_overhead_blocks: keyword-only, the schedule's cost of one piece of a sequence, in key
            blocks of 64 (None: 5, the cost the schedule has always used). A part's load is its key
            blocks plus this per piece; a larger cost gives fewer, longer pieces. `velko_mla.perf.
            piece_cost_blocks` models what a piece costs each kernel. In [0, 64]: refused
            (ValueError) otherwise, before anything is launched.

    Returns:
        (tile_scheduler_metadata, num_splits):
        tile_scheduler_metadata: int32 [num_sm_parts, 8], one record per SM part (num_sm_parts
            at most 160, the most the decode's combine merges; words 0-4:
            first sequence, its first key, last sequence, its end key, the piece number of the
            first sequence; words 5-7 unused).
        num_splits: int32 [batch + 1], prefix sums of the pieces each sequence was cut into.

    The kernel fills both tensors on the current stream; the call returns at once. Pass both
    unchanged to every `mla_decode_with_kvcache` call with the same key lengths: build them again
    whenever the lengths change (every decode step appends a token).
    """
    if fixed_overhead_blocks is not None and (not isinstance(fixed_overhead_blocks, int)
                                              or not 0 <= fixed_overhead_blocks <= 64):
        raise ValueError(f"fixed_overhead_blocks must be an int in [0, 64], got {fixed_overhead_blocks!r}")
    if fixed_overhead_blocks is None:
        return get_mla_metadata_op(seqlens_k, num_heads_per_head_k, num_heads_k)
    return get_mla_metadata_with_overhead_op(seqlens_k, num_heads_per_head_k, num_heads_k, fixed_overhead_blocks)


def mla_decode_with_kvcache(q: torch.Tensor, kcache: torch.Tensor, block_table: torch.Tensor,
                            seqlens_k: torch.Tensor, head_size_v: int,
                            tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, *,
                            softmax_scale: float, causal: bool = False,
                            kv_scale: Union[float, torch.Tensor, None] = None, fp8_math: bool = False,
                            out: Optional[torch.Tensor] = None, lse: Optional[torch.Tensor] = None,
                            validate: Optional[bool] = None) -> tuple[torch.Tensor, torch.Tensor]:
    """Decode attention of a batch of queries against a paged latent cache.

    Args:
        q: [batch, seqlen_q, num_heads_q, 576], bfloat16 or float16, last dimension contiguous,
            16-byte aligned rows.
        kcache: [num_pages, 64, 576] (one key/value head, as engines keep a latent cache) or
            [num_pages, 64, num_heads_k, 576]; same dtype as q, last dimension contiguous, 16-byte
            aligned rows. Row t of page p is one cached token: all 576 elements are its key, the
            first 512 its value. Or an FP8 cache, in one of two layouts told from its dtype and
            last dimension (anything else is refused):
            "fp8_656", uint8 [num_pages, 64, (num_heads_k,) 656], 656 bytes per token:
                bytes   0 .. 511   512 x e4m3      latent values (the value), in 4 blocks of 128
                bytes 512 .. 527     4 x float32   scale of each block, little-endian
                bytes 528 .. 655    64 x bfloat16  rope values, not quantised
                key = [e4m3[i] x scale[i // 128] for i < 512] + the 64 rope values
            "fp8_576", float8_e4m3fn [num_pages, 64, (num_heads_k,) 576], 576 bytes per token:
                bytes   0 .. 575   576 x e4m3      key = e4m3 x kv_scale (one scale for the cache)
            In both the value is the key's first 512 elements, dequantised. e4m3 is
            torch.float8_e4m3fn; `quantize_latent`, `dequantize_latent` and `write_latent_rows`
            write and read these bytes (and state the rounding).
        block_table: int32 [batch, max_pages_per_seq]: row b lists the cache pages of sequence b
            in order; entries beyond a sequence's length are never read.
        seqlens_k: int32 [batch], contiguous: cached tokens per sequence (at most
            max_pages_per_seq x 64).
        head_size_v: value head size; must be 512.
        tile_scheduler_metadata, num_splits: the schedule from `get_mla_metadata` for the same
            seqlens_k.
        softmax_scale (keyword, required): scale of the query-key dot products, a Python number
            in (0, 1]. There is no default: the right value comes from the model (its head size
            before absorption), not from the 576 columns seen here. A model's scale is
            1/sqrt(head size) times a rope-scaling factor near 1, far below 1; a larger value is
            refused, since it is nearly always a head size or its square root passed for the
            inverse, and the kernels' float32 base-2 exponents (scale x log2(e) x score) lose
            precision as they grow (off by a whole unit past 2^24) and overflow past 2^31.
        causal (keyword): a bool (Python's, or NumPy's as indexing an array of flags gives): hide
            from query position i the last seqlen_q - 1 - i keys (the causal window is aligned to
            the end of each sequence); ignored when seqlen_q is 1.
        kv_scale (keyword): the scale of an fp8_576 cache, required there and refused for any
            other cache: a Python number (positive, finite, used as the float32 it rounds to), or
            a float32 tensor of shape (1,) or () on the device of q, for CUDA-graph capture and
            scales that change between calls (its value is read by the device, not checked).
        fp8_math (keyword): a bool; FP8 caches only (refused for a 16-bit cache). False (default):
            16-bit math (the query's dtype, float32 accumulation) on the dequantised keys, as
            accurate against float64 attention over the dequantised cache as a 16-bit cache's
            result is against its own. True: the FP8-math mode (query and probabilities in e4m3,
            FP8 MMAs), which is not built yet: it raises NotImplementedError.
        out, lse (keyword, optional): buffers to write the results into instead of new tensors,
            of the shapes and dtypes below, on the device of q (for graph capture, or engines
            that keep their own). They are written in place when their layout is the kernels'
            own (a dense `out`; an `lse` with the strides of the returned one, see below) and
            through one copy otherwise (always with several key/value heads and several query
            positions, whose folded rows no such buffer holds in order). They must not share memory with each other or with any
            input (where PyTorch cannot decide the overlap of two strided layouts, the byte ranges
            they span must be disjoint).
        validate (keyword): read seqlens_k, block_table and the schedule on the host first and
            raise ValueError naming the first bad entry (a negative length or one beyond the
            block table, a page id outside the cache in the used part of the table, a schedule
            that differs from the one the current lengths give). This SYNCHRONISES with the
            device (and so cannot be captured in a CUDA graph); meant for integration work.
            None (default) follows the environment variable VELKO_MLA_VALIDATE=1.

    Returns:
        (out, lse):
        out: [batch, seqlen_q, num_heads_q, 512] in the dtype of q: softmax(scale q K^T) V, zero
            for a row that sees no key.
        lse: float32 [batch, num_heads_q, seqlen_q], the log-sum-exp of the scaled scores of each
            row: natural log, lse = ln(sum_j exp(scale * q . k_j)), and +inf for a row that sees
            no key (an empty sequence, or a causal row whose window is empty). With one key/value
            head and seqlen_q > 1 it is a strided view (strides seqlen_q * num_heads_q, 1,
            num_heads_q).

        A batch of 0 sequences (with the schedule get_mla_metadata gives it), or no query
        positions or heads, gives empty tensors of these shapes and launches nothing; a cache of
        0 pages (every length 0) gives zero rows with LSE +inf, as any sequence without keys.

        Two partial results over disjoint key sets, (o1, lse1) and (o2, lse2), merge under these
        conventions as below: +inf must become ln 0 = -inf before logaddexp (a row without keys
        has weight 0), and a row empty on both sides stays out = 0, lse = +inf.

            lse = torch.logaddexp(lse1.nan_to_num(posinf=-inf), lse2.nan_to_num(posinf=-inf)).nan_to_num(neginf=inf)
            out = sum(o * (l - lse).exp().nan_to_num(0.0, 0.0).transpose(1, 2)[..., None] for o, l in ((o1, lse1), (o2, lse2)))

    Mistakes a caller can make (wrong dtype, shape, device, alignment, a schedule of another
    batch, a scale outside (0, 1], overlapping buffers; a cache whose layout cannot be told, a
    missing or misplaced kv_scale, fp8_math on a 16-bit cache, a query that is not 16-bit beside
    an FP8 cache) raise before anything is launched. What
    only the device sees (a page id outside the cache, a length beyond the block table or above
    2^31 - 64, a schedule built for other lengths or not built by get_mla_metadata) stops the
    launch with a device check; `validate=True` names the entry on the host instead.

    Work is queued on the current stream; inputs must stay unmodified and alive until it ran.
    """
    scale = _checks.softmax_scale(softmax_scale)
    causal = _checks.causal(causal)
    fp8_math = _checks.flag("fp8_math", fp8_math)
    if isinstance(kcache, torch.Tensor) and kcache.dtype not in (torch.bfloat16, torch.float16):
        _checks.fp8_query(q)  # the query first, as the operator checks it first beside a 16-bit cache
    layout = cache_layout(kcache)
    if layout is None and fp8_math:
        raise ValueError(f"fp8_math=True needs an FP8 cache (fp8_656 or fp8_576), but kcache is {kcache.dtype}")
    kv_scale = _checks.kv_scale(layout, kv_scale, q)
    kcache = _checks.cache_4d(kcache, ROW_BYTES.get(layout, HEAD_DIM))
    if validate or (validate is None and _validate.enabled_by_environment()):
        _validate.validate(kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits)
    if layout is not None:
        operator = fp8_operator()  # before anything is allocated
        kv_scale = _checks.scale_tensor(kv_scale, q)
        if out is None and lse is None:
            return mla_decode_fp8_op(q, kcache, block_table, seqlens_k, head_size_v, tile_scheduler_metadata,
                                     num_splits, scale, causal, kv_scale, fp8_math)
        out, lse = _checks.output_buffers(q, kcache.shape[2], head_size_v, out, lse)
        operator(q, kcache, head_size_v, seqlens_k, block_table, scale, causal, tile_scheduler_metadata, num_splits,
                 kv_scale, fp8_math, out, lse)
        return out, lse
    if out is None and lse is None:
        return mla_decode_op(q, kcache, block_table, seqlens_k, head_size_v, tile_scheduler_metadata, num_splits,
                             scale, causal)
    out, lse = _checks.output_buffers(q, kcache.shape[2], head_size_v, out, lse)
    ops.mha_fwd_kvcache_mla_out(q, kcache, kcache[..., :head_size_v], head_size_v, seqlens_k, block_table, scale,
                                causal, tile_scheduler_metadata, num_splits, out, lse)
    return out, lse


def sparse_decode_with_kvcache(q: torch.Tensor, kcache: torch.Tensor, indices: torch.Tensor, *,
                               softmax_scale: float, out: Optional[torch.Tensor] = None,
                               lse: Optional[torch.Tensor] = None,
                               validate: Optional[bool] = None) -> tuple[torch.Tensor, torch.Tensor]:
    """Sparse decode attention: every query position attends to its own k cached tokens.

    Args:
        q: [batch, seqlen_q, num_heads, 576], bfloat16 or float16, last dimension contiguous;
            1 to 512 heads (the head tiles of 64 of one position share its gathered rows as one
            cluster; 64 and 128 are the shapes engines use). A layout the kernel's tensor map
            cannot address is copied first.
        kcache: the FP8 cache in the "fp8_656" layout (see `mla_decode_with_kvcache`), uint8
            [num_pages, 64, 656] or [num_pages, 64, 1, 656], at least one page, 16-byte aligned
            rows. 16-bit and fp8_576 caches are not read by this operator.
        indices: int32 [batch, seqlen_q, k], last dimension contiguous, k a positive multiple of
            64 (2048 in published models; pad with -1): entry j of row (b, s) is the token slot
            page * 64 + row of the j-th token position s of sequence b attends to, or -1 for none.
            No block table and no key lengths: the slots name the tokens. A slot may repeat (the
            token then counts as often as it is named) and may lie in any page, shared between
            sequences or not.
        softmax_scale (keyword, required): as for `mla_decode_with_kvcache`, in (0, 1].
        out, lse (keyword, optional): buffers for the results, of the shapes and dtypes below, on
            the device of q, sharing no memory with each other or an input; written in place
            when their layout is the kernel's own (an `out` of even strides; an `lse` with the
            strides of the returned one), through one copy otherwise.
        validate (keyword): read indices on the host first and raise ValueError naming the first
            entry that is neither -1 nor a slot of the cache. This SYNCHRONISES with the device.
            None (default) follows VELKO_MLA_VALIDATE=1.

    Returns:
        (out, lse), as the dense operator gives them:
        out: [batch, seqlen_q, num_heads, 512] in q's dtype, softmax(scale q K^T) V over the named
            tokens (key = the dequantised 576 elements of the row, value = its first 512), zero
            for a position whose entries are all -1.
        lse: float32 [batch, num_heads, seqlen_q], ln(sum_j exp(scale q . k_j)) over the named
            tokens, +inf where every entry is -1; a strided view (strides seqlen_q * num_heads,
            1, num_heads).

    A caller's mistake (dtype, shape, device, alignment, a k that is not a multiple of 64, a
    scale outside (0, 1], overlapping buffers) raises before anything is launched; an entry
    outside the cache (neither -1 nor below num_pages * 64) stops the launch with a device check,
    or is named on the host with `validate=True`. Work is queued on the current stream.
    """
    scale = _checks.softmax_scale(softmax_scale)
    if not isinstance(indices, torch.Tensor):
        raise TypeError(f"indices must be a tensor, got {type(indices).__name__}")
    if validate or (validate is None and _validate.enabled_by_environment()):
        _validate.validate_indices(kcache, indices)
    if out is None and lse is None:
        return sparse_decode_op(q, kcache, indices, scale)
    for name, t in (("out", out), ("lse", lse)):
        if t is not None and not isinstance(t, torch.Tensor):
            raise TypeError(f"{name} must be a tensor or None, got {type(t).__name__}")
    own_out, own_lse = sparse_outputs(q)
    out = own_out if out is None else out
    lse = own_lse if lse is None else lse
    ops.sparse_fwd_kvcache_mla(q, kcache, indices, scale, out, lse)
    return out, lse


def kernel_for(q: torch.Tensor, kcache: torch.Tensor) -> str:
    """The attention kernel `mla_decode_with_kvcache` runs for these inputs: one of `KERNELS`.

    "v2" is the warp-specialised kernel (a TMA producer warp, a ring of mbarrier-guarded stages,
    the query tiles of an SM part as one cluster sharing every key tile). It is chosen, with
    VELKO_MLA_KERNEL unset or v2, wherever it applies: a build that can run it, and q (with its
    heads folded into rows) and kcache addressable by TMA tensor maps over (576, heads, rows,
    outer): 16-byte aligned addresses, strides of 16-byte multiples, each covering the dimensions
    below it, no empty dimension (so not a cache of 0 pages, nor, for example, the folded view of q with several key/value heads and one
    query position, whose rows lie inside its heads); elsewhere "v1". VELKO_MLA_KERNEL=v1 always
    gives "v1"; a value that names no kernel raises ValueError listing the valid ones. The answer
    is the operator's own choice (its kernel table), from shapes, strides and addresses alone.
    An FP8 cache (see `mla_decode_with_kvcache`) has its own kernel, "fp8", run for no other cache.
    """
    return ops.attention_kernel(q, _checks.cache_4d(kcache, ROW_BYTES.get(cache_layout(kcache), HEAD_DIM)))
