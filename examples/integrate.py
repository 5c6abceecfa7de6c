"""How a serving engine's state becomes the operators' arguments, step by step.

    python examples/integrate.py

A toy engine with two layers and a paged latent cache per layer: requests arrive with a prompt,
decode a token per step and leave. Each step it
  1. writes the new tokens' latents through the slot mapping (slot = page * 64 + row),
  2. fills a block table and key lengths of fixed size, padded past the live requests,
  3. builds one schedule for the step (after this step's token is in the cache) and runs every
     layer with it,
and on a GPU it captures the step once in a CUDA graph over fixed-size buffers and replays it. It
checks each layer's output against a float64 reference computed from the latents each request
was given, kept apart from the cache, so a wrong page, row or padding shows up.
"""

from __future__ import annotations

import torch

import velko_mla
from common import LSE_TOL, OUT_TOL, PAGE, SCALE, device, errors

LAYERS, HEADS = 2, 16        # this rank's 16 of the model's 128 heads (tensor parallel over 8)
MAX_BATCH, MAX_PAGES = 4, 8  # the fixed sizes of the step's buffers: 4 requests of up to 512 tokens
NUM_PAGES = 20


class Engine:
    def __init__(self, dev: torch.device):
        self.dev = dev
        self.gen = torch.Generator().manual_seed(3)
        # One paged cache per layer: [pages, 64, 1, 576], a latent row per token.
        self.kcache = [torch.zeros(NUM_PAGES, PAGE, 1, 576, dtype=torch.bfloat16, device=dev)
                       for _ in range(LAYERS)]
        self.free_pages = list(range(NUM_PAGES))[::-1]
        self.pages: dict[str, list[int]] = {}   # request -> its pages, in order
        self.length: dict[str, int] = {}        # request -> tokens in the cache
        self.latents: dict[str, list[torch.Tensor]] = {}  # request -> [tokens, 576] per layer
        # The step's inputs, allocated once at their largest size: a captured graph reads them
        # at fixed addresses, and the engine refills them in place before every step.
        self.q = torch.zeros(LAYERS, MAX_BATCH, 1, HEADS, 576, dtype=torch.bfloat16, device=dev)
        self.block_table = torch.zeros(MAX_BATCH, MAX_PAGES, dtype=torch.int32, device=dev)
        self.seqlens_k = torch.zeros(MAX_BATCH, dtype=torch.int32, device=dev)
        self.graph = None

    def append(self, req: str, tokens: int) -> None:
        """Write `tokens` new latents of `req` into every layer's cache through the slot mapping."""
        start = self.length.get(req, 0)
        pages = self.pages.setdefault(req, [])
        while len(pages) * PAGE < start + tokens:
            pages.append(self.free_pages.pop())
        pos = torch.arange(start, start + tokens)
        slots = torch.tensor(pages)[pos // PAGE] * PAGE + pos % PAGE  # slot = page * 64 + row
        new = [torch.randn(tokens, 576, generator=self.gen) * (1 + 7 * (torch.rand(tokens, 1, generator=self.gen) < 0.05))
               for _ in range(LAYERS)]
        for layer in range(LAYERS):
            self.kcache[layer].view(-1, 576)[slots.to(self.dev)] = new[layer].bfloat16().to(self.dev)
            self.latents.setdefault(req, [torch.empty(0, 576)] * LAYERS)
            self.latents[req][layer] = torch.cat([self.latents[req][layer], new[layer].bfloat16().float()])
        self.length[req] = start + tokens

    def finish(self, req: str) -> None:
        self.free_pages += self.pages.pop(req)
        del self.length[req], self.latents[req]

    def _step(self):
        # One schedule per step, shared by every layer: it depends only on the key lengths.
        meta, splits = velko_mla.get_mla_metadata(self.seqlens_k, 1 * HEADS // 1, 1)
        return [velko_mla.mla_decode_with_kvcache(self.q[layer], self.kcache[layer], self.block_table,
                                                  self.seqlens_k, 512, meta, splits,
                                                  softmax_scale=SCALE, causal=False)
                for layer in range(LAYERS)]

    def decode(self, batch: list[str]):
        """One decode step of the requests in `batch` (each has appended this step's token)."""
        assert len(batch) <= MAX_BATCH
        table = torch.zeros(MAX_BATCH, MAX_PAGES, dtype=torch.int32)  # padding: page 0, never read
        lens = torch.zeros(MAX_BATCH, dtype=torch.int32)               # padding rows: no keys
        for i, req in enumerate(batch):
            table[i, :len(self.pages[req])] = torch.tensor(self.pages[req], dtype=torch.int32)
            lens[i] = self.length[req]
        q = torch.randn(LAYERS, MAX_BATCH, 1, HEADS, 576, generator=self.gen)
        q *= torch.logspace(-1, 0.78, HEADS)[:, None]                 # wide score ranges
        self.block_table.copy_(table)
        self.seqlens_k.copy_(lens)
        self.q.copy_(q.bfloat16())
        if self.dev.type != "cuda":
            return self._step()                # the simulated device has no graphs: run eagerly
        if self.graph is None:                 # capture once, after a warm-up on a side stream
            side = torch.cuda.Stream()
            side.wait_stream(torch.cuda.current_stream())
            with torch.cuda.stream(side):
                self._step()
            torch.cuda.current_stream().wait_stream(side)
            self.graph = torch.cuda.CUDAGraph()
            with torch.cuda.graph(self.graph):
                self.graph_out = self._step()  # outputs live in the graph's pool, rewritten per replay
        self.graph.replay()
        return self.graph_out


def reference(engine: Engine, req: str, layer: int, q: torch.Tensor):
    """softmax(SCALE q K^T) V in float64 from the request's own record of its latents."""
    keys = engine.latents[req][layer].double()                        # [n, 576]
    scores = SCALE * q.double() @ keys.T                               # [HEADS, n]
    return torch.softmax(scores, -1) @ keys[:, :512], torch.logsumexp(scores, -1), keys[:, :512].abs().max().item()


def main() -> None:
    engine = Engine(device())
    engine.append("a", 69)                    # prompts written by prefill
    engine.append("b", 4)
    # Per step: the requests decoding, and those that leave after it (their pages go back to
    # the pool, and "d" reuses pages that still hold "a"'s latents beyond its own length).
    plan = [(["a", "b"], []), (["a", "b", "c"], ["a"]), (["b", "c"], []), (["b", "c", "d"], [])]
    ok = True
    for step, (batch, leaving) in enumerate(plan):
        for req in batch:
            if req not in engine.length:
                engine.append(req, 129)                 # a new request's prompt, written by prefill
            engine.append(req, 1)                       # this step's token, before the schedule
        outs = engine.decode(batch)
        for i, req in enumerate(batch):
            for layer, (out, lse) in enumerate(outs):
                ref = reference(engine, req, layer, engine.q[layer, i, 0].cpu())
                out_err, lse_err = errors(out[i, 0], lse[i, :, 0], ref)
                ok &= out_err <= OUT_TOL and lse_err <= LSE_TOL
        out0, lse0 = outs[0]
        ok &= bool(torch.isinf(lse0[len(batch):]).all() and (out0[len(batch):] == 0).all())  # padding
        print(f"step {step}: requests {batch} with key lengths {[engine.length[r] for r in batch]}, "
              f"{MAX_BATCH - len(batch)} padding rows, {LAYERS} layers on one schedule: "
              f"{'ok' if ok else 'MISMATCH'}")
        for req in leaving:
            engine.finish(req)
    print(f"integration example on {velko_mla.backend}: {'ok' if ok else 'MISMATCH'}"
          f"{' (CUDA graph replays)' if engine.graph is not None else ''}")
    if not ok:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
