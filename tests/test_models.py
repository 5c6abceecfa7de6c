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
