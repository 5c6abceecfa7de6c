"""Tensor-parallel decode attention: every rank holds the same latent cache, the 128 query heads
are split over the ranks, each rank builds the schedule for its own heads and runs them, and an
all-gather over the head dimension gives every rank the full output. Rank 0 checks it against
the single-process result (all 128 heads in one call) and against a float64 reference.

    python examples/tensor_parallel.py --ranks 4           # spawns 4 ranks on this machine
    torchrun --nproc-per-node 4 examples/tensor_parallel.py

The same code runs on the simulated device (gloo, CPU tensors) and on GPUs (NCCL, one per rank).
"""

from __future__ import annotations

import argparse
import os

import torch
import torch.distributed as dist

import velko_mla
from common import (HEADS, LSE_TOL, OUT_TOL, SCALE, close_process_group, device, errors,
                    init_process_group, launch, make_batch, reference)

LENS = [1, 64, 200, 517]  # a lone token, a full page, sequences ending inside a page


def worker(rank: int, world: int, port: int) -> None:
    init_process_group(rank, world, port)
    dev = device()
    # Every rank builds the same step (the same seed), as replicated engine state would be.
    q, kcache, block_table, seqlens = (t.to(dev) for t in make_batch(LENS, seed=7))
    heads = HEADS // world
    my_q = q[:, :, rank * heads:(rank + 1) * heads]                          # [b, 1, heads, 576]

    # The schedule depends on the heads a call runs (they set the number of SM parts), so each
    # rank builds its own, once per step, for all layers.
    meta, splits = velko_mla.get_mla_metadata(seqlens, 1 * heads // 1, 1)
    out, lse = velko_mla.mla_decode_with_kvcache(my_q, kcache, block_table, seqlens, 512, meta, splits,
                                                 softmax_scale=SCALE, causal=False)
    # out [b, 1, heads, 512], lse [b, heads, 1]: gather the heads of all ranks, in rank order.
    outs = [torch.empty_like(out) for _ in range(world)]
    lses = [torch.empty_like(lse) for _ in range(world)]
    dist.all_gather(outs, out.contiguous())
    dist.all_gather(lses, lse.contiguous())
    full_out, full_lse = torch.cat(outs, dim=2), torch.cat(lses, dim=1)     # [b,1,128,512], [b,128,1]

    ok = torch.tensor([1], device=dev)
    if rank == 0:
        meta1, splits1 = velko_mla.get_mla_metadata(seqlens, HEADS, 1)
        single_out, single_lse = velko_mla.mla_decode_with_kvcache(
            q, kcache, block_table, seqlens, 512, meta1, splits1, softmax_scale=SCALE, causal=False)
        ref = reference(q, kcache, block_table, seqlens)
        tp_err, single_err = errors(full_out, full_lse, ref), errors(single_out, single_lse, ref)
        # The two differ only in where the keys were split (and so in float32 rounding), so they
        # agree within the sum of their distances from the exact result.
        vmax = ref[2]
        diff_out = (full_out.double() - single_out.double()).abs().max().item() / vmax
        diff_lse = (full_lse.double() - single_lse.double()).abs().max().item()
        checks = [
            (f"{world} ranks x {heads} heads vs float64 reference: out {tp_err[0]:.1e} of max|V|, "
             f"lse {tp_err[1]:.1e}", tp_err[0] <= OUT_TOL and tp_err[1] <= LSE_TOL),
            (f"single process (128 heads) vs float64 reference: out {single_err[0]:.1e}, "
             f"lse {single_err[1]:.1e}", single_err[0] <= OUT_TOL and single_err[1] <= LSE_TOL),
            (f"tensor parallel vs single process: out {diff_out:.1e} of max|V|, lse {diff_lse:.1e}, "
             f"{(full_out == single_out).float().mean().item():.1%} of outputs bit-identical",
             diff_out <= 2 * OUT_TOL and diff_lse <= 2 * LSE_TOL),
        ]
        print(f"tensor parallel on {velko_mla.backend} ({dist.get_backend()}), key lengths {LENS}, "
              f"schedule parts per rank {meta.shape[0]}, single process {meta1.shape[0]}")
        for text, passed in checks:
            print(f"  {'ok      ' if passed else 'MISMATCH'} {text}")
        ok[0] = int(all(passed for _, passed in checks))
    dist.broadcast(ok, src=0)
    close_process_group(0 if ok.item() else 1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ranks", type=int, default=2, choices=(1, 2, 4, 8, 16, 32, 64, 128))
    ranks = parser.parse_args().ranks
    # Under torchrun the world size is torchrun's, which --ranks does not see: refuse one the heads
    # do not split over here, before the process group, rather than at the all-gather.
    world = int(os.environ.get("WORLD_SIZE", ranks))
    if HEADS % world:
        raise SystemExit(f"tensor_parallel.py: the {HEADS} query heads do not split over {world} ranks; "
                         f"run a number of ranks that divides {HEADS} (1, 2, 4, 8, ...)")
    launch(worker, ranks)
