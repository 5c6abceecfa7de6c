"""Continuous batching on top of velko_mla.models: requests join the running batch when they
arrive (and pages are free), leave when they have their tokens, and their pages go back to the
pool, poisoned with NaN so that a page read after it was freed would spoil the results. Every
request's tokens are checked against the model's own `generate`.

    python examples/continuous_batching.py [--arch glm4_moe_lite] [--requests 8]
"""

from __future__ import annotations

import argparse
import time

import torch

import velko_mla
from velko_mla import models
from generate import ARCHITECTURES, device, reference, tiny_model, where


def pages_for(tokens: int) -> int:
    return -(-tokens // velko_mla.PAGE_SIZE)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default="youtu", choices=sorted(ARCHITECTURES))
    parser.add_argument("--requests", type=int, default=8)
    parser.add_argument("--max-batch", type=int, default=3)
    parser.add_argument("--pages", type=int, default=6, help="cache pages per layer (few, so they are reused)")
    args = parser.parse_args()

    model = tiny_model(args.arch).to(device())
    runner = models.attach(model, num_pages=args.pages)
    g = torch.Generator().manual_seed(2)
    # (arrival step, prompt, new tokens): prompts of 1 to 100 tokens, some crossing a page.
    queue = []
    for i in range(args.requests):
        n = int(torch.randint(1, 100, (1,), generator=g))
        queue.append((2 * i, torch.randint(0, model.config.vocab_size, (n,), generator=g).tolist(),
                      int(torch.randint(3, 10, (1,), generator=g))))
    waiting, running, finished = list(queue), [], []
    pages_used, step, decode_time, decoded = set(), 0, 0.0, 0
    while waiting or running:
        # Join: arrived requests while the batch has room and the pool the pages for all their tokens
        # beside the pages the running requests will still take.
        promised = sum(pages_for(len(p) + b) - len(r.pages) for r, p, b in running)
        while (waiting and waiting[0][0] <= step and len(running) < args.max_batch
               and pages_for(len(waiting[0][1]) + waiting[0][2]) + promised <= len(runner.free_pages)):
            _, prompt, budget = waiting.pop(0)
            r = models.Request(list(prompt))
            r.tokens.append(int(models.prefill(runner, r).argmax()))
            running.append((r, prompt, budget))
            promised += pages_for(len(prompt) + budget) - len(r.pages)
            print(f"step {step:3d}: join   prompt of {len(prompt):3d} on pages {r.pages}")
        if running:
            start = time.perf_counter()
            logits = models.decode(runner, [r for r, _, _ in running])
            decode_time += time.perf_counter() - start
            decoded += len(running)
            for (r, _, _), token in zip(running, logits.argmax(-1).tolist()):
                r.tokens.append(token)
                pages_used.update(r.pages)
        # Leave: requests with all their tokens give their pages back, poisoned.
        for entry in [e for e in running if len(e[0].tokens) - len(e[1]) >= e[2]]:
            r, prompt, budget = entry
            running.remove(entry)
            for cache in runner.caches.values():
                cache[r.pages] = float("nan")
            print(f"step {step:3d}: leave  prompt of {len(prompt):3d}, pages {r.pages} freed")
            finished.append((prompt, r.tokens[len(prompt):len(prompt) + budget]))
            models.release(runner, r)
        step += 1

    print(f"{len(finished)} requests in {step} steps over {len(pages_used)} distinct pages of {args.pages}; "
          f"{decoded / decode_time:.1f} decoded tokens per second {where()}")
    ok = True
    for prompt, ours in finished:
        theirs = reference(model, prompt, len(ours))
        same = ours == theirs
        ok &= same
        print(f"  {'ok      ' if same else 'MISMATCH'} prompt of {len(prompt)}: {ours}"
              + ("" if same else f"\n           model.generate: {theirs}"))
    if not ok:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
