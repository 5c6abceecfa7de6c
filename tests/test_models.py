"""velko_mla.models against transformers' own latent-attention models: greedy generation token
for token and the logits of every step, the softmax scale against the model's attention, and the
geometries velko does not serve. Tiny random float32 models built from their configs (nothing is
downloaded): 2 attention layers (LongcatFlash: one decoder layer of two), 4 heads, latent 512 +
rope 64."""

from __future__ import annotations

import math

import pytest
import torch

transformers = pytest.importorskip("transformers")

import velko_mla  # noqa: E402
from velko_mla import models  # noqa: E402
from conftest import run_python  # noqa: E402

DEVICE = "cuda" if velko_mla.backend == "cuda" else "cpu"

# Long-context rope scaling: the scale gains mscale² = (0.1 ln 8 + 1)² = 1.45.
YARN = dict(rope_type="yarn", factor=8.0, original_max_position_embeddings=64, mscale=1.0, mscale_all_dim=1.0,
            rope_theta=10000.0, beta_fast=32.0, beta_slow=1.0)
ARCHITECTURES = {
    "youtu": ("YoutuConfig", "YoutuForCausalLM", dict(q_lora_rank=None, qk_nope_head_dim=32, v_head_dim=32)),
    "glm4_moe_lite": ("Glm4MoeLiteConfig", "Glm4MoeLiteForCausalLM",
                      dict(q_lora_rank=64, qk_nope_head_dim=192, v_head_dim=256, moe_intermediate_size=64,
                           n_routed_experts=4, num_experts_per_tok=2)),
    # One decoder layer of two attention sublayers, each with its own cache (layer_idx 0 and 1).
    "longcat_flash": ("LongcatFlashConfig", "LongcatFlashForCausalLM",
                      dict(num_layers=1, ffn_hidden_size=256, q_lora_rank=64, qk_nope_head_dim=32, v_head_dim=32,
                           moe_topk=2, n_routed_experts=4, zero_expert_num=2, expert_ffn_hidden_size=64)),
}


def tiny_model(arch: str, rope: dict | None = None, **overrides):
    """Weights with std 0.1 rather than the usual 0.02: with the latter, the attention of a random
    model barely moves its tokens, and a wrong scale would go unseen; with 0.1 the scores span
    about 8 units and 5% off the scale moves the logits by 0.15 or more."""
    config_name, model_name, extra = ARCHITECTURES[arch]
    config = getattr(transformers, config_name)(**{
        **dict(vocab_size=256, hidden_size=128, intermediate_size=256, num_hidden_layers=2, num_attention_heads=4,
               num_key_value_heads=4, kv_lora_rank=512, qk_rope_head_dim=64, initializer_range=0.1,
               max_position_embeddings=512, bos_token_id=None, eos_token_id=None, pad_token_id=None),
        **({"rope_parameters": rope} if rope else {}), **extra, **overrides})
    torch.manual_seed(0)
    return getattr(transformers, model_name)(config).eval().to(DEVICE)


def model_scale(model) -> float:
    (scale,) = {layer.scaling for layer in models._attention_layers(model)}
    return scale


# A lone token, one short of a page, two pages and a bit: the decode steps cross page boundaries.
PROMPTS = [[5], list(range(3, 66)), [(7 * i) % 256 for i in range(130)]]
NEW_TOKENS = 10
# float16 cache and queries (the default for a float32 model): the logits of the decode steps
# measured within 1.3e-2 of the model's own; a scale 5% off moves them by 0.15 or more.
LOGITS_TOL = 5e-2


@pytest.mark.parametrize("arch, rope", [("youtu", None), ("youtu", YARN), ("glm4_moe_lite", YARN),
                                        ("longcat_flash", None)],
                         ids=["youtu", "youtu-yarn", "glm4_moe_lite-yarn", "longcat_flash"])
def test_greedy_generation_matches_the_models_own(arch, rope):
    model = tiny_model(arch, rope)
    theirs = [model.generate(torch.tensor([p], device=DEVICE), max_new_tokens=NEW_TOKENS, do_sample=False,
                             return_dict_in_generate=True, output_logits=True) for p in PROMPTS]
    runner = models.attach(model, num_pages=9)
    requests = [models.Request(list(p)) for p in PROMPTS]
    logits = [[models.prefill(runner, r)] for r in requests]
    for r, l in zip(requests, logits):
        r.tokens.append(int(l[0].argmax()))
    for _ in range(NEW_TOKENS - 1):
        step = models.decode(runner, requests)                                  # [batch, vocab]
        for i, r in enumerate(requests):
            logits[i].append(step[i])
            r.tokens.append(int(step[i].argmax()))
    for p, r, l, t in zip(PROMPTS, requests, logits, theirs):
        assert r.tokens[len(p):] == t.sequences[0, len(p):].tolist(), f"prompt of {len(p)}"
        err = (torch.stack(l).float() - torch.cat(t.logits).float()).abs().max().item()
        assert err <= LOGITS_TOL, f"prompt of {len(p)}: logits {err:.2e} from the model's own"
    used = {page for r in requests for page in r.pages}
    assert len(used) == 1 + 2 + 3 and len(runner.free_pages) == 9 - len(used)
    for r in requests:
        models.release(runner, r)
    assert sorted(runner.free_pages) == list(range(9))
    # generate() is the same loop; after detach the model is its own again.
    assert models.generate(runner, PROMPTS[:2], 3) == [t.sequences[0, len(p):len(p) + 3].tolist()
                                                      for p, t in zip(PROMPTS[:2], theirs)]
    models.detach(runner)
    assert not any(m._forward_pre_hooks for m in models._attention_layers(model))


@pytest.mark.parametrize("arch", sorted(ARCHITECTURES))
@pytest.mark.parametrize("rope, mscale", [
    (None, 1.0),
    (YARN, 1.0 + 0.1 * math.log(8.0)),
    ({**YARN, "factor": 40.0, "mscale_all_dim": 0.707}, 1.0 + 0.1 * 0.707 * math.log(40.0)),
    ({**YARN, "mscale_all_dim": 0.0}, 1.0),          # no mscale_all_dim: the rope's factor stays in cos/sin
    ({"rope_type": "linear", "factor": 4.0, "rope_theta": 10000.0}, 1.0),
], ids=["no-scaling", "yarn", "yarn-40", "yarn-no-all-dim", "linear"])
def test_softmax_scale_is_the_models_own(arch, rope, mscale):
    model = tiny_model(arch, rope)
    g = models.geometry(model.config)
    head_dim = g.qk_nope_head_dim + g.qk_rope_head_dim
    assert g.softmax_scale == pytest.approx(model_scale(model), rel=1e-12)
    assert g.softmax_scale == pytest.approx(head_dim ** -0.5 * mscale ** 2, rel=1e-12)


@pytest.mark.parametrize("overrides, message", [
    (dict(kv_lora_rank=256), "kv_lora_rank is 256, but velko's cache rows hold a latent of 512"),
    (dict(qk_rope_head_dim=32), "qk_rope_head_dim is 32, but velko's cache rows hold a rope key of 64"),
])
def test_unsupported_geometry_is_refused_with_the_reason(overrides, message):
    model = tiny_model("youtu", **overrides)
    with pytest.raises(ValueError, match=message):
        models.attach(model, num_pages=4)
    assert not any(m._forward_pre_hooks for m in models._attention_layers(model))


def test_a_model_without_latent_attention_is_refused():
    config = transformers.LlamaConfig(vocab_size=64, hidden_size=64, intermediate_size=64, num_hidden_layers=1,
                                      num_attention_heads=4, num_key_value_heads=4)
    with pytest.raises(ValueError, match="LlamaConfig is not a latent-attention config: it has no kv_lora_rank"):
        models.attach(transformers.LlamaForCausalLM(config), num_pages=4)


def test_running_out_of_pages_names_the_need():
    runner = models.attach(tiny_model("youtu"), num_pages=1)
    with pytest.raises(RuntimeError, match="out of cache pages: a request of 65 tokens needs 2 more, 1 are free"):
        models.prefill(runner, models.Request(list(range(65))))


def test_without_transformers_the_import_error_names_the_install():
    done = run_python("import sys; sys.modules['transformers'] = None\n"
                      "import torch, velko_mla.models as m\n"
                      "m.attach(torch.nn.Linear(1, 1), num_pages=1)")
    assert "ImportError: velko_mla.models needs the transformers library: pip install transformers==5.23.0" \
        in done.stderr, done.stderr[-2000:]


# ------------------------------------------------------------------------------------------------
# FP8 caches: rows quantised as they are written, decode through the FP8 operator.

FP8_OP_BUILT = hasattr(velko_mla.ops, "mha_fwd_kvcache_mla_fp8")
FP8_CACHES = [("fp8_656", None), ("fp8_576", 1 / 32)]   # 1/32: the rows (|x| < 8) reach e4m3's normal range


def dequantizing_operator(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                          tile_scheduler_metadata, num_splits, kv_scale, fp8_math, out, lse):
    """A stand-in for the FP8 operator: the 16-bit operator over the dequantised cache."""
    from velko_mla.latent import cache_layout

    rows = velko_mla.dequantize_latent(kcache, cache_layout(kcache), None if kv_scale is None else kv_scale.item(),
                                       dtype=q.dtype)
    velko_mla.ops.mha_fwd_kvcache_mla_out(q, rows, rows[..., :head_size_v], head_size_v, seqlens_k, block_table,
                                          softmax_scale, is_causal, tile_scheduler_metadata, num_splits, out, lse)


def teacher_forced_logits(runner, theirs):
    """The runner's logits of every step, fed the model's own tokens (so that the steps stay
    comparable when a token would differ); the requests stay cached."""
    requests = [models.Request(t.sequences[0, :len(p)].tolist()) for p, t in zip(PROMPTS, theirs)]
    logits = [[models.prefill(runner, r)] for r in requests]
    for step in range(1, NEW_TOKENS):
        for r, p, t in zip(requests, PROMPTS, theirs):
            r.tokens.append(int(t.sequences[0, len(p) + step - 1]))
        for i, row in enumerate(models.decode(runner, requests)):
            logits[i].append(row)
    return requests, logits


def round_tripped_rows(layout, kv_scale):
    """A cache writer for a 16-bit runner that stores the rows an FP8 cache would mean."""
    write = models._CacheWriter.update

    def update(self, latent, k_rope, layer_idx, *args, **kwargs):
        rows = torch.cat([latent, k_rope], dim=-1)
        rows = velko_mla.dequantize_latent(velko_mla.quantize_latent(rows, layout, kv_scale), layout, kv_scale)
        write(self, rows[..., :512], rows[..., 512:], layer_idx, *args, **kwargs)
        return latent, k_rope
    return update


@pytest.mark.parametrize("operator", [
    "stand-in",
    pytest.param("kernel", marks=pytest.mark.skipif(
        not FP8_OP_BUILT, reason="this build has no FP8 kernel (mha_fwd_kvcache_mla_fp8); the stand-in runs")),
])
@pytest.mark.parametrize("layout,kv_scale", FP8_CACHES, ids=[c[0] for c in FP8_CACHES])
def test_fp8_cache_decodes_as_a_16bit_cache_of_the_same_rows(layout, kv_scale, operator, monkeypatch):
    """The adapter quantises every row into its page and decodes with the cache's scale: its logits
    are those of a float16 cache holding the dequantised rows. (Against the float32 model's own
    they move by up to 0.95, logits of spread 2.3: e4m3 keeps 3 mantissa bits, and this model's
    0.1-std weights amplify.)"""
    model = tiny_model("youtu", YARN)
    theirs = [model.generate(torch.tensor([p], device=DEVICE), max_new_tokens=NEW_TOKENS, do_sample=False,
                             return_dict_in_generate=True) for p in PROMPTS]
    with monkeypatch.context() as patch:
        patch.setattr(models._CacheWriter, "update", round_tripped_rows(layout, kv_scale))
        plain = models.attach(model, num_pages=9)
        plain_requests, want_logits = teacher_forced_logits(plain, theirs)
        models.detach(plain)
    if operator == "stand-in":
        monkeypatch.setattr(velko_mla._functional, "fp8_operator", lambda: dequantizing_operator)
        monkeypatch.setattr(velko_mla, "fp8_operator", lambda: dequantizing_operator)
    runner = models.attach(model, num_pages=9, layout=layout, kv_scale=kv_scale)
    requests, logits = teacher_forced_logits(runner, theirs)
    assert runner.caches[0].dtype == (torch.uint8 if layout == "fp8_656" else torch.float8_e4m3fn)
    for r, pr, got, want in zip(requests, plain_requests, logits, want_logits):
        n = len(r.tokens)
        err = (torch.stack(got) - torch.stack(want)).abs().max().item()
        assert err <= LOGITS_TOL, f"request of {n} tokens: logits {err:.2e} from the 16-bit cache's"
        # The first layer's rows depend on no attention: the float16 rows, to float16's rounding
        # (half a step; 2^-25 among its subnormals), at every position.
        rows = velko_mla.dequantize_latent(runner.caches[0][r.pages].flatten(0, 1)[:n], layout, kv_scale,
                                           dtype=torch.float64)                          # [n, 576]
        plain_rows = plain.caches[0][pr.pages].flatten(0, 1)[:n].double()
        diff = (rows - plain_rows).abs()
        assert (diff <= torch.clamp(plain_rows.abs() * 2.0 ** -11, min=2.0 ** -25)).all(), f"request of {n} tokens"


@pytest.mark.parametrize("kwargs,message", [
    (dict(layout="fp8"), "layout must be None (a torch.float16 cache) or one of 'fp8_656', 'fp8_576', got 'fp8'"),
    (dict(layout="fp8_656", kv_scale=1.0), "kv_scale is the scale of an fp8_576 cache; this cache is fp8_656"),
    (dict(kv_scale=1.0), "kv_scale is the scale of an fp8_576 cache; this cache is torch.float16"),
    (dict(layout="fp8_576", kv_scale=0.0), "kv_scale must be a positive finite number, got 0.0"),
])
def test_fp8_cache_options_are_checked(kwargs, message):
    with pytest.raises(ValueError) as info:
        models.attach(tiny_model("youtu"), num_pages=4, **kwargs)
    assert str(info.value) == message
