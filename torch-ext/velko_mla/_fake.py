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


# The schemas mark the inputs `Tensor!` and return `Tensor[]`, a form torch.compile cannot
# functionalize on its own. Neither operator writes its inputs, so under functionalization they
# run on the unwrapped tensors and their fresh results are wrapped.
def _functionalize(op_name: str):
    op = getattr(getattr(torch.ops, NAMESPACE), op_name).default

    def kernel(*args):
        unwrapped = []
        for a in args:
            if isinstance(a, torch.Tensor) and torch._is_functional_tensor(a):
                torch._sync(a)
                a = torch._from_functional_tensor(a)
            unwrapped.append(a)
        with torch._C._ExcludeDispatchKeyGuard(torch._C.DispatchKeySet(torch._C.DispatchKey.Functionalize)):
            outs = op(*unwrapped)
        return [torch._to_functional_tensor(o) for o in outs]

    torch.library.impl(f"{NAMESPACE}::{op_name}", "Functionalize")(kernel)


_functionalize("get_mla_metadata")
_functionalize("mha_fwd_kvcache_mla")
