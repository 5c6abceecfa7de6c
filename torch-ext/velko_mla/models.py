"""Decode of transformers' latent-attention models through velko.

A latent-attention layer caches, per token, the normalised latent c (kv_lora_rank = 512 wide)
and the rope key k_rope after rotation (qk_rope_head_dim = 64 wide): one 576-element row of
velko's paged cache. The per-head keys and values are linear in c, through the layer's
kv_b_proj weight, viewed per head as [W_UK; W_UV] ([heads, qk_nope_head_dim + v_head_dim, 512]):

    k_h = [W_UK_h c | k_rope]        v_h = W_UV_h c

so a head's score q_h . k_h = (q_nope_h W_UK_h) . c + q_rope_h . k_rope, and its output
softmax(...) V_h = W_UV_h (softmax(...) C). A decode step therefore gives velko the query row
[q_nope_h W_UK_h | q_rope_h] (576 wide) per head, and maps velko's 512-wide output o_h back
through o_h W_UV_hᵀ before the model's o_proj. The softmax scale is the model's own, from its
query-key head size before absorption (see `softmax_scale`).

    from velko_mla import models
    runner = models.attach(model, num_pages=64)         # hooks the model's attention layers
    tokens = models.generate(runner, [[1, 2, 3], [4, 5]], max_new_tokens=16)   # greedy

`attach` reads the geometry from the model's config and refuses what velko does not serve;
`attach(..., layout="fp8_656")` (or "fp8_576" with kv_scale=) keeps the caches in an FP8 layout,
quantising every row as it is written.
Prefill runs the model's own attention over the prompt and writes its rows into the cache; each
decode step builds velko's schedule once (`get_mla_metadata`) and runs `mla_decode_with_kvcache`
in every layer. `prefill`, `decode` and `release` are the pieces `generate` is made of, for an
engine with requests joining and leaving (examples/continuous_batching.py).

transformers is not a dependency of velko_mla; this module imports it on first use.
Tested with transformers 5.23.0 on YoutuForCausalLM, Glm4MoeLiteForCausalLM and
LongcatFlashForCausalLM.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Optional

import torch

from . import HEAD_DIM, HEAD_DIM_V, PAGE_SIZE, backend, get_mla_metadata, mla_decode_with_kvcache
from .latent import LAYOUTS, ROW_BYTES, write_latent_rows

LATENT = HEAD_DIM_V            # the cache row's first 512 elements: the normalised latent (the value)
ROPE = HEAD_DIM - HEAD_DIM_V   # its last 64: the rope key after rotation
ATTENTION = "velko_mla"        # the name velko's decode attention is registered under in transformers


def _transformers():
    try:
        import transformers
    except ImportError as missing:
        raise ImportError("velko_mla.models needs the transformers library: "
                          "pip install transformers==5.23.0") from missing
    return transformers


@dataclasses.dataclass(frozen=True)
class Geometry:
    """The attention geometry of a model, as its config gives it."""
    heads: int
    kv_lora_rank: int
    qk_rope_head_dim: int
    qk_nope_head_dim: int
    v_head_dim: int
    softmax_scale: float


def _rope_parameters(config) -> dict:
    return getattr(config, "rope_parameters", None) or getattr(config, "rope_scaling", None) or {}


def softmax_scale(config) -> float:
    """The scale of the model's query-key products: (qk_nope_head_dim + qk_rope_head_dim) ** -0.5,
    times mscale² under long-context rope scaling, where mscale = 0.1 · mscale_all_dim · ln(factor)
    + 1 (for a factor above 1 and a nonzero mscale_all_dim; any rope type but "default"), as these
    models' attention computes it. The rope's own attention factor (a yarn rope's `mscale`) is not
    in it: the model multiplies cos and sin by that, so it is already in the rotated query and in
    the cached rope key."""
    head_dim = getattr(config, "qk_head_dim", None) or config.qk_nope_head_dim + config.qk_rope_head_dim
    scale = head_dim ** -0.5
    rope = _rope_parameters(config)
    if rope.get("rope_type", rope.get("type", "default")) != "default":
        all_dim, factor = rope.get("mscale_all_dim", 0), rope.get("factor", 1.0)
        if all_dim and factor > 1:
            mscale = 0.1 * all_dim * math.log(factor) + 1.0
            scale *= mscale * mscale
    return scale


def geometry(config) -> Geometry:
    """The geometry of a latent-attention config; ValueError saying why velko cannot serve another."""
    names = ("num_attention_heads", "kv_lora_rank", "qk_rope_head_dim", "qk_nope_head_dim", "v_head_dim")
    missing = [n for n in names if getattr(config, n, None) is None]
    if missing:
        raise ValueError(f"{type(config).__name__} is not a latent-attention config: it has no "
                         f"{', '.join(missing)}")
    problems = []
    if config.kv_lora_rank != LATENT:
        problems.append(f"kv_lora_rank is {config.kv_lora_rank}, but velko's cache rows hold a latent of "
                        f"{LATENT} (the value columns of its kernel)")
    if config.qk_rope_head_dim != ROPE:
        problems.append(f"qk_rope_head_dim is {config.qk_rope_head_dim}, but velko's cache rows hold a rope "
                        f"key of {ROPE} after the latent (576 = {LATENT} + {ROPE})")
    head_dim = getattr(config, "qk_head_dim", None)
    if head_dim is not None and head_dim != config.qk_nope_head_dim + config.qk_rope_head_dim:
        problems.append(f"qk_head_dim is {head_dim}, not qk_nope_head_dim + qk_rope_head_dim = "
                        f"{config.qk_nope_head_dim + config.qk_rope_head_dim}")
    if problems:
        raise ValueError(f"velko cannot serve this {type(config).__name__}: " + "; ".join(problems))
    return Geometry(config.num_attention_heads, config.kv_lora_rank, config.qk_rope_head_dim,
                    config.qk_nope_head_dim, config.v_head_dim, softmax_scale(config))


@dataclasses.dataclass
class Request:
    """One sequence: its tokens (prompt and generated), the cache pages that hold its rows in
    token order, and how many of its tokens have their rows in the cache (all but the last one
    between steps: the last token's rows are written by the step that consumes it)."""
    tokens: list[int]
    pages: list[int] = dataclasses.field(default_factory=list)
    cached: int = 0


@dataclasses.dataclass
class Runner:
    """A model with velko's decode attention attached: the latent cache of every attention layer
    ([num_pages, 64, 576] each, or the FP8 layout's rows; indexed by the layer's layer_idx), the
    free pages, the geometry, the dtype of velko's queries, and the FP8 layout and its scale."""
    model: torch.nn.Module
    geometry: Geometry
    caches: dict[int, torch.Tensor]
    free_pages: list[int]
    hooks: list
    step: Optional["_Step"] = None
    dtype: Optional[torch.dtype] = None           # velko's queries (and a 16-bit cache)
    layout: Optional[str] = None                  # None: a 16-bit cache; "fp8_656" or "fp8_576"
    kv_scale: Optional[float] = None              # the scale of an fp8_576 cache


@dataclasses.dataclass
class _Step:
    """What one forward pass through the hooked layers needs: the cache rows its tokens go to
    and, for a decode step, velko's arguments."""
    runner: Runner
    slots: torch.Tensor                           # int64 [tokens]: page * 64 + row of every new token
    positions: torch.Tensor                       # int64 [batch, tokens]: the new tokens' positions
    block_table: Optional[torch.Tensor] = None    # int32 [batch, max_pages]
    seqlens_k: Optional[torch.Tensor] = None      # int32 [batch], this step's token included
    schedule: Optional[tuple[torch.Tensor, torch.Tensor]] = None


class _CacheWriter:
    """Stands in for transformers' cache inside a hooked attention layer, which hands its cache
    the normalised latent and the rotated rope key of the new tokens (`update`): they become cache
    rows. The layer goes on with what `update` returns: the new tokens' own latents, which is the
    whole prompt at prefill; at a decode step velko's attention reads the cache instead."""

    def __init__(self, step: _Step):
        self.step = step

    def update(self, latent: torch.Tensor, k_rope: torch.Tensor, layer_idx: int, *args, **kwargs):
        # latent [batch, 1, tokens, 512], k_rope [batch, 1, tokens, 64]
        if latent.dim() != 4 or latent.shape[1] != 1 or latent.shape[-1] != LATENT or k_rope.shape[-1] != ROPE:
            raise RuntimeError(f"velko_mla.models: layer {layer_idx} caches tensors of shapes "
                               f"{tuple(latent.shape)} and {tuple(k_rope.shape)}, not the latent "
                               f"[batch, 1, tokens, {LATENT}] and rope key [batch, 1, tokens, {ROPE}] "
                               f"this adapter expects (transformers 5.23's latent cache)")
        runner = self.step.runner
        cache = runner.caches[layer_idx]                                         # [pages, 64, row]
        rows = torch.cat([latent, k_rope], dim=-1)[:, 0]                         # [batch, tokens, 576]
        if runner.layout is None:
            cache.view(-1, HEAD_DIM)[self.step.slots] = rows.reshape(-1, HEAD_DIM).to(cache.dtype)
        else:  # quantised from the model's own precision, as an engine writes its FP8 cache
            write_latent_rows(cache, self.step.block_table, self.step.positions, rows, runner.layout,
                              runner.kv_scale)
        return latent, k_rope


def _velko_attention(module, query, key, value, attention_mask, scaling=None, dropout=0.0,
                     velko_mla_step: Optional[_Step] = None, **kwargs):
    """The decode attention of one layer through velko, in transformers' attention interface.

    query [batch, heads, 1, qk_nope + 64] is the model's own (rope and any scaling of its
    architecture applied); key and value, the new token's expansion, are not needed."""
    step = velko_mla_step
    g = step.runner.geometry
    batch, heads, seqlen_q, _ = query.shape
    q_nope, q_rope = query.split([g.qk_nope_head_dim, g.qk_rope_head_dim], dim=-1)   # [b, h, 1, nope], [b, h, 1, 64]
    w_kv = module.kv_b_proj.weight.view(heads, g.qk_nope_head_dim + g.v_head_dim, g.kv_lora_rank)
    w_uk, w_uv = w_kv[:, :g.qk_nope_head_dim], w_kv[:, g.qk_nope_head_dim:]           # [h, nope, 512], [h, v, 512]
    cache = step.runner.caches[module.layer_idx]                                      # [pages, 64, 576]
    q_latent = torch.einsum("bhsn,hnc->bshc", q_nope, w_uk)                          # [b, 1, h, 512]
    q = torch.cat([q_latent, q_rope.transpose(1, 2)], dim=-1).to(step.runner.dtype)  # [b, 1, h, 576]
    meta, splits = step.schedule
    out, _ = mla_decode_with_kvcache(q, cache, step.block_table, step.seqlens_k, HEAD_DIM_V, meta, splits,
                                     softmax_scale=g.softmax_scale, causal=False,
                                     kv_scale=step.runner.kv_scale)                   # [b, 1, h, 512]
    out = torch.einsum("bshc,hvc->bshv", out.to(w_uv.dtype), w_uv)                   # [b, 1, h, v]
    return out, None


def _attention_layers(model) -> list[torch.nn.Module]:
    return [m for m in model.modules() if hasattr(m, "kv_b_proj") and hasattr(m, "kv_a_proj_with_mqa")]


def attach(model, num_pages: int, dtype: Optional[torch.dtype] = None, layout: Optional[str] = None,
           kv_scale: Optional[float] = None) -> Runner:
    """Hooks velko's decode attention into a latent-attention model of transformers.

    Args:
        model: a causal LM of transformers whose attention layers cache the latent (such as
            YoutuForCausalLM or Glm4MoeLiteForCausalLM), on the device velko runs on (a Hopper
            GPU; the CPU for the simulator build).
        num_pages: pages of 64 tokens in every layer's cache; the requests' pages come from them.
        dtype: of the cache and of velko's queries, torch.bfloat16 or torch.float16. By default
            bfloat16 for a bfloat16 model and float16 otherwise: its 10-bit mantissa keeps the
            cached rows 8 times closer to a float32 model's than bfloat16 does, and the rows fit
            its range (the latent is RMS-normalised). With an FP8 cache, the queries' dtype.
        layout: None (default) for a cache of dtype; "fp8_656" or "fp8_576" for an FP8 cache in
            that layout (see velko_mla.latent), whose rows are quantised from the model's own
            precision as they are written (`write_latent_rows`).
        kv_scale: the scale of an fp8_576 cache (value = e4m3 x kv_scale), default 1.0: the
            normalised latent and the rope key, divided by it, must fit e4m3's +-448 (larger
            values saturate). None for the other caches.

    Raises ValueError, before anything is allocated, for a geometry velko does not serve (saying
    why), a model without latent-attention layers, a scale that differs from the layers' own,
    a layout velko does not know or a kv_scale it does not take, or a device of another backend. The model itself runs as before (its own `generate` is
    untouched) until `detach`.
    """
    transformers = _transformers()
    g = geometry(model.config)
    layers = _attention_layers(model)
    if not layers:
        raise ValueError(f"{type(model).__name__} has no latent-attention layers "
                         f"(modules with kv_a_proj_with_mqa and kv_b_proj)")
    for layer in layers:
        if not math.isclose(getattr(layer, "scaling", g.softmax_scale), g.softmax_scale, rel_tol=1e-6):
            raise ValueError(f"layer {layer.layer_idx} of {type(model).__name__} scales its scores by "
                             f"{layer.scaling}, but its config gives {g.softmax_scale}: an attention "
                             f"this adapter does not know")
    device = next(model.parameters()).device
    if dtype is None:
        dtype = torch.bfloat16 if next(model.parameters()).dtype == torch.bfloat16 else torch.float16
    if dtype not in (torch.bfloat16, torch.float16):
        raise ValueError(f"dtype must be torch.bfloat16 or torch.float16 (velko's cache), got {dtype}")
    if num_pages < 1:
        raise ValueError(f"num_pages must be at least 1, got {num_pages}")
    if layout is not None and layout not in LAYOUTS:
        raise ValueError(f"layout must be None (a {dtype} cache) or one of {', '.join(map(repr, LAYOUTS))}, "
                         f"got {layout!r}")
    if layout == "fp8_576":
        kv_scale = 1.0 if kv_scale is None else kv_scale
        if isinstance(kv_scale, bool) or not isinstance(kv_scale, (int, float)) or not 0 < kv_scale < math.inf:
            raise ValueError(f"kv_scale must be a positive finite number, got {kv_scale!r}")
        kv_scale = float(kv_scale)
    elif kv_scale is not None:
        raise ValueError(f"kv_scale is the scale of an fp8_576 cache; this cache is {layout or dtype}")
    wanted = "cuda" if backend == "cuda" else "cpu"
    if device.type != wanted:
        raise ValueError(f"the model is on {device}, but the loaded velko build ({backend}) runs on "
                         f"{wanted} tensors: move the model there")
    transformers.AttentionInterface.register(ATTENTION, _velko_attention)
    runner = Runner(model, g, {}, list(range(num_pages)), [], dtype=dtype, layout=layout, kv_scale=kv_scale)
    row, cache_dtype = HEAD_DIM, dtype
    if layout is not None:
        row, cache_dtype = ROW_BYTES[layout], torch.uint8 if layout == "fp8_656" else torch.float8_e4m3fn
    for layer in layers:
        runner.caches[layer.layer_idx] = torch.zeros(num_pages, PAGE_SIZE, row, dtype=cache_dtype, device=device)
        runner.hooks.append(layer.register_forward_pre_hook(_hook(runner), with_kwargs=True))
    return runner


def _hook(runner: Runner):
    def hand_over(module, args, kwargs):
        if runner.step is None:
            return None
        return args, dict(kwargs, past_key_values=_CacheWriter(runner.step), velko_mla_step=runner.step)
    return hand_over


def detach(runner: Runner) -> None:
    """Removes the hooks: the model is as it was before `attach`."""
    for hook in runner.hooks:
        hook.remove()
    runner.hooks.clear()


def _reserve(runner: Runner, request: Request, tokens: int) -> None:
    """Gives the request the pages its first `tokens` tokens need."""
    need = -(-tokens // PAGE_SIZE) - len(request.pages)
    if need > len(runner.free_pages):
        raise RuntimeError(f"out of cache pages: a request of {tokens} tokens needs {need} more, "
                           f"{len(runner.free_pages)} are free (attach with more num_pages, or release requests)")
    for _ in range(max(need, 0)):
        request.pages.append(runner.free_pages.pop())


def _slots(request: Request, start: int, stop: int) -> list[int]:
    """Cache rows (page * 64 + row of the flattened cache) of the request's tokens [start, stop)."""
    return [request.pages[t // PAGE_SIZE] * PAGE_SIZE + t % PAGE_SIZE for t in range(start, stop)]


def release(runner: Runner, request: Request) -> None:
    """Returns the request's pages to the free list."""
    runner.free_pages.extend(reversed(request.pages))
    request.pages.clear()
    request.cached = 0


def _run(runner: Runner, step: _Step, **inputs) -> torch.Tensor:
    runner.step = step
    try:
        return runner.model(**inputs, use_cache=False, logits_to_keep=1).logits[:, -1]   # [batch, vocab]
    finally:
        runner.step = None


@torch.no_grad()
def prefill(runner: Runner, request: Request) -> torch.Tensor:
    """Runs the request's uncached tokens through the model's own attention (one sequence, so no
    padding) and writes their rows into the cache. Returns the logits after its last token
    [vocab]. For a new request (nothing cached), all its tokens."""
    if request.cached or not request.tokens:
        raise ValueError("prefill takes a request with tokens and nothing cached; decode continues one")
    n = len(request.tokens)
    _reserve(runner, request, n)
    device = runner.caches[next(iter(runner.caches))].device
    step = _Step(runner, torch.tensor(_slots(request, 0, n), device=device), torch.arange(n, device=device)[None],
                 torch.tensor([request.pages], dtype=torch.int32, device=device))
    logits = _run(runner, step, input_ids=torch.tensor([request.tokens], device=device))
    request.cached = n
    return logits[0]


@torch.no_grad()
def decode(runner: Runner, requests: list[Request]) -> torch.Tensor:
    """One decode step of a batch: every request's last token (not yet cached) goes through the
    model, each layer's attention through velko against the request's cached rows and its own.
    Returns the logits [batch, vocab]; the caller appends the next tokens."""
    for r in requests:
        if r.cached != len(r.tokens) - 1:
            raise ValueError(f"decode takes requests with all tokens but the last cached; this one has "
                             f"{len(r.tokens)} tokens, {r.cached} cached (prefill it first)")
        _reserve(runner, r, r.cached + 1)
    device = runner.caches[next(iter(runner.caches))].device
    width = max(len(r.pages) for r in requests)
    block_table = torch.zeros(len(requests), width, dtype=torch.int32)       # padded with page 0: never read
    for i, r in enumerate(requests):
        block_table[i, :len(r.pages)] = torch.tensor(r.pages, dtype=torch.int32)
    seqlens_k = torch.tensor([r.cached + 1 for r in requests], dtype=torch.int32, device=device)
    # One schedule for every layer of the step. It needs only the key lengths: it is built before
    # any layer has written this step's row (the layers below a layer must run first).
    schedule = get_mla_metadata(seqlens_k, runner.geometry.heads, 1)
    slots = torch.tensor([s for r in requests for s in _slots(r, r.cached, r.cached + 1)], device=device)
    positions = torch.tensor([[r.cached] for r in requests], device=device)          # [batch, 1]
    step = _Step(runner, slots, positions, block_table.to(device), seqlens_k, schedule)
    position_ids = positions
    input_ids = torch.tensor([[r.tokens[-1]] for r in requests], device=device)     # [batch, 1]
    config = runner.model.config
    was = config._attn_implementation
    config._attn_implementation = ATTENTION
    try:
        logits = _run(runner, step, input_ids=input_ids, position_ids=position_ids)
    finally:
        config._attn_implementation = was
    for r in requests:
        r.cached += 1
    return logits


def generate(runner: Runner, prompts: list[list[int]], max_new_tokens: int) -> list[list[int]]:
    """Greedy generation of a batch of prompts (of any lengths): each prompt is prefilled on its
    own, then all decode together. Returns the new tokens of every prompt; the requests' pages
    are released at the end."""
    if max_new_tokens < 1:
        raise ValueError(f"max_new_tokens must be at least 1, got {max_new_tokens}")
    requests = [Request(list(p)) for p in prompts]
    try:
        for r in requests:
            r.tokens.append(int(prefill(runner, r).argmax()))
        for _ in range(max_new_tokens - 1):
            for r, token in zip(requests, decode(runner, requests).argmax(-1).tolist()):
                r.tokens.append(token)
    finally:
        for r in requests:
            release(runner, r)
    return [r.tokens[len(p):] for r, p in zip(requests, prompts)]
