"""A performance model of one decode step on an H100 SXM.

Two layers. The first is exact: the bytes and MMA work a schedule implies, with the bytes that
must come from HBM (every key row once, queries once, results once) kept apart from the bytes
that cross L2 -> SM (a key tile is re-read by every query tile that does not share it), and the
configuration classified as memory- or compute-bound by its intensity (MMA FLOPs per HBM byte)
against the ridge of the roofline. The second is an estimate: a time per key tile for each kernel
from the chain of its roles read from its SASS (per phase: waits, MMAs at the tensor rate or at
their share of the shared-memory port, drains, the softmax's issue, named-barrier and mbarrier
round trips, and every fence inside the key loop), with the loads beside the chain and the HBM,
L2, shared-memory and issue throughput below it, summed over the busiest SM part. Every figure of the second layer rests on the `Hardware` record
below, whose fields say which numbers are documented and which are assumed; `assumption_lines`
prints them beside any estimate.
"""

from __future__ import annotations

import dataclasses
import re
from typing import Sequence

BLOCK_M = BLOCK_N = 64                 # query rows per block, keys per tile (= one cache page)
HEAD_DIM, HEAD_DIM_V = 576, 512
FIXED_OVERHEAD_BLOCKS = 5              # the scheduler's cost of one piece, in key tiles
MAX_CLUSTER = 8                        # portable thread-block cluster size on SM 9.0


@dataclasses.dataclass(frozen=True)
class Hardware:
    """An H100 SXM5 (80 GB). Documented figures: NVIDIA H100 datasheet (132 SMs, 989.4 dense
    BF16/FP16 tensor TFLOPS, 3.35 TB/s HBM3, 50 MB L2), Hopper architecture whitepaper (4 tensor
    cores and 4 warp schedulers per SM, 2x the A100 SM's 1024 dense FP16 FMA per clock), CUDA C++
    Programming Guide throughput table for compute capability 9.0 (16 MUFU results per clock per
    SM) and shared-memory description (32 banks of 4 bytes per clock). Fields marked ASSUMED are
    not published; the bench sweeps them."""

    sms: int = 132
    # 989.4e12 / (132 SMs x 4096 FLOP/clk): the clock at which the datasheet's tensor rate holds.
    # Sustained clocks under tensor load may be lower (max boost 1.98 GHz; power capping).
    clock_hz: float = 1.83e9
    mma_flops_per_clk_sm: int = 4096        # 2048 dense BF16 FMA per clock per SM
    hbm_bytes_per_s: float = 3.35e12
    smem_bytes_per_clk_sm: int = 128        # 32 banks x 4 bytes
    issue_per_clk_smsp: float = 1.0         # one warp instruction per scheduler per clock
    mufu_per_clk_sm: int = 16               # ex2 / lg2 / rcp results per clock per SM
    # ASSUMED: the share of the datasheet's HBM bandwidth a streaming read sustains (refresh, bank
    # and page turns); DRAM streaming benchmarks of H100 SXM parts land near 90-93%.
    hbm_sustained: float = 0.92
    # ASSUMED: aggregate L2 -> SM read bandwidth. NVIDIA publishes none; third-party
    # microbenchmarks of H100 parts land at roughly 5-7 TB/s.
    l2_bytes_per_s: float = 5.5e12
    # ASSUMED: one SM's L2 -> SM ingress per clock (what one SM can pull when the rest are idle).
    sm_ingress_bytes_per_clk: float = 64.0
    # ASSUMED: latency of a global (HBM) read under load, issue to data in shared memory.
    load_latency_s: float = 0.8e-6
    # ASSUMED: the share of the shared-memory port a score MMA with both operands in shared memory
    # (SS) gets while the loads of later stages write the same port. A 64x64x16 SS MMA reads 4 KB
    # in its 32 tensor clocks, the whole port, so every byte the copies write delays it.
    smem_port_share_ss: float = 0.85
    # ASSUMED: cycles from the last MMA's issue to its wait returning, beyond its throughput.
    mma_drain_clk: int = 40
    # ASSUMED: dependent latency of the softmax's row max/sum (shuffle round trips, MUFU) that
    # issue of independent instructions does not hide.
    softmax_latency_clk: int = 120
    # ASSUMED: an mbarrier wait (SYNCS.PHASECHK try-wait) or cp.async wait whose phase is already
    # complete, and an mbarrier arrive (local or remote), as seen by the issuing warp.
    mbarrier_wait_clk: int = 30
    mbarrier_arrive_clk: int = 10
    # ASSUMED: a named-barrier round trip (BAR.SYNC / BAR.ARV) when the partner is there.
    named_barrier_clk: int = 20
    # ASSUMED: fences. MEMBAR at GPU (or system) scope waits for the warp's earlier memory
    # operations to be acknowledged by L2, a round trip through the crossbar under load: hundreds
    # of cycles. MEMBAR at CTA scope, the error barriers (ERRBAR, CGAERRBAR) and the proxy fence
    # (FENCE.VIEW.ASYNC) drain only the SM's own queues.
    membar_gpu_clk: int = 300
    membar_cta_clk: int = 20
    errbar_clk: int = 20
    proxy_fence_clk: int = 20
    # ASSUMED: one kernel boundary in a stream (last block's drain, next launch's first wave).
    kernel_gap_s: float = 2.0e-6

    @property
    def peak_flops(self) -> float:
        return self.sms * self.mma_flops_per_clk_sm * self.clock_hz

    @property
    def ridge(self) -> float:
        """FLOPs per HBM byte at which the MMA time equals the HBM time."""
        return self.peak_flops / self.hbm_bytes_per_s

    def fence_clk(self, op: str) -> int:
        """The cost charged for one fence instruction of the SASS."""
        if op.startswith("MEMBAR"):
            return self.membar_cta_clk if op.endswith(".CTA") else self.membar_gpu_clk
        if op.endswith("ERRBAR"):
            return self.errbar_clk
        return self.proxy_fence_clk


H100 = Hardware()
# The shared-memory figure is documented; that MMA operand reads share it with copies is not.
ASSUMED = ("hbm_sustained", "smem_bytes_per_clk_sm", "l2_bytes_per_s", "sm_ingress_bytes_per_clk", "load_latency_s",
           "smem_port_share_ss", "mma_drain_clk", "softmax_latency_clk", "mbarrier_wait_clk", "mbarrier_arrive_clk",
           "named_barrier_clk", "membar_gpu_clk", "membar_cta_clk", "errbar_clk", "proxy_fence_clk", "kernel_gap_s")


def assumption_lines(hw: Hardware = H100) -> list[str]:
    """The numbers every estimate rests on, one per line, each tagged documented or ASSUMED."""
    def tag(name):
        return "ASSUMED   " if name in ASSUMED else "documented"
    return [
        f"{tag('sms')} {hw.sms} SMs, 4 schedulers and 4 tensor cores each",
        f"{tag('clock_hz')} clock {hw.clock_hz / 1e9:.3f} GHz (the datasheet's tensor rate: "
        f"{hw.peak_flops / 1e12:.1f} dense BF16 TFLOPS = {hw.mma_flops_per_clk_sm} FLOP/clk/SM)",
        f"{tag('hbm_bytes_per_s')} HBM3 {hw.hbm_bytes_per_s / 1e12:.2f} TB/s; ridge "
        f"{hw.ridge:.1f} FLOP/byte",
        f"{tag('hbm_sustained')} sustained HBM streaming {hw.hbm_sustained:.0%} of it "
        f"({hw.hbm_bytes_per_s * hw.hbm_sustained / 1e12:.2f} TB/s)",
        f"{tag('smem_bytes_per_clk_sm')} shared memory {hw.smem_bytes_per_clk_sm} B/clk/SM (documented); MMA "
        "operand reads, copies into shared memory and the probability hand-off share it (assumed)",
        f"{tag('smem_port_share_ss')} SS score MMAs get {hw.smem_port_share_ss:.0%} of the shared-memory port "
        "while later stages' copies write it",
        f"{tag('issue_per_clk_smsp')} issue {hw.issue_per_clk_smsp:g} warp instruction/clk per scheduler; "
        f"MUFU {hw.mufu_per_clk_sm}/clk/SM",
        f"{tag('l2_bytes_per_s')} L2 -> SM {hw.l2_bytes_per_s / 1e12:.2f} TB/s aggregate",
        f"{tag('sm_ingress_bytes_per_clk')} L2 -> one SM {hw.sm_ingress_bytes_per_clk:g} B/clk",
        f"{tag('load_latency_s')} global load latency {hw.load_latency_s * 1e6:.2f} us under load",
        f"{tag('mma_drain_clk')} MMA wait drain {hw.mma_drain_clk} clk; softmax dependent latency "
        f"{hw.softmax_latency_clk} clk",
        f"{tag('mbarrier_wait_clk')} mbarrier or cp.async wait on a completed phase {hw.mbarrier_wait_clk} clk; "
        f"mbarrier arrive {hw.mbarrier_arrive_clk} clk; named barrier {hw.named_barrier_clk} clk",
        f"{tag('membar_gpu_clk')} MEMBAR.*.GPU/SYS {hw.membar_gpu_clk} clk; MEMBAR.*.CTA {hw.membar_cta_clk} clk; "
        f"ERRBAR/CGAERRBAR {hw.errbar_clk} clk; FENCE.VIEW.ASYNC {hw.proxy_fence_clk} clk",
        f"{tag('kernel_gap_s')} kernel boundary {hw.kernel_gap_s * 1e6:.1f} us",
    ]


# ---------------------------------------------------------------------------------------------
# Kernel structures: what each role of one block does per key tile, phase by phase, as read from
# the kernel's SASS (`read_structure`).

@dataclasses.dataclass(frozen=True)
class Phase:
    """A stretch of one role's key loop on a steady tile (no mask, no once-per-piece work)."""
    name: str
    instr: int = 0               # instructions issued other than MMAs, waits, arrives, barriers,
                                 # fences and copies (MUFU and branches included)
    mmas: int = 0                # HGMMA of the phase
    shape: str = ""              # their shape (MxNxK)
    mufu: int = 0                # MUFU.EX2 of the phase
    fences: tuple = ()           # MEMBAR.* / ERRBAR / CGAERRBAR / FENCE.* in order
    bars: int = 0                # named-barrier operations (BAR.SYNC / BAR.ARV / BAR.RED)
    waits: int = 0               # mbarrier try-waits (SYNCS.PHASECHK) and cp.async waits (DEPBAR.LE SB)
    arrives: int = 0             # mbarrier arrives (SYNCS.ARRIVE*)
    copies: int = 0              # cp.async (LDGSTS) per thread
    tma: int = 0                 # TMA loads (UTMALDG) written in the loop


@dataclasses.dataclass(frozen=True)
class Role:
    name: str                    # "scores" (the score MMAs and softmax), "outputs" or "producer"
    phases: tuple
    box_loop: int = 0            # producer: instructions of its per-box loop, run once per box


@dataclasses.dataclass(frozen=True)
class KernelStructure:
    name: str
    roles: tuple                 # Role per key loop of the kernel: scores, outputs, producer
    tiles_in_flight: int         # key tiles requested ahead of the one being consumed
    multicast: bool              # the query tiles of an SM part share each key tile (a cluster)
    whole_pages: bool            # the last tile of a sequence is read as a whole page
    role_names: tuple = ()       # how the kernel calls its roles, in the order of `roles`
    # Ping-pong (v3): both consumers run both arms of one loop, their own tile's ("scores": the
    # rest of its score MMAs, the softmax, its P·V half) and the other's ("outputs": the first
    # score batch of its next tile, the wait for P, its P·V half); key tiles in panel slots.
    pingpong: bool = False
    panel_slots: int = 0

    def role(self, name: str) -> Role | None:
        return next((r for r in self.roles if r.name == name), None)

    def count(self, field: str, shape: str | None = None) -> int:
        return sum(getattr(p, field) for r in self.roles for p in r.phases if shape is None or p.shape == shape)

    @property
    def score_mmas(self) -> int:
        return self.count("mmas", "64x64x16")

    @property
    def output_mmas(self) -> int:
        return self.count("mmas", "64x256x16")

    @property
    def softmax_mufu(self) -> int:
        return self.count("mufu")

    @property
    def fences(self) -> tuple:
        """Every fence of the key loops on a steady tile, as (role, phase, instruction)."""
        return tuple((r.name, p.name, f) for r in self.roles for p in r.phases for f in p.fences)


# The kernels as read from the sm_90a image of the GPU build (bf16, non-causal) by `read_structure`;
# the bench reads the built image itself when there is one, and a static test holds these to it.
# v1: warpgroup 0 waits at the block barrier, issues 36 score MMAs and waits for all, runs the
# softmax (413 instructions, 34 MUFU.EX2 each with 3 more for the non-flush-to-zero range), hands P
# over with a named barrier, issues its 4 output MMAs and waits; warpgroup 1 waits for its copies,
# fences them for the tensor cores' proxy, passes the block barrier, issues the next tile's 36
# cp.async per thread, waits for P and issues its 4 output MMAs. One tile is in flight.
V1 = KernelStructure("v1", roles=(
    Role("scores", (Phase("wait", instr=10, bars=1),
                    Phase("score MMAs", instr=142, mmas=36, shape="64x64x16"),
                    Phase("score drain", instr=1),
                    Phase("softmax", instr=413, mufu=34),
                    Phase("hand-off", bars=1),
                    Phase("P·V", instr=22, mmas=4, shape="64x256x16"),
                    Phase("P·V drain", instr=1),
                    Phase("release", instr=1))),
    Role("outputs", (Phase("wait", instr=6, fences=("MEMBAR.ALL.CTA", "FENCE.VIEW.ASYNC.S"), bars=1, waits=1),
                    Phase("loads", instr=281, copies=36),
                    Phase("wait for P", instr=154, bars=1),
                    Phase("P·V", instr=19, mmas=4, shape="64x256x16"),
                    Phase("P·V drain", instr=2),
                    Phase("release", instr=1)))),
    tiles_in_flight=1, multicast=False, whole_pages=False, role_names=("warpgroup 0", "warpgroup 1 (loads)"))

# v2, with the stage release of today's image: each consumer warp's arrive on the loading block's
# empty barrier (`mbarrier.arrive.release.cluster`) compiles to MEMBAR.ALL.CTA; MEMBAR.ALL.GPU;
# ERRBAR; CGAERRBAR before its SYNCS.ARRIVE. Consumer 0 waits for the stage, issues 36 score MMAs
# and waits, runs the softmax (324 instructions, 34 MUFU.EX2 of the flush-to-zero form), hands P
# and the rescale factors to consumer 1 (named barriers), issues its 4 output MMAs, waits and
# releases the stage; consumer 1 waits for the stage and for P, issues its 4 output MMAs, waits
# and releases; the producer warp waits for an empty stage, arms the full barrier and issues the
# tile's 9 TMA boxes (shared by the blocks of its cluster). 2 stages are in flight.
V2_STAGES = 2
V2 = KernelStructure("v2", roles=(
    Role("scores", (Phase("wait", instr=16, waits=1),
                    Phase("score MMAs", instr=153, mmas=36, shape="64x64x16"),
                    Phase("score drain", instr=1),
                    Phase("softmax", instr=324, mufu=34, arrives=1),
                    Phase("hand-off", bars=2),
                    Phase("P·V", instr=10, mmas=4, shape="64x256x16"),
                    Phase("P·V drain", instr=1),
                    Phase("release", instr=7, fences=("MEMBAR.ALL.CTA", "MEMBAR.ALL.GPU", "ERRBAR", "CGAERRBAR"), arrives=1))),
    Role("outputs", (Phase("wait", instr=8, waits=1),
                    Phase("wait for P", instr=153, bars=2),
                    Phase("P·V", instr=12, mmas=4, shape="64x256x16"),
                    Phase("P·V drain", instr=3),
                    Phase("release", instr=2, fences=("MEMBAR.ALL.CTA", "MEMBAR.ALL.GPU", "ERRBAR", "CGAERRBAR"), arrives=1))),
    Role("producer", (Phase("wait", instr=17, waits=1),
                    Phase("issue", instr=44, arrives=1, tma=2)), box_loop=29)),
    tiles_in_flight=V2_STAGES, multicast=True, whole_pages=True,
    role_names=("consumer 0", "consumer 1", "producer"))

# v3: both consumers run the same loop, one arm per tile: their own tile's (the rest of its score
# MMAs, 24, after the first batch the tile before issued; the waits, releases and order barrier up
# to the score wait; the softmax, 34 MUFU.EX2, and the hand-off;
# its P·V half; the releases of the panels only the scores read) and the other's tile's (the wait
# for its P·V of the tile before, its releases and the order barrier; the first score batch of its
# next tile, 12 MMAs; the waits for its value panels and for P; the read of P and the maxima, the
# rescale with its 2 MUFU.EX2; its P·V half; the waits for and releases of the panels it does not
# read). The producer's loop holds the 9 panels of a tile unrolled
# twice (plain and multicast). 18 panel slots (two tiles) beside the query tile.
V3 = KernelStructure("v3", roles=(
    Role("scores", (Phase("wait", instr=20, waits=1),
                    Phase("score MMAs", instr=106, mmas=24, shape="64x64x16", waits=5),
                    Phase("score drain", instr=20, bars=1, arrives=4),
                    Phase("softmax", instr=307, mufu=34, arrives=1),
                    Phase("hand-off", bars=1),
                    Phase("P·V", instr=27, mmas=4, shape="64x256x16"),
                    Phase("release", instr=30, arrives=5))),
    Role("outputs", (Phase("wait", instr=49, bars=1, waits=1, arrives=4),
                     Phase("next scores", instr=49, mmas=12, shape="64x64x16", waits=2),
                     Phase("wait for P", instr=12, bars=1, waits=4),
                     Phase("read P", instr=156, mufu=2),
                     Phase("P·V", instr=10, mmas=4, shape="64x256x16"),
                     Phase("release", instr=32, waits=5, arrives=5))),
    Role("producer", (Phase("wait", instr=17, waits=1),
                      Phase("issue", instr=322, waits=8, arrives=9, tma=18)))),
    tiles_in_flight=2, multicast=True, whole_pages=True,
    role_names=("own tile", "the other's tile", "producer"), pingpong=True, panel_slots=18)

KERNELS = {"v1": V1, "v2": V2, "v3": V3}


def without_release_fences(kernel: KernelStructure) -> KernelStructure:
    """The kernel with its stage release at CTA scope: the remote arrive's default form compiles
    to the SYNCS.ARRIVE alone, without the fences the release at cluster scope puts before it."""
    def phase(p):
        return dataclasses.replace(p, fences=()) if p.name == "release" and p.arrives else p
    return dataclasses.replace(kernel, roles=tuple(dataclasses.replace(r, phases=tuple(map(phase, r.phases)))
                                                   for r in kernel.roles))


# ---------------------------------------------------------------------------------------------
# The chain of one key tile.

TILE_BYTES = BLOCK_N * HEAD_DIM * 2
MMA_FLOPS = {"64x64x16": 2 * 64 * 64 * 16, "64x256x16": 2 * 64 * 256 * 16}
# Shared-memory bytes an MMA reads: the score MMA both operands (SS), the output MMA its B (RS).
MMA_SMEM_BYTES = {"64x64x16": (64 * 16 + 64 * 16) * 2, "64x256x16": 256 * 16 * 2}


def sync_clk(p: Phase, hw: Hardware = H100) -> float:
    """Waits (on a completed phase), arrives, named-barrier round trips and fences of a phase."""
    return (p.waits * hw.mbarrier_wait_clk + p.arrives * hw.mbarrier_arrive_clk + p.bars * hw.named_barrier_clk
            + sum(hw.fence_clk(f) for f in p.fences))


def mma_clk(kernel: KernelStructure, shape: str, hw: Hardware = H100) -> float:
    """Tensor-core clocks of every MMA of one shape in the tile, over all roles (the warpgroups
    share the SM's tensor cores), and of their shared-memory operand reads."""
    n = kernel.count("mmas", shape)
    return n * MMA_FLOPS[shape] / hw.mma_flops_per_clk_sm, n * MMA_SMEM_BYTES[shape] / hw.smem_bytes_per_clk_sm


def phase_clk(kernel: KernelStructure, p: Phase, hw: Hardware = H100) -> float:
    """Clocks of one phase of the scores role, the chain of every tile."""
    if p.shape == "64x64x16":       # SS: every operand byte crosses the port the copies write
        tensor, port = mma_clk(kernel, p.shape, hw)
        return max(tensor, port / hw.smem_port_share_ss, p.instr / hw.issue_per_clk_smsp) + sync_clk(p, hw)
    if p.shape == "64x256x16":      # both warpgroups' halves, interleaved on the tensor cores
        tensor, port = mma_clk(kernel, p.shape, hw)
        return max(tensor, port, p.instr / hw.issue_per_clk_smsp) + sync_clk(p, hw)
    if p.name.endswith("drain"):
        return hw.mma_drain_clk + sync_clk(p, hw)
    if p.mufu:                      # one warp per scheduler; MUFU at a quarter of the SM's rate
        mufu = p.mufu * 32 / (hw.mufu_per_clk_sm / 4)
        return max(p.instr / hw.issue_per_clk_smsp, mufu) + hw.softmax_latency_clk + sync_clk(p, hw)
    return p.instr / hw.issue_per_clk_smsp + sync_clk(p, hw)


def role_instr(kernel: KernelStructure, role: Role, m_blocks: int) -> float:
    """Instructions one warp of a role issues per tile (the producer's box loop once per box it
    issues: the tile's boxes are shared by the blocks of its cluster)."""
    n = sum(p.instr + p.mmas + p.bars + p.waits + p.arrives + len(p.fences) + p.copies for p in role.phases)
    if role.box_loop:
        boxes = HEAD_DIM // 64 / (cluster_blocks(kernel, m_blocks))
        n += (boxes - 1) * role.box_loop
    return n


def cluster_blocks(kernel: KernelStructure, m_blocks: int) -> int:
    return m_blocks if kernel.multicast and m_blocks <= MAX_CLUSTER else 1


@dataclasses.dataclass(frozen=True)
class Bar:
    role: str
    phase: str
    start: float                 # clk from the start of the scores role's tile
    clk: float


@dataclasses.dataclass(frozen=True)
class TileEstimate:
    """Time of one key tile on one SM (seconds), by what bounds it, with the chain it rests on."""
    chain: float      # the scores role's phases one after another (the critical path)
    pipeline: float   # the chain with the loads it waits for (tiles in flight)
    smem: float       # shared-memory bytes (MMA operands + the tile's copy + P) at its bandwidth
    issue: float      # every role's instructions per tile on one scheduler
    hbm: float        # this SM's share of the tile's unique HBM bytes at its share of sustained HBM
    l2: float         # this SM's L2 -> SM bytes at its share of the L2 bandwidth
    load: float       # request of a tile to its arrival in shared memory
    tensor: float     # tensor-core time of the tile's MMAs (what the chain cannot go below)
    tile: float       # the estimate
    bound: str        # which term sets it
    phases: tuple     # (phase, clk) of the chain
    bars: tuple       # Bar per role and phase over two tiles, for the timeline


def tile_estimate(kernel: KernelStructure, m_blocks: int, hw: Hardware = H100) -> TileEstimate:
    """One key tile (64 keys x 576) of one query tile on one SM, with `m_blocks` query tiles per
    SM part reading the same key tile.

    The scores role's phases run one after another: nothing else hides its waits, its softmax
    (the tensor cores idle), the P·V of both warpgroups (they share the tensor cores) or its
    fences. The loads run beside the chain: with S tiles in flight a stage is refilled after the
    chain that releases it, so the period is at least (chain + refill) / S; one tile in flight
    requested at the start of a tile (v1) makes it at least the refill. Throughput terms (HBM, L2,
    shared memory, issue) bound the period from below as well."""
    clk = 1.0 / hw.clock_hz
    scores = kernel.role("scores")
    if kernel.pingpong:
        period, phases = pingpong_period(kernel, m_blocks, hw)
        return _throughput_bounds(kernel, m_blocks, hw, period, phases, refill=0.0)
    phases = tuple((p.name, phase_clk(kernel, p, hw)) for p in scores.phases)
    chain = sum(c for _, c in phases)
    tensor = sum(mma_clk(kernel, s, hw)[0] for s in MMA_FLOPS)
    sharers = cluster_blocks(kernel, m_blocks)
    ingress = TILE_BYTES / hw.sm_ingress_bytes_per_clk
    latency = hw.load_latency_s * hw.clock_hz
    producer, outputs = kernel.role("producer"), kernel.role("outputs")
    if producer is not None:        # after both consumers' release: the producer's wait and issue
        issue_clk = role_instr(kernel, producer, m_blocks) / hw.issue_per_clk_smsp
        refill = sum(sync_clk(p, hw) for p in producer.phases) + issue_clk + latency + ingress
        pipeline = max(chain, (chain + refill) / kernel.tiles_in_flight)
    else:                           # the loading warpgroup's copies, then its wait, fences and barrier
        loads = next(p for p in outputs.phases if p.copies)
        wait = next(p for p in outputs.phases if p.name == "wait")
        refill = ((loads.instr + loads.copies + wait.instr) / hw.issue_per_clk_smsp + latency + ingress
                  + sync_clk(wait, hw))
        pipeline = max(chain, refill / kernel.tiles_in_flight)
    smem_bytes = (sum(mma_clk(kernel, s, hw)[1] for s in MMA_FLOPS) * hw.smem_bytes_per_clk_sm
                  + TILE_BYTES + BLOCK_M * BLOCK_N * 2)
    smem = smem_bytes / hw.smem_bytes_per_clk_sm
    issue = sum(role_instr(kernel, r, m_blocks) for r in kernel.roles) / hw.issue_per_clk_smsp
    hbm = TILE_BYTES / m_blocks / (hw.hbm_bytes_per_s * hw.hbm_sustained / hw.sms) * hw.clock_hz
    l2 = TILE_BYTES / sharers / (hw.l2_bytes_per_s / hw.sms) * hw.clock_hz
    terms = dict(pipeline=pipeline, smem=smem, issue=issue, hbm=hbm, l2=l2)
    bound = max(terms, key=terms.get)
    tile = terms[bound]
    if bound == "pipeline":
        bound = "chain" if pipeline == chain else "loads"
    bars = _timeline(kernel, m_blocks, hw, phases, tile, refill, latency + ingress)
    return TileEstimate(chain=chain * clk, pipeline=pipeline * clk, smem=smem * clk, issue=issue * clk,
                        hbm=hbm * clk, l2=l2 * clk, load=refill * clk, tensor=tensor * clk, tile=tile * clk,
                        bound=bound, phases=phases, bars=bars)


def _throughput_bounds(kernel, m_blocks, hw, chain, phases, refill) -> TileEstimate:
    """A ping-pong kernel's tile: its event-model period (the loads inside it) against the same
    throughput terms as every kernel's."""
    clk = 1.0 / hw.clock_hz
    tensor = sum(mma_clk(kernel, s, hw)[0] for s in MMA_FLOPS)
    smem_bytes = (sum(mma_clk(kernel, s, hw)[1] for s in MMA_FLOPS) * hw.smem_bytes_per_clk_sm
                  + TILE_BYTES + BLOCK_M * BLOCK_N * 2)
    smem = smem_bytes / hw.smem_bytes_per_clk_sm
    issue = sum(role_instr(kernel, r, m_blocks) for r in kernel.roles) / hw.issue_per_clk_smsp
    hbm = TILE_BYTES / m_blocks / (hw.hbm_bytes_per_s * hw.hbm_sustained / hw.sms) * hw.clock_hz
    l2 = TILE_BYTES / cluster_blocks(kernel, m_blocks) / (hw.l2_bytes_per_s / hw.sms) * hw.clock_hz
    terms = dict(chain=chain, smem=smem, issue=issue, hbm=hbm, l2=l2)
    bound = max(terms, key=terms.get)
    # The tensor cores' stream over two tiles at the estimated period, a bar per phase.
    short = ("S(i) rest", "S(i+1) first batch", "idle: softmax", "P·V", "idle: loads")
    bars = tuple(Bar("tensor cores", label, t * terms[bound] + sum(c for _, c in phases[:k]), c)
                 for t in range(2) for k, ((_, c), label) in enumerate(zip(phases, short)))
    latency = hw.load_latency_s * hw.clock_hz + PANEL_BYTES / hw.sm_ingress_bytes_per_clk
    return TileEstimate(chain=chain * clk, pipeline=chain * clk, smem=smem * clk, issue=issue * clk, hbm=hbm * clk,
                        l2=l2 * clk, load=latency * clk, tensor=tensor * clk, tile=terms[bound] * clk, bound=bound,
                        phases=phases, bars=bars)


PANEL_BYTES = BLOCK_N * 64 * 2         # one 64-column panel of a key tile: one TMA box, one slot of v3


def pingpong_period(kernel: KernelStructure, m_blocks: int, hw: Hardware = H100, tiles: int = 40):
    """The steady period of a ping-pong kernel's key tile (clk), by an event model of one SM: the
    tensor cores run, per tile i, the rest of S(i), the first batch of S(i + 1) (issued by the
    other consumer, beside the owner's softmax of tile i), then both halves of P(i)·V(i); each
    score panel waits for its load, each P·V half for the softmax (and the other's wait for P and
    rescale); the softmax of tile i waits for its score MMAs' drain and for the running max of
    tile i - 1. Panels load (producer issue, load latency, the SM's ingress one panel after
    another; the rope panel, the owner's half, the other half) into the kernel's panel slots once
    the tile two before released the slot: the rope panel with the scores, a value panel with the
    P·V half that reads it (the owner's first). The first batch is the rope panel and two of the
    owner's value panels.
    Returns the period and the chain as (phase, clk) of a steady tile: the score batches, the
    P·V, and the tensor cores' idle time split into waiting for the softmax and for loads."""
    own, other = kernel.role("scores"), kernel.role("outputs")
    rest = next(p for p in own.phases if p.shape == "64x64x16")
    first = next(p for p in other.phases if p.shape == "64x64x16")
    pv_half = next(p for p in own.phases if p.shape == "64x256x16").mmas * MMA_FLOPS["64x256x16"] / hw.mma_flops_per_clk_sm
    kstep = max(MMA_FLOPS["64x64x16"] / hw.mma_flops_per_clk_sm,
                MMA_SMEM_BYTES["64x64x16"] / hw.smem_bytes_per_clk_sm / hw.smem_port_share_ss)
    panel_s = 4 * kstep
    n_first, n_rest = first.mmas // 4, rest.mmas // 4
    phase = {p.name: p for p in own.phases}
    # The drain phase's waits, releases and order barrier run while the rest of the score MMAs
    # does; the reader's waits for its panels before the ready barrier while the softmax does.
    drain = hw.mma_drain_clk
    softmax = phase_clk(kernel, phase["softmax"], hw) + sync_clk(phase["hand-off"], hw)
    read_p = hw.named_barrier_clk + phase_clk(kernel, next(p for p in other.phases if p.name == "read P"), hw)
    producer = kernel.role("producer")
    # The producer's loop: per tile 9 acquires (a wait and an arrive each) and 9 boxes, its
    # instructions a plain and a multicast arm of 9 panels each, one of which runs.
    per_panel = (sum(sync_clk(p, hw) for p in producer.phases) / 9 + role_instr(kernel, producer, m_blocks) / 18
                 if producer is not None else 0.0)
    latency = hw.load_latency_s * hw.clock_hz
    ingress = PANEL_BYTES / hw.sm_ingress_bytes_per_clk
    release = hw.mma_drain_clk + hw.mbarrier_arrive_clk
    slots = kernel.panel_slots
    halves = ([0, 1, 2, 3], [4, 5, 6, 7])

    def order(t):   # the rope panel, the owner's value panels (tile t is warpgroup t % 2's), the other half
        return [8] + halves[t % 2] + halves[1 - t % 2]
    # (kind, tile, panels, warpgroup of a P·V half); the owner's half first: it issues right after
    # its softmax, the other after its read of P
    ops = [("S", 0, order(0)[:n_first], None), ("S", 0, order(0)[n_first:], None)]
    for i in range(tiles):
        if i + 1 < tiles:
            ops.append(("S", i + 1, order(i + 1)[:n_first], None))
        ops += [("PV", i, halves[i % 2], i % 2), ("PV", i, halves[1 - i % 2], 1 - i % 2)]
        if i + 1 < tiles:
            ops.append(("S", i + 1, order(i + 1)[n_first:], None))
    load_order = [(t, p) for t in range(tiles) for p in order(t)]
    readers: dict = {}
    for _, t, ps, _ in ops:
        for p in ps:
            readers[(t, p)] = readers.get((t, p), 0) + 1
    arrive, freed, s_seen, s_end, smax_end = {}, {}, {}, {}, {}
    state = dict(loaded=0, ingress=0.0)

    def load():
        while state["loaded"] < len(load_order):
            k = state["loaded"]
            prev = load_order[k - slots] if k >= slots else None
            if prev is not None and prev not in freed:
                return
            free = freed[prev] if prev is not None else 0.0
            land = max(free + per_panel + latency, state["ingress"]) + ingress
            state["ingress"] = land
            arrive[load_order[k]] = land
            state["loaded"] += 1

    tensor = 0.0
    idle_softmax, idle_loads = {}, {}
    for kind, t, ps, wg in ops:
        load()
        start = tensor
        if kind == "PV":   # the owner of tile t is warpgroup t % 2
            ready = smax_end[t] + (0.0 if wg == t % 2 else read_p)
            idle_softmax[t] = idle_softmax.get(t, 0.0) + max(0.0, ready - start)
            start = max(start, ready)
        at = start
        for p in ps:
            load()
            wait = max(0.0, arrive[(t, p)] - at)
            idle_loads[t] = idle_loads.get(t, 0.0) + wait
            at += wait + (panel_s if kind == "S" else pv_half / 4)
            readers[(t, p)] -= 1
        tensor = at
        for p in ps:
            if readers[(t, p)] == 0:
                freed[(t, p)] = at + release
        if kind == "S":
            s_seen.setdefault(t, set()).update(ps)
            if len(s_seen[t]) == 9:
                s_end[t] = at
                begin = at + drain
                if t > 0:
                    begin = max(begin, smax_end[t - 1] + hw.named_barrier_clk)
                smax_end[t] = begin + softmax
        load()
    steady = range(tiles // 2, tiles - 2)
    period = sum(s_end[i + 1] - s_end[i] for i in steady) / len(steady)
    mean = lambda d: sum(d.get(i, 0.0) for i in steady) / len(steady)  # noqa: E731
    phases = ((f"rest of S(i) ({rest.mmas} MMAs)", n_rest * panel_s),
              (f"first batch of S(i+1) ({first.mmas} MMAs) beside softmax(i) {softmax:.0f}", n_first * panel_s),
              ("idle for the softmax and hand-off", mean(idle_softmax)),
              ("P·V (both halves)", 2 * pv_half),
              ("idle for panel loads", mean(idle_loads)))
    return period, phases


def _timeline(kernel, m_blocks, hw, phases, period, refill, transfer) -> tuple:
    """Bars of every role over two consecutive tiles at the estimated period (clk). The outputs
    role waits for the scores role's hand-off, runs its P·V beside the other half and releases;
    the producer refills a stage once it is released."""
    bars = []
    names = dict(zip((r.name for r in kernel.roles), kernel.role_names or [r.name for r in kernel.roles]))
    outputs, producer = kernel.role("outputs"), kernel.role("producer")
    for t in range(2):
        t0 = t * period
        at, marks = t0, {}
        for name, c in phases:
            bars.append(Bar(names["scores"], name, at, c))
            marks[name] = (at, at + c)
            at += c
        if outputs is not None:
            at = t0
            for p in outputs.phases:
                if p.name == "wait for P":
                    c = max(marks["hand-off"][1] - at, phase_clk(kernel, p, hw))
                elif p.mmas:
                    at = max(at, marks["P·V"][0])
                    c = marks["P·V"][1] - at
                else:
                    c = phase_clk(kernel, p, hw)
                bars.append(Bar(names["outputs"], p.name, at, c))
                at += c
        if producer is None and outputs is not None:   # the next tile's copies, requested here
            loads = [b for b in bars if b.role == names["outputs"] and b.phase == "loads"][-1]
            bars.append(Bar(f"{names['outputs'].split(' (')[0]} copies", "copies in flight", loads.start + loads.clk, transfer))
        if producer is not None:   # the stage released at the end of this tile
            at = marks["release"][1]
            boxes = role_instr(kernel, producer, m_blocks) - role_instr(
                kernel, dataclasses.replace(producer, box_loop=0), m_blocks)  # the box loop's passes
            for p in producer.phases:
                c = phase_clk(kernel, p, hw) + (boxes / hw.issue_per_clk_smsp if p.tma else 0)
                bars.append(Bar(names["producer"], p.name, at, c))
                at += c
            bars.append(Bar(names["producer"], "TMA in flight", at, transfer))
    return tuple(bars)


def chain_lines(kernel: KernelStructure, m_blocks: int, hw: Hardware = H100) -> list[str]:
    """The chain of one tile, phase by phase, with what bounds the tile (an ESTIMATE)."""
    t = tile_estimate(kernel, m_blocks, hw)
    scores = kernel.role("scores")
    cells = []
    for p, (name, c) in zip(scores.phases, t.phases):
        extra = f" [{', '.join(p.fences)}]" if p.fences else ""
        cells.append(f"{name} {c:.0f}{extra}")
    f = hw.clock_hz
    return [f"{kernel.name} chain per tile (clk, ESTIMATE): " + " + ".join(cells) + f" = {t.chain * f:.0f}",
            f"{kernel.name} tile = max(pipeline {t.pipeline * f:.0f} [refill {t.load * f:.0f} over "
            f"{kernel.tiles_in_flight} in flight], HBM {t.hbm * f:.0f}, L2 {t.l2 * f:.0f}, shared memory "
            f"{t.smem * f:.0f}, issue {t.issue * f:.0f}) = {t.tile * f:.0f} clk ({t.bound}); tensor work "
            f"{t.tensor * f:.0f} clk"]


# ---------------------------------------------------------------------------------------------
# The exact layer: traffic and work of a step under a schedule.

@dataclasses.dataclass
class StepModel:
    hbm_read_bytes: int          # unique: every key row once, every query tile once, split rows
    hbm_write_bytes: int         # results (element type or float pieces) and the combine's rows
    key_bytes_per_part: list     # unique key bytes of each SM part (whole tiles, v1's last-tile rows)
    key_bytes_per_part_pages: list  # the same, last tiles read as whole pages
    query_bytes: int             # every query tile read once by its block
    m_blocks: int                # query tiles per key/value head (= blocks of an SM part)
    num_heads_k: int
    mma_flops: int               # executed by the tensor cores (64-row tiles, whole key tiles)
    useful_flops: int            # 2 * rows * keys * (576 + 512) over the real rows and keys
    balance: float               # busiest SM part's cost over the mean (1.0 = perfect)
    num_splits: int              # pieces over all sequences
    part_tiles: list             # key tiles of each SM part
    part_pieces: list            # pieces of each SM part
    split_rows: int              # rows of split sequences' pieces, read back by the combine kernel
    combine_bytes: int           # the combine kernel's reads and writes

    @property
    def bytes_total(self) -> int:
        return self.hbm_read_bytes + self.hbm_write_bytes

    @property
    def intensity(self) -> float:
        return self.mma_flops / self.bytes_total

    def memory_bound_on(self, hw: Hardware = H100) -> bool:
        return self.intensity < hw.ridge

    @property
    def memory_bound(self) -> bool:
        return self.memory_bound_on(H100)

    def roofline_seconds(self, hw: Hardware = H100) -> float:
        """Lower bound: unique HBM bytes at HBM bandwidth or executed MMAs at the tensor peak."""
        return max(self.bytes_total / hw.hbm_bytes_per_s, self.mma_flops / hw.peak_flops)

    @property
    def seconds(self) -> float:
        return self.roofline_seconds(H100)

    def l2_to_sm_bytes(self, kernel: KernelStructure) -> int:
        """Bytes crossing L2 -> SM: key tiles once per SM part when the part's query tiles share
        them (a cluster of at most MAX_CLUSTER blocks), else once per query tile; queries once."""
        keys = sum(self.key_bytes_per_part_pages if kernel.whole_pages else self.key_bytes_per_part)
        readers = 1 if kernel.multicast and self.m_blocks <= MAX_CLUSTER else self.m_blocks
        return keys * readers * self.num_heads_k + self.query_bytes

    @property
    def kv_reread_bytes(self) -> int:
        return self.l2_to_sm_bytes(V1) - self.l2_to_sm_bytes(dataclasses.replace(V1, multicast=True))


def _pieces(records: Sequence[Sequence[int]], seqlens: Sequence[int]):
    """(sequence, first key, end key) for every piece of the schedule."""
    for begin_idx, begin_seqlen, end_idx, end_seqlen, *_ in records:
        if begin_idx >= len(seqlens) or begin_idx > end_idx:
            continue
        for b in range(begin_idx, end_idx + 1):
            lo = begin_seqlen if b == begin_idx else 0
            hi = end_seqlen if b == end_idx else seqlens[b]
            yield b, lo, hi


def model_step(seqlens: Sequence[int], seqlen_q: int, num_heads_q: int, num_heads_k: int,
               records: Sequence[Sequence[int]], elem_bytes: int = 2) -> StepModel:
    """Traffic and work of mha_fwd_kvcache_mla for key lengths `seqlens` and a schedule (rows of
    words 0-4 of its records)."""
    groups = num_heads_q // num_heads_k
    rows = seqlen_q * groups                       # folded query rows per key/value head
    m_blocks = -(-rows // BLOCK_M)
    row_bytes = HEAD_DIM * elem_bytes
    per_seq: dict[int, int] = {}
    for b, _, _ in _pieces(records, seqlens):
        per_seq[b] = per_seq.get(b, 0) + 1

    keys_part, pages_part, tiles_part, pieces_part = [], [], [], []
    query = written = mma = 0
    for rec in records:
        keys = pages = tiles = pieces = 0
        for b, lo, hi in _pieces([rec], seqlens):
            n_tiles = -(-hi // BLOCK_N) - lo // BLOCK_N
            tiles += n_tiles
            pieces += 1
            keys += (hi - lo // BLOCK_N * BLOCK_N) * row_bytes
            pages += n_tiles * BLOCK_N * row_bytes
            mma += m_blocks * 2 * BLOCK_M * n_tiles * BLOCK_N * (HEAD_DIM + HEAD_DIM_V)
            query += rows * row_bytes
            per_row = HEAD_DIM_V * elem_bytes + 4 if per_seq[b] == 1 else HEAD_DIM_V * 4 + 4
            written += rows * per_row
        keys_part.append(keys)
        pages_part.append(pages)
        tiles_part.append(tiles)
        pieces_part.append(pieces)

    # The combine kernel reads every split row of split sequences and writes their final rows.
    split_rows = sum(n for n in per_seq.values() if n > 1) * rows * num_heads_k
    merged_rows = sum(1 for n in per_seq.values() if n > 1) * rows * num_heads_k
    combine_read = split_rows * (HEAD_DIM_V * 4 + 4)
    combine_write = merged_rows * (HEAD_DIM_V * elem_bytes + 4)

    read = (sum(keys_part) + query) * num_heads_k + combine_read
    written = written * num_heads_k + combine_write
    useful = 2 * rows * num_heads_k * sum(seqlens) * (HEAD_DIM + HEAD_DIM_V)
    costs = [t + FIXED_OVERHEAD_BLOCKS * p for t, p in zip(tiles_part, pieces_part)]
    mean = sum(costs) / len(costs) if costs else 0.0
    balance = max(costs) / mean if mean else 1.0
    return StepModel(read, written, keys_part, pages_part, query * num_heads_k, m_blocks, num_heads_k,
                     mma * num_heads_k, useful, balance, sum(per_seq.values()), tiles_part, pieces_part,
                     split_rows, combine_read + combine_write)


# ---------------------------------------------------------------------------------------------
# The estimate of a step.

@dataclasses.dataclass(frozen=True)
class KernelEstimate:
    kernel: str
    tile: TileEstimate
    attention_s: float       # busiest SM part (or a whole-device bound, whichever is longer)
    combine_s: float
    piece_s: float           # fixed cost of one piece: query, first tile, results
    attention_bound: str

    @property
    def seconds(self) -> float:
        return self.attention_s + self.combine_s


def estimate(step: StepModel, kernel: KernelStructure, hw: Hardware = H100) -> KernelEstimate:
    """Estimated time of the step: the busiest SM part's tiles at the per-tile estimate plus its
    pieces' fixed cost, never below the device-wide HBM (sustained), L2 and tensor bounds, then the
    combine kernel (its bytes at sustained HBM bandwidth) after a kernel boundary when any sequence is split."""
    t = tile_estimate(kernel, step.m_blocks, hw)
    ingress = hw.sm_ingress_bytes_per_clk * hw.clock_hz
    tile_bytes = TILE_BYTES
    rows_bytes = BLOCK_M * (HEAD_DIM * 2 + HEAD_DIM_V * 4)  # query tile in, float results out
    piece = 2 * hw.load_latency_s + (rows_bytes + tile_bytes) / ingress
    parts = [n * t.tile + p * piece for n, p in zip(step.part_tiles, step.part_pieces)]
    attn_bytes = step.bytes_total - step.combine_bytes
    bounds = {"busiest part": max(parts, default=0.0),
              "HBM": attn_bytes / (hw.hbm_bytes_per_s * hw.hbm_sustained),
              "L2": step.l2_to_sm_bytes(kernel) / hw.l2_bytes_per_s,
              "tensor": step.mma_flops / hw.peak_flops}
    bound = max(bounds, key=bounds.get)
    combine = step.combine_bytes / (hw.hbm_bytes_per_s * hw.hbm_sustained) + hw.kernel_gap_s if step.split_rows else hw.kernel_gap_s
    return KernelEstimate(kernel.name, t, bounds[bound], combine, piece, bound)


# ---------------------------------------------------------------------------------------------
# Reading a kernel's per-tile structure from its SASS (cuobjdump -sass text of one function).

_SASS = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][\w.]*)\s*([^;]*);")
# The attention kernels by their symbols (whatever inner functions they inline), bf16, non-causal.
KERNEL_SYMBOLS = {"v1": "velko_fwd_splitkv_mla_kernelI", "v2": "velko_fwd_splitkv_mla_ws_kernelI",
                  "v3": "velko_fwd_splitkv_mla_v3_kernelI"}


def is_fence(op: str) -> bool:
    return op.startswith(("MEMBAR", "FENCE.")) or op in ("ERRBAR", "CGAERRBAR")


def attention_functions(sass: str) -> dict:
    """{kernel name: the SASS of its bf16 non-causal instantiation} from a whole image's text."""
    found = {}
    for chunk in sass.split("Function : ")[1:]:
        symbol = chunk.split(None, 1)[0]
        for name, key in KERNEL_SYMBOLS.items():
            if key in symbol and "bfloat16" in symbol and "Lb0E" in symbol and name not in found:
                found[name] = chunk
    return found


def _instructions(sass: str):
    return [(int(a, 16), op, args.strip()) for a, _, op, args in _SASS.findall(sass)]


def _cold(lp, inner) -> set:
    """Addresses of the blocks a steady tile skips: those a forward branch jumps over that hold a
    loop of their own (zeroing a tile's tail, once per piece)."""
    cold = set()
    for a, op, args in lp:
        if op == "BRA":
            target = int(args.split()[-1], 16)
            body = [b for b, _, _ in lp if a < b < target]
            if a < target <= lp[-1][0] and any(o[0][0] > a and o[-1][0] < target for o in inner):
                cold.update(body)
    return cold


def _mask_block(ops, wait) -> set:
    """The mask: the block the first forward branch after the score wait skips (unmasked tiles)."""
    for a, op, args in ops[wait + 1:]:
        if op == "WARPGROUP.ARRIVE":
            break
        if op == "BRA":
            target = int(args.split()[-1], 16)
            return {b for b, _, _ in ops if a < b < target}
    return set()


def _phase(name, ops) -> Phase:
    shapes = [m.group(1) for _, op, _ in ops for m in [re.match(r"HGMMA\.(\d+x\d+x\d+)", op)] if m]
    bars = sum(op.startswith("BAR.") for _, op, _ in ops)
    waits = sum(op.startswith("SYNCS.PHASECHK") or (op == "DEPBAR.LE" and args.startswith("SB"))
                for _, op, args in ops)
    arrives = sum(op.startswith("SYNCS.ARRIVE") for _, op, _ in ops)
    fences = tuple(op for _, op, _ in ops if is_fence(op))
    copies = sum(op.startswith("LDGSTS") for _, op, _ in ops)
    tma = sum(op.startswith("UTMALDG") for _, op, _ in ops)
    other = len(ops) - len(shapes) - bars - waits - arrives - len(fences) - copies
    return Phase(name, instr=other, mmas=len(shapes), shape=shapes[0] if shapes else "",
                 mufu=sum(op == "MUFU.EX2" for _, op, _ in ops), fences=fences, bars=bars, waits=waits,
                 arrives=arrives, copies=copies, tma=tma)


def _split_mma_loop(ops) -> list:
    """Phases of a consumer's steady tile: before its first MMA group, each group (issue, then
    its drain up to the wait), between groups (the softmax, its named barriers the hand-off) and
    after the last (the release)."""
    kinds = [op for _, op, _ in ops]
    arrives = [k for k, op in enumerate(kinds) if op == "WARPGROUP.ARRIVE"
               and any(o.startswith("HGMMA") for o in kinds[k:k + 40])]
    phases, k0 = [], 0
    for n, a in enumerate(arrives):
        last = max(k for k in range(a, len(kinds)) if kinds[k].startswith("HGMMA")
                   and not any(kinds[j] == "WARPGROUP.DEPBAR.LE" for j in range(a, k)))
        wait = next(k for k in range(last, len(kinds)) if kinds[k].startswith("WARPGROUP.DEPBAR"))
        score = ops[last][1].startswith("HGMMA.64x64x16")
        before = ops[k0:a]
        if n == 0:
            syncs = [k for k, (_, op, _) in enumerate(before) if op.startswith("BAR.SYNC")]
            loads = [k for k, (_, op, _) in enumerate(before) if op.startswith("LDGSTS")]
            if loads:       # copy wait and block barrier, the next tile's copies, the wait for P
                cut1 = max(k for k in syncs if k < loads[0]) + 1
                cut2 = max(k for k in syncs if k > loads[-1])
                phases += [_phase("wait", before[:cut1]), _phase("loads", before[cut1:cut2]),
                           _phase("wait for P", before[cut2:])]
            elif syncs and not score:
                phases += [_phase("wait", before[:syncs[0]]), _phase("wait for P", before[syncs[0]:])]
            else:
                phases.append(_phase("wait", before))
        else:
            hand = [o for o in before if o[1].startswith("BAR.")]
            phases += [_phase("softmax", [o for o in before if not o[1].startswith("BAR.")]),
                       _phase("hand-off", hand)]
        label = "score" if score else "P·V"
        phases += [_phase("score MMAs" if score else "P·V", ops[a:last + 1]),
                   _phase(f"{label} drain", ops[last + 1:wait + 1])]
        k0 = wait + 1
    phases.append(_phase("release", ops[k0:]))
    return phases


def sass_tile_structure(sass: str) -> dict:
    """The key-tile loops of an attention kernel's SASS: per loop (a backward branch) its
    instructions and HGMMA shapes; for the loop with score MMAs, the instructions between the wait
    for the scores and the output MMAs' warpgroup arrive (the softmax), the block the first forward
    branch there skips (the mask, run on masked tiles only), its MUFU.EX2 count and the range
    guards (FSETP against -126) exp2f adds without flush to zero; for the loop of loads, its
    cp.async (LDGSTS) count and the instructions of its load block; for every loop its TMA loads
    (UTMALDG), mbarrier operations (SYNCS), fences (every one inside the loop, `fences`) and the
    phases of a steady tile (`phases`: no mask, no once-per-piece block)."""
    ins = _instructions(sass)
    at = {a: i for i, (a, _, _) in enumerate(ins)}
    # ptxas moves the retries of mbarrier waits past the last EXIT, each a self-loop and a branch
    # back to its wait: neither is a loop of the kernel's.
    end = max((i for i, (_, op, _) in enumerate(ins) if op == "EXIT"), default=len(ins))
    loops = []
    for i, (a, op, args) in enumerate(ins[:end]):
        if op == "BRA":
            target = int(args.split()[-1], 16)  # "BRA [P0,] 0x..."
            if target < a and target in at:
                loops.append(ins[at[target]: i + 1])

    def inside(o, lp):
        return o is not lp and o[0][0] >= lp[0][0] and o[-1][0] <= lp[-1][0] and len(o) < len(lp)

    def tile_loop(lp):  # MMAs, cp.async, or TMA loads behind an mbarrier wait
        ops = [op for _, op, _ in lp]
        return any(op.startswith(("HGMMA", "LDGSTS")) for op in ops) or (
            any(op.startswith("UTMALDG") for op in ops) and any(op.startswith("SYNCS") for op in ops))
    # The innermost tile loops: the outer sequence loop contains them; loops of another kind inside
    # one (zeroing a tile's tail once per piece, the boxes of a TMA tile) are listed as its inner
    # loops, with their instructions per pass.
    all_loops = loops
    loops = [lp for lp in loops if tile_loop(lp) and not any(inside(o, lp) and tile_loop(o) for o in loops)]
    out = {"loops": []}
    for lp in loops:
        shapes: dict[str, int] = {}
        for _, op, _ in lp:
            m = re.match(r"HGMMA\.(\d+x\d+x\d+)", op)
            if m:
                shapes[m.group(1)] = shapes.get(m.group(1), 0) + 1
        inner = [o for o in all_loops if inside(o, lp)]
        info = {"instructions": len(lp), "hgmma": shapes,
                "ldgsts": sum(op.startswith("LDGSTS") for _, op, _ in lp),
                "utmaldg": sum(op.startswith("UTMALDG") for _, op, _ in lp),
                "syncs": sum(op.startswith("SYNCS") for _, op, _ in lp),
                "fences": [op for _, op, _ in lp if is_fence(op)],
                "inner_loops": [len(o) for o in inner if not any(inside(o, p) for p in inner)]}
        ops = [op for _, op, _ in lp]
        mask = set()
        arms = _arms(lp)
        if arms is not None:
            info["phases"] = _pingpong_phases(lp, *arms)
            info["pingpong"] = True
            info["exp2_range_guards"] = sum(op.startswith("FSETP.GEU") and "-126" in args for _, op, args in lp)
            out["loops"].append(info)
            continue
        if "64x64x16" in shapes:
            last_s = max(k for k, op in enumerate(ops) if op.startswith("HGMMA.64x64x16"))
            wait = next(k for k in range(last_s, len(ops)) if ops[k].startswith("WARPGROUP.DEPBAR"))
            arrive = next(k for k in range(wait, len(ops)) if ops[k] == "WARPGROUP.ARRIVE")
            region = lp[wait + 1: arrive]
            mask = _mask_block(lp, wait)
            info.update(softmax_instructions=len(region), mask_instructions=sum(a in mask for a, _, _ in region),
                        softmax_mufu_ex2=sum(op == "MUFU.EX2" for _, op, _ in region),
                        exp2_range_guards=sum(op.startswith("FSETP.GEU") and "-126" in args
                                              for _, op, args in region))
        if info["ldgsts"]:
            first = next(k for k, (_, op, _) in enumerate(lp) if op.startswith("LDGSTS"))
            last = max(k for k, (_, op, _) in enumerate(lp) if op.startswith("LDGSTS"))
            # the load block: from the branch that guards it to the commit after the last copy
            start = max((k for k in range(first) if lp[k][1] == "BRA"), default=0)
            stop = next((k for k in range(last, len(lp)) if lp[k][1] == "LDGDEPBAR"), last)
            info["load_block_instructions"] = stop - start
        if shapes:
            skip = _cold(lp, inner) | mask
            info["phases"] = _split_mma_loop([o for o in lp if o[0] not in skip])
        else:  # the producer: its wait for an empty stage, then arming and issuing the boxes
            box = next((o for o in inner if any(op.startswith("UTMALDG") for _, op, _ in o)), [])
            body = [o for o in lp if o not in box]
            w = next((k for k, (_, op, _) in enumerate(body) if op.startswith("SYNCS.PHASECHK")), -1) + 1
            info["phases"] = [_phase("wait", body[:w]), _phase("issue", body[w:] + box)]
            info["box_loop"] = len(box)
        out["loops"].append(info)
    return out


def _arms(lp):
    """A ping-pong key loop's head and two arms (own tile, other's tile): the first forward branch
    of the loop, when both of its sides hold output MMAs; the own arm is the one with the softmax."""
    for k, (a, op, args) in enumerate(lp):
        if op != "BRA":
            continue
        target = int(args.split()[-1], 16)
        if not a < target <= lp[-1][0]:
            continue
        j = next(i for i, (b, _, _) in enumerate(lp) if b >= target)
        first, second = lp[k + 1:j], lp[j:]
        if all(any(o.startswith("HGMMA.64x256") for _, o, _ in arm) for arm in (first, second)):
            def softmax(arm):   # the own tile's arm runs the softmax
                return sum(o == "MUFU.EX2" for _, o, _ in arm)
            own, other = (first, second) if softmax(first) >= softmax(second) else (second, first)
            return lp[:k + 1], own, other
        return None
    return None


def _skip_block(ops, k):
    """The block a forward branch at ops[k] jumps over, as addresses; none for a branch out of
    ops (an mbarrier wait's retry, placed past the kernel's EXIT)."""
    target = int(ops[k][2].split()[-1], 16)
    if target > ops[-1][0]:
        return set()
    return {b for b, _, _ in ops if ops[k][0] < b < target}


def _pingpong_phases(lp, head, own, other) -> list:
    """Phases of a ping-pong loop's steady tiles. Own tile (its scores role): the rest of its score
    MMAs, the drain (the waits and releases up to the score wait), the softmax (mask skipped) with
    the hand-off, its P·V half, the release. The other's tile (outputs role): the wait for its
    P·V of the tile before and the order barrier, the first score batch of its next tile, the
    wait for P (its value panels' waits, the ready barrier), the read of P and the maxima with the
    rescale, its P·V half, the release. The once-per-piece first batch of a
    piece's first tile (a block the own path jumps over) is left out."""
    def first(ops, pred, start=0):
        return next(k for k in range(start, len(ops)) if pred(ops[k][1]))

    # the first batch of a piece's first tile: a forward branch over score MMAs before the rest
    cold = set()
    s0 = first(own, lambda o: o.startswith("HGMMA.64x64x16"))
    for k in range(s0):
        if own[k][1] == "BRA":
            block = _skip_block(own, k)
            if any(b in block for b, o, _ in own if o.startswith("HGMMA.64x64x16")):
                cold |= block
    own = [o for o in own if o[0] not in cold]
    head_ops = [o for o in head if o[1] != "BRA"]
    s_first = first(own, lambda o: o.startswith("HGMMA.64x64x16"))
    s_last = max(k for k, (_, o, _) in enumerate(own) if o.startswith("HGMMA.64x64x16"))
    drain = first(own, lambda o: o == "WARPGROUP.DEPBAR.LE", s_last)
    while not own[drain][2].startswith("gsb0, 0x0"):
        drain = first(own, lambda o: o == "WARPGROUP.DEPBAR.LE", drain + 1)
    pv = first(own, lambda o: o.startswith("HGMMA.64x256"))
    arrive = max(k for k in range(pv) if own[k][1] == "WARPGROUP.ARRIVE")
    pv_last = max(k for k, (_, o, _) in enumerate(own) if o.startswith("HGMMA.64x256"))
    # the mask: the block the first in-arm forward branch after the score wait skips
    mask = next((m for k in range(drain + 1, arrive) if own[k][1] == "BRA" for m in [_skip_block(own, k)] if m),
                set())
    softmax = [o for o in own[drain + 1:arrive] if o[0] not in mask]
    phases = [_phase("wait", head_ops + own[:s_first]),
              _phase("score MMAs", own[s_first:s_last + 1]),
              _phase("score drain", own[s_last + 1:drain + 1]),
              _phase("softmax", [o for o in softmax if not o[1].startswith("BAR.")]),
              _phase("hand-off", [o for o in softmax if o[1].startswith("BAR.")]),
              _phase("P·V", own[arrive:pv_last + 1]),
              _phase("release", own[pv_last + 1:])]
    o_first = first(other, lambda o: o.startswith("HGMMA.64x64x16"))
    o_arrive = max(k for k in range(o_first) if other[k][1] == "WARPGROUP.ARRIVE")
    o_last = max(k for k, (_, o, _) in enumerate(other) if o.startswith("HGMMA.64x64x16"))
    o_pv = first(other, lambda o: o.startswith("HGMMA.64x256"))
    o_pv_arrive = max(k for k in range(o_pv) if other[k][1] == "WARPGROUP.ARRIVE")
    o_pv_last = max(k for k, (_, o, _) in enumerate(other) if o.startswith("HGMMA.64x256"))
    ready = max(k for k in range(o_last + 1, o_pv_arrive) if other[k][1].startswith("BAR.SYNC"))
    phases += [_phase("wait", head_ops + other[:o_arrive]),
               _phase("next scores", other[o_arrive:o_last + 1]),
               _phase("wait for P", other[o_last + 1:ready + 1]),
               _phase("read P", other[ready + 1:o_pv_arrive]),
               _phase("P·V", other[o_pv_arrive:o_pv_last + 1]),
               _phase("release", other[o_pv_last + 1:])]
    return phases


def read_structure(name: str, sass: str) -> KernelStructure:
    """The structure of kernel `name` ("v1", "v2") from the SASS of its function: the roles'
    phases, MMAs, waits, barriers and fences as the image has them; how many tiles are in flight
    and whether a cluster shares them is the kernel's design, not in the counts."""
    roles = []
    seen_pingpong = False
    for lp in sass_tile_structure(sass)["loops"]:
        if lp.get("pingpong"):
            if seen_pingpong:   # the other consumer runs the same two arms
                continue
            seen_pingpong = True
            own, other = lp["phases"][:7], lp["phases"][7:]  # 7 phases of the own arm
            roles += [Role("scores", tuple(own)), Role("outputs", tuple(other))]
            continue
        kind = "scores" if "64x64x16" in lp["hgmma"] else "outputs" if lp["hgmma"] else "producer"
        roles.append(Role(kind, tuple(lp["phases"]), box_loop=lp.get("box_loop", 0)))
    order = ("scores", "outputs", "producer")
    roles.sort(key=lambda r: order.index(r.name))
    base = KERNELS[name]
    return dataclasses.replace(base, roles=tuple(roles))


# ---------------------------------------------------------------------------------------------
# The sparse kernel (mla_sparse_kernel.h): one block per (64-head tile, query position, sequence),
# k / 64 key tiles of gathered fp8_656 rows each, the head tiles of a position one cluster that
# multicasts every gathered row; no schedule, no splits, no combine.

SPARSE_ROW_BYTES = 656

# Consumer 0's key loop on a steady tile as read from the sm_90a image (bf16; the dequantising
# loop counted at its 8 passes), per phase. Both consumer warpgroups dequantise their half of the
# tile at once, one warp of each on every scheduler: the phase issues twice one warp's count.
SPARSE = KernelStructure("sparse", roles=(
    Role("scores", (Phase("wait", instr=12, waits=1, bars=1),
                    Phase("dequantise", instr=814),
                    Phase("release", instr=10, fences=("MEMBAR.ALL.CTA", "FENCE.VIEW.ASYNC.S"), bars=1, arrives=1),
                    Phase("score MMAs", instr=159, mmas=36, shape="64x64x16"),
                    Phase("score drain"),
                    Phase("softmax", instr=366, mufu=34, bars=2),
                    Phase("P·V", instr=14, mmas=4, shape="64x256x16"),
                    Phase("P·V drain"))),
    # Consumer 1: the same wait, dequantisation and release, then P and the factors (142
    # instructions after KeyReady: the hand-off reads and the rescale) and its half of P·V.
    Role("outputs", (Phase("wait", instr=12, waits=1, bars=1),
                     Phase("dequantise", instr=814),
                     Phase("release", instr=10, fences=("MEMBAR.ALL.CTA", "FENCE.VIEW.ASYNC.S"), bars=1, arrives=1),
                     Phase("wait for P", instr=140, bars=2),
                     Phase("P·V", instr=12, mmas=4, shape="64x256x16"),
                     Phase("P·V drain", instr=1))),
    # The gathering warp per tile: two index loads and the row mask (issued before it waits),
    # the empty wait, the arming arrive and each lane's two one-row loads.
    Role("producer", (Phase("wait", instr=8, waits=1),
                      Phase("issue", instr=60, arrives=1, tma=2)))),
    tiles_in_flight=1, multicast=True, whole_pages=False, role_names=("consumer 0", "consumer 1", "producer"))


@dataclasses.dataclass(frozen=True)
class SparseEstimate:
    """One sparse decode call (ESTIMATE but for the exact fields)."""
    flops: int               # exact: 2 x rows x k x (576 + 512), every entry naming a token
    hbm_bytes: int           # exact: gathered rows (once per position), q, out, lse, indices
    roofline_s: float        # exact: HBM at its full rate or the tensor peak, whichever is longer
    tile_clk: float          # estimate: one key tile of one block
    chain: tuple             # (phase, clk) of consumer 0's tile
    tile_bound: str
    blocks: int
    waves: int
    seconds: float           # estimate
    bound: str

    def of_peak(self, hw: Hardware = H100) -> float:
        """The estimated MMA rate as a fraction of the dense BF16 peak."""
        return self.flops / self.seconds / hw.peak_flops


def sparse_phase_clk(p: Phase, hw: Hardware = H100) -> float:
    if p.name == "dequantise":    # issue of both consumers' warps, or the shared-memory port
        port = (BLOCK_N * HEAD_DIM * 2 + BLOCK_N * SPARSE_ROW_BYTES) / hw.smem_bytes_per_clk_sm
        return max(2 * p.instr / hw.issue_per_clk_smsp, port)
    return phase_clk(SPARSE, p, hw)


def sparse_estimate(batch: int, seqlen_q: int, heads: int, topk: int, elem_bytes: int = 2,
                    hw: Hardware = H100) -> SparseEstimate:
    """The sparse decode of `batch` sequences x `seqlen_q` positions x `heads` heads over `topk`
    named tokens each (all of them tokens, every position's rows distinct).

    A tile's chain is consumer 0's phases one after another (the 16-bit tile has one buffer, so the
    dequantisation, the score MMAs, the softmax and P·V of a tile follow each other). The gather
    runs beside it: the raw stage is refilled once the consumers release it after dequantising, so
    the period is at least dequantise + release + refill (the producer's wait and issue, the load
    latency, the tile's bytes into the SM). HBM (this SM's share of the cluster's gathered bytes at
    the sustained rate) and issue bound the tile too. Blocks run in waves over the SMs (whole
    clusters), each block its k / 64 tiles plus the query tile's load and the epilogue."""
    clk = 1.0 / hw.clock_hz
    m_blocks = -(-heads // BLOCK_M)
    cluster = m_blocks if m_blocks <= MAX_CLUSTER else 1
    scores, producer = SPARSE.role("scores"), SPARSE.role("producer")
    chain = tuple((p.name, sparse_phase_clk(p, hw)) for p in scores.phases)
    chain_clk = sum(c for _, c in chain)
    latency = hw.load_latency_s * hw.clock_hz
    ingress = BLOCK_N * SPARSE_ROW_BYTES / hw.sm_ingress_bytes_per_clk
    refill = sum(sync_clk(p, hw) + p.instr / hw.issue_per_clk_smsp for p in producer.phases) + latency + ingress
    dequant = sum(c for name, c in chain if name in ("dequantise", "release"))
    hbm = BLOCK_N * SPARSE_ROW_BYTES / cluster / (hw.hbm_bytes_per_s * hw.hbm_sustained / hw.sms) * hw.clock_hz
    # Every scheduler issues one warp of each role per tile (the producer's on one of them).
    issue = sum(role_instr(SPARSE, r, m_blocks) for r in SPARSE.roles) / hw.issue_per_clk_smsp
    terms = {"chain": chain_clk, "gather": dequant + refill, "HBM": hbm, "issue": issue}
    tile_bound = max(terms, key=terms.get)
    tile = terms[tile_bound]

    rows = batch * seqlen_q * heads
    flops = 2 * rows * topk * (HEAD_DIM + HEAD_DIM_V)
    hbm_bytes = (batch * seqlen_q * topk * (SPARSE_ROW_BYTES + 4) + rows * HEAD_DIM * elem_bytes
                 + rows * (HEAD_DIM_V * elem_bytes + 4))
    roofline = max(hbm_bytes / hw.hbm_bytes_per_s, flops / hw.peak_flops)
    blocks = batch * seqlen_q * m_blocks
    slots = hw.sms // cluster * cluster
    waves = -(-blocks // slots)
    ends = 2 * latency + (BLOCK_M * HEAD_DIM * elem_bytes) / hw.sm_ingress_bytes_per_clk + refill
    block = topk // BLOCK_N * tile + ends
    bounds = {"waves of blocks": waves * block * clk + hw.kernel_gap_s,
              "HBM": hbm_bytes / (hw.hbm_bytes_per_s * hw.hbm_sustained),
              "tensor": flops / hw.peak_flops}
    bound = max(bounds, key=bounds.get)
    return SparseEstimate(flops, hbm_bytes, roofline, tile, chain, tile_bound, blocks, waves, bounds[bound], bound)


def sparse_lines(batch: int, seqlen_q: int, heads: int, topk: int, hw: Hardware = H100) -> list[str]:
    """The case, its roofline (exact) and the estimate with its chain, as the bench prints them."""
    e = sparse_estimate(batch, seqlen_q, heads, topk, hw=hw)
    f = hw.clock_hz
    return [f"sparse decode, batch {batch}, {seqlen_q} positions, {heads} heads, k = {topk}, fp8_656, bf16 math: "
            f"{e.flops / 1e9:.1f} GFLOP, {e.hbm_bytes / 1e6:.0f} MB; roofline {e.roofline_s * 1e6:.1f} us "
            f"({'tensor' if e.flops / hw.peak_flops >= e.hbm_bytes / hw.hbm_bytes_per_s else 'HBM'})",
            f"  ESTIMATE {e.seconds * 1e6:.1f} us ({e.bound}; {e.blocks} blocks in {e.waves} waves), "
            f"{e.flops / e.seconds / 1e12:.0f} TFLOPS = {e.of_peak(hw):.0%} of dense BF16 peak, "
            f"{e.roofline_s / e.seconds:.0%} of the roofline",
            f"  tile {e.tile_clk:.0f} clk ({e.tile_bound}); chain " + " + ".join(f"{n} {c:.0f}" for n, c in e.chain)
            + f" = {sum(c for _, c in e.chain):.0f} clk; tensor work "
            f"{sum(mma_clk(SPARSE, s, hw)[0] for s in MMA_FLOPS):.0f} clk"]


# Small batches and long contexts: the floor of unique bytes, the fused merge, the cost of a piece.

MERGE_ROW_BYTES = HEAD_DIM_V * 4 + 4  # one float partial row and its LSE


def unique_floor_seconds(seqlens: Sequence[int], seqlen_q: int, num_heads_q: int, num_heads_k: int,
                         hw: Hardware = H100, elem_bytes: int = 2) -> float:
    """The step's floor: every key row, query row and result row once (no split partials), at the
    datasheet's HBM bandwidth."""
    rows = seqlen_q * num_heads_q
    keys = sum(seqlens) * HEAD_DIM * elem_bytes * num_heads_k
    per_seq = rows * (HEAD_DIM * elem_bytes + HEAD_DIM_V * elem_bytes + 4)
    return (keys + len(seqlens) * per_seq) / hw.hbm_bytes_per_s


def split_pieces(step: StepModel, records: Sequence[Sequence[int]], seqlens: Sequence[int]) -> list:
    """Pieces of each split sequence (those of one piece left out)."""
    per_seq: dict[int, int] = {}
    for b, _, _ in _pieces(records, seqlens):
        per_seq[b] = per_seq.get(b, 0) + 1
    return [n for n in per_seq.values() if n > 1]


def merge_seconds(pieces: int, hw: Hardware = H100) -> float:
    """The fused merge of one 64-row tile by its last piece: the tile's partials read back alone
    (pieces x 64 rows x (512 floats + LSE) at one SM's L2 -> SM ingress), the output tile written,
    and the two device-scope fences and the atomic of its hand-off (a fence each, one L2 round
    trip for the atomic)."""
    ingress = hw.sm_ingress_bytes_per_clk * hw.clock_hz
    reads = pieces * BLOCK_M * MERGE_ROW_BYTES / ingress
    writes = BLOCK_M * (HEAD_DIM_V * 2 + 4) / ingress
    handoff = (2 * hw.membar_gpu_clk + hw.membar_gpu_clk) / hw.clock_hz
    return reads + writes + handoff


def estimate_fused(step: StepModel, kernel: KernelStructure, split: Sequence[int],
                   hw: Hardware = H100) -> KernelEstimate:
    """The step with the merge in the attention kernel: the attention as in `estimate`, no combine
    launch, and after the last piece the merge of the tile of the most-split sequence (the tiles'
    merges run in parallel, each on its last piece's SM); before the launch the zeroing of the
    counters, one more stream-ordered node, charged as a kernel boundary."""
    e = estimate(step, kernel, hw)
    tail = merge_seconds(max(split), hw) if split else 0.0
    return dataclasses.replace(e, combine_s=tail + hw.kernel_gap_s)


def piece_cost_blocks(kernel: KernelStructure, m_blocks: int, fused: bool, hw: Hardware = H100) -> float:
    """The modelled cost of one more piece of a sequence, in key tiles of this kernel: the piece's
    fixed cost (its query tile in, the ring's fill and drain, its float results out: `estimate`'s
    piece_s), plus its share of the merge: fused, the merging block reads its partial alone
    (merge_seconds' per-piece term); separate, the combine kernel reads it at the device's
    sustained HBM rate, spread over every SM. What the schedule's fixed overhead per piece stands
    for (get_mla_metadata uses 5)."""
    t = tile_estimate(kernel, m_blocks, hw)
    ingress = hw.sm_ingress_bytes_per_clk * hw.clock_hz
    tile_bytes = TILE_BYTES
    rows_bytes = BLOCK_M * (HEAD_DIM * 2 + HEAD_DIM_V * 4)
    piece = 2 * hw.load_latency_s + (rows_bytes + tile_bytes) / ingress
    partial = BLOCK_M * MERGE_ROW_BYTES * m_blocks
    merge = partial / ingress / m_blocks if fused else partial / (hw.hbm_bytes_per_s * hw.hbm_sustained)
    return (piece + merge) / t.tile
