"""Greedy generation of a transformers latent-attention model with velko's decode attention,
checked token for token against the model's own `generate`, with its speed.

    python examples/generate.py                               # a small random model, no download
    python examples/generate.py --arch glm4_moe_lite          # the same of another architecture
    python examples/generate.py --model <hub name or folder>  # a model of your own (float32 here)

Prefill runs the model's own attention; every decode step runs velko (one schedule per step, one
call per attention layer) against a paged latent cache. Needs transformers (pip install
transformers==5.23.0).
"""

from __future__ import annotations

import argparse
import time

import torch

import velko_mla
from velko_mla import models

# Small random models of the architectures velko_mla.models is tested with: 2 layers, 4 heads,
# latent 512 + rope 64 as the full-size models have it; Glm4MoeLite with its 192-wide nope and
# 256-wide value heads. Weights a few times larger than the usual initialisation, so that the
# attention shapes the tokens (with std 0.02 a random model's tokens barely depend on it).
ARCHITECTURES = {
    "youtu": ("YoutuConfig", "YoutuForCausalLM",
              dict(q_lora_rank=None, qk_nope_head_dim=32, v_head_dim=32)),
    "glm4_moe_lite": ("Glm4MoeLiteConfig", "Glm4MoeLiteForCausalLM",
                      dict(q_lora_rank=64, qk_nope_head_dim=192, v_head_dim=256, moe_intermediate_size=64,
                           n_routed_experts=4, num_experts_per_tok=2)),
}


def tiny_model(arch: str, seed: int = 0, initializer_range: float = 0.1, **overrides):
    """A float32 random model of `arch`, built from its config (nothing is downloaded)."""
    import transformers

    config_name, model_name, extra = ARCHITECTURES[arch]
    config = getattr(transformers, config_name)(
        vocab_size=256, hidden_size=128, intermediate_size=256, num_hidden_layers=2, num_attention_heads=4,
        num_key_value_heads=4, kv_lora_rank=512, qk_rope_head_dim=64, initializer_range=initializer_range,
        bos_token_id=None, eos_token_id=None, pad_token_id=None, **{**extra, **overrides})
    torch.manual_seed(seed)
    return getattr(transformers, model_name)(config).eval()


def load(name: str | None, arch: str):
    if name is None:
        return tiny_model(arch)
    import transformers

    return transformers.AutoModelForCausalLM.from_pretrained(name, dtype=torch.float32).eval()


def device() -> torch.device:
    """The simulator's tensors are CPU tensors."""
    return torch.device("cuda" if velko_mla.backend == "cuda" else "cpu")


def where() -> str:
    if velko_mla.backend == "cuda":
        return f"on {torch.cuda.get_device_name()}"
    return "on the CPU simulator (a simulator figure, not a GPU one)"


def reference(model, prompt: list[int], new_tokens: int) -> list[int]:
    """The model's own greedy continuation (it may stop early at an end-of-sequence token)."""
    ids = torch.tensor([prompt], device=next(model.parameters()).device)
    out = model.generate(ids, max_new_tokens=new_tokens, do_sample=False)
    return out[0, len(prompt):].tolist()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", help="hub name or local folder (default: a small random model)")
    parser.add_argument("--arch", default="youtu", choices=sorted(ARCHITECTURES),
                        help="architecture of the random model")
    parser.add_argument("--prompt-lens", default="5,70,130", help="comma-separated prompt lengths")
    parser.add_argument("--new-tokens", type=int, default=16)
    parser.add_argument("--no-check", action="store_true", help="skip the comparison with model.generate")
    args = parser.parse_args()

    model = load(args.model, args.arch).to(device())
    lens = [int(n) for n in args.prompt_lens.split(",")]
    g = torch.Generator().manual_seed(1)
    vocab = model.config.vocab_size
    prompts = [torch.randint(0, vocab, (n,), generator=g).tolist() for n in lens]
    pages = sum(-(-(n + args.new_tokens) // velko_mla.PAGE_SIZE) for n in lens)
    runner = models.attach(model, num_pages=pages)
    g_ = runner.geometry
    print(f"{type(model).__name__}: {g_.heads} heads, nope {g_.qk_nope_head_dim} + rope {g_.qk_rope_head_dim}, "
          f"value {g_.v_head_dim}, latent {g_.kv_lora_rank}, softmax scale {g_.softmax_scale:.6g}; "
          f"velko {velko_mla.backend}")

    requests = [models.Request(list(p)) for p in prompts]
    start = time.perf_counter()
    for r in requests:
        r.tokens.append(int(models.prefill(runner, r).argmax()))
    prefilled = time.perf_counter()
    for _ in range(args.new_tokens - 1):
        for r, token in zip(requests, models.decode(runner, requests).argmax(-1).tolist()):
            r.tokens.append(token)
    if velko_mla.backend == "cuda":
        torch.cuda.synchronize()
    done = time.perf_counter()
    steps = args.new_tokens - 1
    print(f"prefill of {sum(lens)} tokens: {prefilled - start:.2f} s; {steps} decode steps of batch "
          f"{len(requests)}: {steps * len(requests) / (done - prefilled):.1f} tokens per second {where()}")

    ok = True
    for p, r in zip(prompts, requests):
        ours = r.tokens[len(p):]
        line = f"  prompt of {len(p)}: {ours}"
        if not args.no_check:
            theirs = reference(model, p, args.new_tokens)
            same = ours[:len(theirs)] == theirs
            ok &= same
            line = f"  {'ok      ' if same else 'MISMATCH'} prompt of {len(p)}: {ours}"
            if not same:
                line += f"\n           model.generate: {theirs}"
        print(line)
        models.release(runner, r)
    if not ok:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
