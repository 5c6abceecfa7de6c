"""ESTIMATES: the per-tile timeline of the overlap schemes weighed for the compute-bound decode.

    .venv/bin/python bench/overlap_model.py

A small event model of one SM in steady state, in velko_mla.perf's terms (its Hardware record and
v2's phases as read from the SASS): the tensor cores run one MMA stream in issue order, each score
MMA batch panel by panel (a 64-key x 64-column panel of 8 KB: 4 k-steps at the SS rate, i.e. at
the score MMAs' share of the shared-memory port), each output MMA half per value panel; a panel of
a key tile lives in one of the 18 slots of shared memory that fit beside the 72 KB query tile, is
loaded (producer issue, load latency, the SM's L2 -> SM ingress, one panel after another) once
its slot's last reader of two tiles before has finished, and is released when its last reader
finishes. The softmax of a tile (v2's: 324 instructions, its latency, the rescale) starts after
its score MMAs drain; the output MMAs of a tile wait for it and for the hand-off. What each scheme
changes is the issue order of the MMAs, which warpgroup runs each softmax and when a panel is
released. Prints the steady period per tile (mean of tiles 24-40) and what bounds it; the
comparison is bench/overlap-candidates.md.
"""

from __future__ import annotations

import dataclasses
import sys
import pathlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "torch-ext"))

from velko_mla import perf  # noqa: E402

HW = perf.H100
PANELS = 9                      # 8 value panels (columns 0-511) + the rope panel (512-575)
ROPE = 8
SLOTS = 18                      # (232448 - 73728 query - hand-off and barriers) // 8192
KSTEP_S = 32 / HW.smem_port_share_ss      # one SS m64n64k16: 4 KB over the port, shared with TMA writes
PANEL_S = 4 * KSTEP_S                     # one panel of the score MMAs
PANEL_PV = 4 * 32                         # one value panel of one warpgroup's P·V (4 x m64n64k16 or 1/4 of 4 x m64n256k16)
DRAIN = HW.mma_drain_clk
SOFTMAX = 324 / HW.issue_per_clk_smsp + HW.softmax_latency_clk     # v2's softmax phase, issue-bound
READ_P = 153 / HW.issue_per_clk_smsp + 2 * HW.named_barrier_clk    # v2's consumer 1: read P, rescale its half
HANDOFF = 2 * HW.named_barrier_clk
LATENCY = HW.load_latency_s * HW.clock_hz
INGRESS = 8192 / HW.sm_ingress_bytes_per_clk  # one panel into one SM
PRODUCER = HW.mbarrier_wait_clk + HW.mbarrier_arrive_clk + 8    # acquire, arm, issue one box
RELEASE = HW.mbarrier_arrive_clk


@dataclasses.dataclass
class Op:
    """One MMA batch on the tensor cores: (tile, panel) reads in order, each panel's duration."""
    kind: str          # "S" or "PV"
    tile: int
    panels: list
    wg: int            # the issuing warpgroup
    per_panel: float


def schedule(scheme: str, n: int) -> list[Op]:
    """The MMA issue order of a scheme over n tiles."""
    S = lambda i, ps, wg: Op("S", i, ps, wg, PANEL_S)  # noqa: E731
    PVa = lambda i: Op("PV", i, [0, 1, 2, 3], 0, PANEL_PV)  # noqa: E731
    PVb = lambda i: Op("PV", i, [4, 5, 6, 7], 1, PANEL_PV)  # noqa: E731
    order = [ROPE] + list(range(8))
    ops = []
    if scheme in ("v2", "v2-panels"):
        for i in range(n):
            ops += [S(i, order, 0), PVa(i), PVb(i)]
    elif scheme in ("pingpong", "pingpong-n64", "two-acc"):
        wg = (lambda i: i % 2) if scheme != "two-acc" else (lambda i: 0)
        ops.append(S(0, order, wg(0)))
        for i in range(n):
            if i + 1 < n:
                ops.append(S(i + 1, order, wg(i + 1)))
            ops += [PVa(i), PVb(i)]
    elif scheme.startswith("pingpong-split"):
        cut = 4 if scheme.endswith("n64") else 3      # S(i + 1)'s panels before P(i)·V(i)
        p1, p2 = order[:cut], order[cut:]
        ops += [S(0, p1, 0), S(0, p2, 0)]
        for i in range(n):
            if i + 1 < n:
                ops.append(S(i + 1, p1, (i + 1) % 2))
            ops += [PVa(i), PVb(i)]
            if i + 1 < n:
                ops.append(S(i + 1, p2, (i + 1) % 2))
    elif scheme == "prev-pv":        # S(i), then P(i-1)·V(i-1) under softmax(i)
        for i in range(n):
            ops.append(S(i, order, 0))
            if i > 0:
                ops += [PVa(i - 1), PVb(i - 1)]
        ops += [PVa(n - 1), PVb(n - 1)]
    else:
        raise ValueError(scheme)
    return ops


RELEASE_MODE = {"v2": "stage", "v2-panels": "panel", "two-acc": "batch", "pingpong": "batch",
                "pingpong-n64": "panel", "pingpong-split": "batch", "pingpong-split-n64": "panel",
                "prev-pv": "batch"}


def simulate(scheme: str, n: int = 40, slots: int = SLOTS) -> float:
    """Steady period per tile (clk): the mean distance of consecutive tiles' score completions."""
    ops = schedule(scheme, n)
    mode = RELEASE_MODE[scheme]
    stages = slots // PANELS
    extra = slots - stages * PANELS          # slots beyond whole tiles: panels may run that far ahead
    order = [ROPE] + list(range(8))
    load_order = [(t, p) for t in range(n) for p in order]
    readers: dict = {}
    for op in ops:
        for p in op.panels:
            readers[(op.tile, p)] = readers.get((op.tile, p), 0) + 1
    arrive, release = {}, {}
    s_seen: dict = {}
    s_end, smax_end, smax_wg = {}, {}, {}
    wg_busy = {0: 0.0, 1: 0.0}   # a warpgroup runs one softmax at a time
    state = {"loaded": 0, "ingress": 0.0}

    def slot_free(k):
        """When load k of the ring may be issued: its slot's previous occupant is released."""
        prev = k - slots
        if prev < 0:
            return 0.0
        t, p = load_order[prev]
        if mode == "stage":
            keys = [(t, q) for q in order]
            return max(release[x] for x in keys) if all(x in release for x in keys) else None
        return release.get((t, p))

    def load():
        while state["loaded"] < len(load_order):
            free = slot_free(state["loaded"])
            if free is None:
                return
            land = max(free + PRODUCER + LATENCY, state["ingress"]) + INGRESS
            state["ingress"] = land
            arrive[load_order[state["loaded"]]] = land
            state["loaded"] += 1

    tensor = 0.0
    for op in ops:
        load()
        t = tensor
        if op.kind == "PV":
            own = op.wg == smax_wg[op.tile]
            t = max(t, smax_end[op.tile] + (0 if own else HANDOFF + READ_P))
        elif scheme in ("v2", "v2-panels") and op.tile > 0:
            # v2's warpgroup 0 issues S(i + 1) only after its P(i)·V(i) drained and it released the stage
            t = max(t, tensor + DRAIN + RELEASE + HW.mbarrier_wait_clk + 16)
        for p in op.panels:
            load()
            if (op.tile, p) not in arrive:
                raise RuntimeError(f"{scheme}: tile {op.tile} panel {p} never loads with {slots} slots")
            t = max(t, arrive[(op.tile, p)]) + op.per_panel
            readers[(op.tile, p)] -= 1
            if readers[(op.tile, p)] == 0 and mode == "panel":
                release[(op.tile, p)] = t + DRAIN + RELEASE
        tensor = t
        if mode != "panel":
            for p in op.panels:
                if readers[(op.tile, p)] == 0:
                    release[(op.tile, p)] = t + DRAIN + RELEASE
        if op.kind == "S":
            s_seen.setdefault(op.tile, set()).update(op.panels)
            if len(s_seen[op.tile]) == PANELS:
                s_end[op.tile] = t
                wg = op.wg
                start = max(t + DRAIN, wg_busy[wg])
                if op.tile > 0:      # the running max of the tile before
                    start = max(start, smax_end[op.tile - 1] + HANDOFF)
                smax_wg[op.tile] = wg
                smax_end[op.tile] = start + SOFTMAX
                wg_busy[wg] = smax_end[op.tile]
    ends = [s_end[i] for i in sorted(s_end)]
    periods = [ends[i + 1] - ends[i] for i in range(24, min(n, len(ends)) - 1)]
    return sum(periods) / len(periods)


def run(scheme, slots=SLOTS):
    return simulate(scheme, slots=slots)


SCHEMES = {
    "v2": "v2 today: serial S, softmax, P·V; 2 whole-tile stages",
    "v2-panels": "v2's order, stages released per panel",
    "two-acc": "one warpgroup, two score accumulators: S(i+1) issued before softmax(i)",
    "pingpong": "ping-pong: the warpgroups compute scores in turn; whole-half P·V releases",
    "pingpong-n64": "ping-pong, P·V per value panel (m64n64k16), each panel released as consumed",
    "pingpong-split": "ping-pong, S(i+1)'s first 3 panels before P(i)·V(i), the rest after; P·V halves released at their wait (v3)",
    "pingpong-split-n64": "the same, 4 panels first, P·V per value panel (m64n64k16), each panel released as consumed",
    "prev-pv": "S(i), then P(i-1)·V(i-1) under softmax(i)",
}


def main():
    tensor = 36 * 32 + 8 * 128
    hbm1 = perf.TILE_BYTES / 2 / (HW.hbm_bytes_per_s * HW.hbm_sustained / HW.sms) * HW.clock_hz
    print(f"ESTIMATES (clk per key tile on one SM; tensor work {tensor}; SS score batch {9 * PANEL_S:.0f}; "
          f"P·V {8 * PANEL_PV}; softmax {SOFTMAX:.0f}; load {LATENCY:.0f} + {INGRESS:.0f}/panel)")
    for name, what in SCHEMES.items():
        row = [run(name, s) for s in (18, 20, 22)]
        print(f"{name:15s} 18 slots {row[0]:6.0f}  20 slots {row[1]:6.0f}  22 slots {row[2]:6.0f}"
              f"  tensor busy {tensor / row[0]:4.0%}  1 position: max(., HBM {hbm1:.0f}) = {max(row[0], hbm1):.0f}   {what}")


if __name__ == "__main__":
    main()
