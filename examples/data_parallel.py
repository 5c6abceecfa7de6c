"""Data-parallel decode attention: each rank holds its own sequences (a different number of them,
of different lengths) and its own latent cache, builds its own schedule and runs all 128 query
heads. The attention outputs then meet, as they would before an expert-parallel layer: padded
to the largest batch, all-gathered, and cut back to each rank's batch. Rank 0 checks every
rank's part against a float64 reference of that rank's sequences.

    python examples/data_parallel.py --ranks 4
    torchrun --nproc-per-node 4 examples/data_parallel.py

The same code runs on the simulated device (gloo, CPU tensors) and on GPUs (NCCL, one per rank).
"""

from __future__ import annotations

import argparse

import torch
import torch.distributed as dist

import velko_mla
from common import (LSE_TOL, OUT_TOL, SCALE, close_process_group, device, errors, init_process_group,
                    launch, make_batch, reference)


def rank_lens(rank: int) -> list[int]:
    """Rank r serves r + 1 sequences; their lengths differ from rank to rank."""
    return [1 + (97 * (rank + 1) * (i + 3)) % 700 for i in range(rank + 1)]


def worker(rank: int, world: int, port: int) -> None:
    init_process_group(rank, world, port)
    dev = device()
    lens = rank_lens(rank)
    q, kcache, block_table, seqlens = (t.to(dev) for t in make_batch(lens, seed=100 + rank))
    meta, splits = velko_mla.get_mla_metadata(seqlens, q.shape[1] * q.shape[2] // 1, 1)
    out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, block_table, seqlens, 512, meta, splits,
                                                 softmax_scale=SCALE, causal=False)
    # out [b_r, 1, 128, 512]: pad to the largest batch so every rank sends the same shape.
    sizes = [torch.zeros(1, dtype=torch.int64, device=dev) for _ in range(world)]
    dist.all_gather(sizes, torch.tensor([len(lens)], device=dev))
    sizes = [int(s.item()) for s in sizes]
    padded = out.new_zeros((max(sizes),) + tuple(out.shape[1:]))
    padded[:len(lens)] = out
    gathered = [torch.empty_like(padded) for _ in range(world)]
    dist.all_gather(gathered, padded)
    lse_padded = lse.new_zeros((max(sizes),) + tuple(lse.shape[1:]))
    lse_padded[:len(lens)] = lse
    lses = [torch.empty_like(lse_padded) for _ in range(world)]
    dist.all_gather(lses, lse_padded)

    ok = torch.tensor([1], device=dev)
    if rank == 0:
        print(f"data parallel on {velko_mla.backend} ({dist.get_backend()}), {world} ranks")
        for r in range(world):
            # Rank r's step, rebuilt here from its seed, against what rank r sent.
            rq, rk, rt, rs = make_batch(rank_lens(r), seed=100 + r)
            err = errors(gathered[r][:sizes[r]], lses[r][:sizes[r]], reference(rq, rk, rt, rs))
            passed = err[0] <= OUT_TOL and err[1] <= LSE_TOL
            ok[0] &= int(passed)
            print(f"  {'ok      ' if passed else 'MISMATCH'} rank {r}: {sizes[r]} sequences, key lengths "
                  f"{rank_lens(r)}, vs float64 reference: out {err[0]:.1e} of max|V|, lse {err[1]:.1e}")
    dist.broadcast(ok, src=0)
    close_process_group(0 if ok.item() else 1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ranks", type=int, default=4)
    launch(worker, parser.parse_args().ranks)
