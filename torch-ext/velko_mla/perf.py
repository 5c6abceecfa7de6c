"""A performance model of one decode step on an H100 SXM.

Two layers. The first is exact: the bytes and MMA work a schedule implies, with the bytes that
must come from HBM (every key row once, queries once, results once) kept apart from the bytes
that cross L2 -> SM (a key tile is re-read by every query tile that does not share it), and the
configuration classified as memory- or compute-bound by its intensity (MMA FLOPs per HBM byte)
against the ridge of the roofline. The second is an estimate: a time per key tile for each kernel
from its structure (MMA, shared-memory, softmax issue and load time, and which of them overlap),
summed over the busiest SM part. Every figure of the second layer rests on the `Hardware` record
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
    # ASSUMED: aggregate L2 -> SM read bandwidth. NVIDIA publishes none; third-party
    # microbenchmarks of H100 parts land at roughly 5-7 TB/s.
    l2_bytes_per_s: float = 5.5e12
    # ASSUMED: one SM's L2 -> SM ingress per clock (what one SM can pull when the rest are idle).
    sm_ingress_bytes_per_clk: float = 64.0
    # ASSUMED: latency of a global (HBM) read under load, issue to data in shared memory.
    load_latency_s: float = 0.8e-6
    # ASSUMED: cycles from the last MMA's issue to its wait returning, beyond its throughput.
    mma_drain_clk: int = 40
    # ASSUMED: dependent latency of the softmax's row max/sum (shuffle round trips, MUFU) that
    # issue of independent instructions does not hide.
    softmax_latency_clk: int = 120
    # ASSUMED: one kernel boundary in a stream (last block's drain, next launch's first wave).
    kernel_gap_s: float = 2.0e-6

    @property
    def peak_flops(self) -> float:
        return self.sms * self.mma_flops_per_clk_sm * self.clock_hz

    @property
    def ridge(self) -> float:
        """FLOPs per HBM byte at which the MMA time equals the HBM time."""
        return self.peak_flops / self.hbm_bytes_per_s


H100 = Hardware()
# The shared-memory figure is documented; that MMA operand reads share it with copies is not.
ASSUMED = ("smem_bytes_per_clk_sm", "l2_bytes_per_s", "sm_ingress_bytes_per_clk", "load_latency_s", "mma_drain_clk",
           "softmax_latency_clk", "kernel_gap_s")
# Kept for callers of the first version of this module.
H100_HBM_BYTES_PER_S = H100.hbm_bytes_per_s
H100_BF16_DENSE_FLOPS = H100.peak_flops
H100_SMS = H100.sms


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
        f"{tag('smem_bytes_per_clk_sm')} shared memory {hw.smem_bytes_per_clk_sm} B/clk/SM (documented); MMA "
        "operand reads, copies into shared memory and the probability hand-off share it (assumed)",
        f"{tag('issue_per_clk_smsp')} issue {hw.issue_per_clk_smsp:g} warp instruction/clk per scheduler; "
        f"MUFU {hw.mufu_per_clk_sm}/clk/SM",
        f"{tag('l2_bytes_per_s')} L2 -> SM {hw.l2_bytes_per_s / 1e12:.2f} TB/s aggregate",
        f"{tag('sm_ingress_bytes_per_clk')} L2 -> one SM {hw.sm_ingress_bytes_per_clk:g} B/clk",
        f"{tag('load_latency_s')} global load latency {hw.load_latency_s * 1e6:.2f} us under load",
        f"{tag('mma_drain_clk')} MMA wait drain {hw.mma_drain_clk} clk; softmax dependent latency "
        f"{hw.softmax_latency_clk} clk",
        f"{tag('kernel_gap_s')} kernel boundary {hw.kernel_gap_s * 1e6:.1f} us",
    ]


# ---------------------------------------------------------------------------------------------
# Kernel structures: what one SM does per key tile of one query tile.

@dataclasses.dataclass(frozen=True)
class KernelStructure:
    name: str
    score_mmas: int              # HGMMA 64x64x16, both operands in shared memory (S = Q·Kᵀ)
    output_mmas: int             # HGMMA 64x256x16, P in registers (O += P·V), both warpgroups
    softmax_instr: int           # per warp of the softmax warpgroup (one warp per scheduler)
    other_instr: int             # every other instruction per tile on the same scheduler
    softmax_mufu: int            # MUFU instructions per softmax warp per tile
    softmax_overlaps_mma: bool   # the tensor cores run other MMAs during the softmax (else: S,
                                 # wait, softmax, P·V, wait); loads overlap compute in both
    tiles_in_flight: int         # key tiles requested ahead of the one being consumed
    multicast: bool              # the query tiles of an SM part share each key tile (a cluster)
    whole_pages: bool            # the last tile of a sequence is read as a whole page


# Today's kernel, read from its source and its sm_90a SASS (bf16, non-causal; `sass_tile_structure`
# re-derives these from the library and a static test compares them): per key tile warpgroup 0
# issues 36 score MMAs and waits for all, runs the softmax (414 instructions on an unmasked tile,
# 34 MUFU.EX2 of which each carries 3 more for the non-flush-to-zero range), publishes P, issues
# its 4 output MMAs and waits; warpgroup 1 waits for every copy, passes the block barrier, issues
# the next tile's 36 cp.async per thread (315 instructions), waits for P and issues its 4 output
# MMAs. One tile is in flight, requested only after the barrier of the previous one.
V1 = KernelStructure("v1", score_mmas=36, output_mmas=8, softmax_instr=414, other_instr=503 + 696 - 414,
                     softmax_mufu=34, softmax_overlaps_mma=False, tiles_in_flight=1, multicast=False,
                     whole_pages=False)

# The warp-specialised kernel, read from its source and its sm_90a SASS the same way (bf16,
# non-causal): warpgroup 0's key loop issues 36 score MMAs and waits for all, runs the softmax (327
# instructions on an unmasked tile, its 34 MUFU.EX2 the flush-to-zero form without range guards),
# publishes P, issues its 4 output MMAs and waits (753 instructions per tile, the once-per-piece
# zeroing of a tile's tail left out); warpgroup 1's loop waits for P and issues its 4 output MMAs
# (307); warp 0 of the producer issues a tile in V2_PRODUCER_INSTR instructions: its 63-instruction
# loop with the 29 of the box loop run 4.5 times (9 boxes shared by the 2 blocks of the
# memory-bound case's cluster; 2.25 times with 4 blocks). Each scheduler runs one warp of each
# consumer warpgroup, one of them the producer warp as well. The consumers never issue a load nor
# wait at a block barrier; V2_STAGES tiles are in flight, multicast to the SM part's cluster (up
# to MAX_CLUSTER blocks) and read as whole pages. V2_SOFTMAX_OVERLAPS_MMA: the tensor cores do
# not run the next score MMAs while a score tile becomes probabilities (the kernel's opening
# comment says why), so scores, softmax and outputs form one chain per tile as in v1.
V2_STAGES = 2
V2_PRODUCER_INSTR = 63 + round(3.5 * 29)
V2_SOFTMAX_OVERLAPS_MMA = False
V2 = KernelStructure("v2", score_mmas=36, output_mmas=8, softmax_instr=327,
                     other_instr=753 - 327 + 307 + V2_PRODUCER_INSTR, softmax_mufu=34,
                     softmax_overlaps_mma=V2_SOFTMAX_OVERLAPS_MMA, tiles_in_flight=V2_STAGES,
                     multicast=True, whole_pages=True)

KERNELS = {"v1": V1, "v2": V2}


@dataclasses.dataclass(frozen=True)
class TileEstimate:
    """Time of one key tile on one SM (seconds), by what bounds it."""
    mma: float        # tensor-core time of the tile's MMAs
    smem: float       # shared-memory bytes (MMA operands + the tile's copy + P) at its bandwidth
    softmax: float    # the softmax warp's issue (or MUFU) time plus its exposed latency
    issue: float      # every instruction of the tile on one scheduler
    hbm: float        # this SM's share of the tile's unique HBM bytes at its share of HBM bandwidth
    l2: float         # this SM's L2 -> SM bytes at its share of the L2 bandwidth
    latency: float    # request-to-arrival of a tile over the tiles in flight
    tile: float       # the estimate
    bound: str        # which term sets it
    overlap: str      # how the terms combine


def tile_estimate(kernel: KernelStructure, m_blocks: int, hw: Hardware = H100) -> TileEstimate:
    """One key tile (64 keys x 576) of one query tile on one SM, with `m_blocks` query tiles per
    SM part reading the same key tile."""
    clk = 1.0 / hw.clock_hz
    tile_bytes = BLOCK_N * HEAD_DIM * 2
    flops_s = kernel.score_mmas * 2 * 64 * 64 * 16
    flops_o = kernel.output_mmas * 2 * 64 * 256 * 16
    mma_s = flops_s / hw.mma_flops_per_clk_sm * clk
    mma_o = flops_o / hw.mma_flops_per_clk_sm * clk
    # SS score MMA reads A and B (64x16 each), RS output MMA reads B (256x16) from shared memory.
    smem_bytes = (kernel.score_mmas * 2 * 64 * 16 * 2 + kernel.output_mmas * 256 * 16 * 2 + tile_bytes
                  + BLOCK_M * BLOCK_N * 2)
    smem = smem_bytes / hw.smem_bytes_per_clk_sm * clk
    mufu_clk = kernel.softmax_mufu * 32 / (hw.mufu_per_clk_sm / 4)
    softmax = (max(kernel.softmax_instr / hw.issue_per_clk_smsp, mufu_clk) + hw.softmax_latency_clk) * clk
    issue = (kernel.softmax_instr + kernel.other_instr) / hw.issue_per_clk_smsp * clk
    sharers = m_blocks if kernel.multicast and m_blocks <= MAX_CLUSTER else 1
    per_sm_hbm = hw.hbm_bytes_per_s / hw.sms
    per_sm_l2 = hw.l2_bytes_per_s / hw.sms
    hbm = tile_bytes / m_blocks / per_sm_hbm          # re-reads of a part hit L2, not HBM
    l2 = tile_bytes / sharers / per_sm_l2
    arrival = hw.load_latency_s + tile_bytes / (hw.sm_ingress_bytes_per_clk * hw.clock_hz)
    latency = arrival / kernel.tiles_in_flight
    terms = dict(mma=mma_s + mma_o, smem=smem, softmax=softmax, issue=issue, hbm=hbm, l2=l2, latency=latency)
    if kernel.softmax_overlaps_mma:
        overlap = "max(mma, smem, softmax, issue, hbm, l2, latency)"
        bounds = dict(terms)
    else:
        drain = 2 * hw.mma_drain_clk * clk
        chain = mma_s + softmax + mma_o + drain
        overlap = "max(score mma + softmax + output mma + 2 drains, smem, issue, hbm, l2, latency)"
        bounds = dict(terms, mma=chain)
        del bounds["softmax"]
    bound = max(bounds, key=bounds.get)
    return TileEstimate(tile=bounds[bound], bound=bound if bound != "mma" or kernel.softmax_overlaps_mma
                        else "mma+softmax chain", overlap=overlap, **terms)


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
    pieces' fixed cost, never below the device-wide HBM, L2 and tensor bounds, then the combine
    kernel (its bytes at HBM bandwidth) after a kernel boundary when any sequence is split."""
    t = tile_estimate(kernel, step.m_blocks, hw)
    ingress = hw.sm_ingress_bytes_per_clk * hw.clock_hz
    tile_bytes = BLOCK_N * HEAD_DIM * 2
    rows_bytes = BLOCK_M * (HEAD_DIM * 2 + HEAD_DIM_V * 4)  # query tile in, float results out
    piece = 2 * hw.load_latency_s + (rows_bytes + tile_bytes) / ingress
    parts = [n * t.tile + p * piece for n, p in zip(step.part_tiles, step.part_pieces)]
    attn_bytes = step.bytes_total - step.combine_bytes
    bounds = {"busiest part": max(parts, default=0.0),
              "HBM": attn_bytes / hw.hbm_bytes_per_s,
              "L2": step.l2_to_sm_bytes(kernel) / hw.l2_bytes_per_s,
              "tensor": step.mma_flops / hw.peak_flops}
    bound = max(bounds, key=bounds.get)
    combine = step.combine_bytes / hw.hbm_bytes_per_s + hw.kernel_gap_s if step.split_rows else hw.kernel_gap_s
    return KernelEstimate(kernel.name, t, bounds[bound], combine, piece, bound)


# ---------------------------------------------------------------------------------------------
# Reading a kernel's per-tile structure from its SASS (cuobjdump -sass text of one function).

_SASS = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][\w.]*)\s*([^;]*);")


def sass_tile_structure(sass: str) -> dict:
    """The key-tile loops of an attention kernel's SASS: per loop (a backward branch) its
    instructions and HGMMA shapes; for the loop with score MMAs, the instructions between the wait
    for the scores and the output MMAs' warpgroup arrive (the softmax), the block the first forward
    branch there skips (the mask, run on masked tiles only), its MUFU.EX2 count and the range
    guards (FSETP against -126) exp2f adds without flush to zero; for the loop of loads, its
    cp.async (LDGSTS) count and the instructions of its load block; for every loop its TMA loads
    (UTMALDG) and mbarrier operations (SYNCS)."""
    ins = [(int(a, 16), op, args.strip()) for a, _, op, args in _SASS.findall(sass)]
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
                "inner_loops": [len(o) for o in inner if not any(inside(o, p) for p in inner)]}
        ops = [op for _, op, _ in lp]
        if "64x64x16" in shapes:
            last_s = max(k for k, op in enumerate(ops) if op.startswith("HGMMA.64x64x16"))
            wait = next(k for k in range(last_s, len(ops)) if ops[k].startswith("WARPGROUP.DEPBAR"))
            arrive = next(k for k in range(wait, len(ops)) if ops[k] == "WARPGROUP.ARRIVE")
            region = lp[wait + 1: arrive]
            skip = 0
            for k, (a, op, args) in enumerate(region):
                if op == "BRA":
                    target = int(args.split()[-1], 16)  # "BRA [P0,] 0x..."
                    skip = sum(1 for b, _, _ in region[k + 1:] if b < target)
                    break
            info.update(softmax_instructions=len(region), mask_instructions=skip,
                        softmax_mufu_ex2=sum(op == "MUFU.EX2" for _, op, _ in region),
                        exp2_range_guards=sum(op.startswith("FSETP.GEU") and "-126" in args
                                              for _, op, args in region))
        if info["ldgsts"]:
            first = next(k for k, (_, op, _) in enumerate(lp) if op.startswith("LDGSTS"))
            last = max(k for k, (_, op, _) in enumerate(lp) if op.startswith("LDGSTS"))
            # the load block: from the branch that guards it to the commit after the last copy
            start = max((k for k in range(first) if lp[k][1] == "BRA"), default=0)
            end = next((k for k in range(last, len(lp)) if lp[k][1] == "LDGDEPBAR"), last)
            info["load_block_instructions"] = end - start
        out["loops"].append(info)
    return out
