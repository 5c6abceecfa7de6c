"""What the examples share: a decode batch of a paged latent cache, the float64 reference, the
tolerance, and the process-group set-up that runs unchanged on the simulated device (gloo, CPU
tensors) and on GPUs (NCCL, one GPU per rank)."""

from __future__ import annotations

import os
import socket
import sys

import torch
import torch.distributed as dist

import velko_mla

PAGE = 64
HEADS = 128                  # query heads of the model, all against one latent head
SCALE = (128 + 64) ** -0.5   # the model's scale comes from its head size before absorption
UNIT_ROUNDOFF = 2.0 ** -8    # bfloat16


def device() -> torch.device:
    """The simulated device's tensors are CPU tensors; on GPUs, each rank has its own GPU."""
    return torch.device("cuda", torch.cuda.current_device()) if velko_mla.backend == "cuda" else torch.device("cpu")


def make_batch(lens: list[int], seed: int, heads: int = HEADS):
    """A decode step: queries, a cache whose pages are scattered, the block table and key lengths.

    Query magnitudes grow over the heads (log-spaced, 0.1 to 6), so the scores of some heads span
    tens of units and their softmax is close to one-hot; a few cached rows are 8 times larger."""
    g = torch.Generator().manual_seed(seed)
    pages = [-(-n // PAGE) for n in lens]
    num_pages = sum(pages) + 3
    order = torch.randperm(num_pages, generator=g)
    block_table = torch.zeros(len(lens), max(pages), dtype=torch.int32)         # [b, max_pages]
    at = 0
    for i, p in enumerate(pages):
        block_table[i, :p] = order[at:at + p]
        at += p
    kcache = torch.randn(num_pages, PAGE, 1, 576, generator=g)                   # [pages, 64, 1, 576]
    kcache[torch.rand(num_pages, PAGE, generator=g) < 0.02] *= 8
    q = torch.randn(len(lens), 1, heads, 576, generator=g)                       # [b, 1, h, 576]
    q *= torch.logspace(-1, 0.78, heads)[None, None, :, None]
    seqlens = torch.tensor(lens, dtype=torch.int32)                              # [b]
    return q.bfloat16(), kcache.bfloat16(), block_table, seqlens


def reference(q, kcache, block_table, seqlens):
    """softmax(SCALE q K^T) V and the natural-log LSE in float64 (V: the first 512 key columns).

    Returns out [b, 1, h, 512], lse [b, h, 1] and the largest |V| the batch holds."""
    b, _, h, _ = q.shape
    out = torch.zeros(b, 1, h, 512, dtype=torch.float64)
    lse = torch.zeros(b, h, 1, dtype=torch.float64)
    vmax = 0.0
    for i, n in enumerate(seqlens.tolist()):
        keys = kcache[block_table[i, :-(-n // PAGE)].long().cpu()].cpu().reshape(-1, 576)[:n].double()
        scores = SCALE * q[i, 0].cpu().double() @ keys.T                         # [h, n]
        out[i, 0] = torch.softmax(scores, -1) @ keys[:, :512]
        lse[i, :, 0] = torch.logsumexp(scores, -1)
        vmax = max(vmax, keys[:, :512].abs().max().item())
    return out, lse, vmax


def errors(out, lse, ref) -> tuple[float, float]:
    """(max |out - ref| / max|V|, max |lse - ref|)."""
    ref_out, ref_lse, vmax = ref
    return ((out.cpu().double() - ref_out).abs().max().item() / vmax,
            (lse.cpu().double() - ref_lse).abs().max().item())


# The kernel rounds the probabilities to bfloat16 before P.V and rounds the output once more, so
# an output element is within 2u max|V| of the exact value; the LSE is float32 arithmetic.
OUT_TOL, LSE_TOL = 2 * UNIT_ROUNDOFF, 1e-4


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def init_process_group(rank: int, world: int, port: int) -> None:
    """NCCL between GPUs, gloo between simulated devices; under torchrun the environment says all."""
    if velko_mla.backend == "cuda":
        local = int(os.environ.get("LOCAL_RANK", rank))
        if local >= torch.cuda.device_count():
            raise SystemExit(f"rank {rank} needs GPU {local}; {torch.cuda.device_count()} present")
        torch.cuda.set_device(local)
    backend = "nccl" if velko_mla.backend == "cuda" else "gloo"
    if "RANK" in os.environ:
        dist.init_process_group(backend)
    else:
        dist.init_process_group(backend, init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world)


def close_process_group(exit_code: int = 0) -> None:
    """Leaves the group once every rank is past its last collective, then ends the rank's process
    without tearing the interpreter down. A gloo worker thread can still hold its last reference
    to a collective's tensor when the collective has returned; releasing it takes the GIL, and
    while the interpreter finalises that acquire ends the thread with pthread_exit, whose forced
    unwind through gloo's noexcept run loop calls std::terminate ("terminate called without an
    active exception" from one rank, about one run in ten under load). os._exit skips the
    finalisation, so the thread never meets it."""
    dist.barrier()
    dist.destroy_process_group()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(exit_code)


def launch(worker, world: int, *args) -> None:
    """Runs worker(rank, world, *args) on every rank: the ranks torchrun started, or `world`
    processes spawned here."""
    if "RANK" in os.environ:  # the port is torchrun's (MASTER_PORT)
        worker(int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"]), 0, *args)
    else:
        import torch.multiprocessing as mp

        mp.spawn(worker, args=(world, free_port(), *args), nprocs=world, join=True)
