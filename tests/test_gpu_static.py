"""Static checks of the GPU build's machine code (no GPU needed): the forty-one kernels, the
instruction forms both attention kernels are built from, register/local-memory budgets and the
warp-specialised kernel's register split, launch bounds and shared memory. Skipped when
build/cuda or cuobjdump is absent."""

from __future__ import annotations

import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
RESERVED_SMEM = 1024  # cuobjdump counts the per-block area the system reserves on SM 9.0
CAPACITIES = (32, 64, 96, 128, 160)
ELEMENTS = {"bf16": "7cutlass10bfloat16_t", "f16": "7cutlass6half_t"}


def _run(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def sass(cuobjdump, cuda_library):
    """Mangled kernel name -> its SASS text."""
    text = _run(cuobjdump, "-sass", str(cuda_library))
    parts = re.split(r"^\s*Function : (\S+)\s*$", text, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


@pytest.fixture(scope="module")
def resources(cuobjdump, cuda_library):
    """Mangled kernel name -> {REG, STACK, SHARED, LOCAL, ...} from cuobjdump -res-usage."""
    text = _run(cuobjdump, "-res-usage", str(cuda_library))
    found = re.findall(r"^\s*Function (\S+):\s*\n\s*(.*)$", text, flags=re.M)
    return {name: {k: int(v) for k, v in re.findall(r"(\w+(?:\[\d+\])?):(\d+)", usage)} for name, usage in found}


@pytest.fixture(scope="module")
def max_threads(cuobjdump, cuda_library):
    """Mangled kernel name -> the (x, y, z) launch bound recorded in its .nv.info section."""
    text = _run(cuobjdump, "-elf", str(cuda_library))
    bounds = {}
    for name, body in re.findall(r"^\.nv\.info\.(\S+)\n(.*?)(?=^\.|\Z)", text, flags=re.M | re.S):
        m = re.search(r"EIATTR_MAX_THREADS\s*\n\s*Format:.*\n\s*Value:\s*(\S+) (\S+) (\S+)", body)
        if m:
            bounds[name] = tuple(int(v, 16) for v in m.groups())
    return bounds


def attention_kernel(elem, causal, fused=False):
    return (f"_ZN5velko28velko_fwd_splitkv_mla_kernelI27Velko_fwd_kernel_traits_mlaILi576ELi64ELi64ELi8EN"
            f"{ELEMENTS[elem]}ELi512EELb{int(causal)}ENS_16SharedStorageMLAIS4_EELb{int(fused)}EEEv"
            "20Velko_fwd_mla_params")


def combine_kernel(elem, capacity):
    return (f"_ZN5velko36velko_fwd_splitkv_mla_combine_kernelIN{ELEMENTS[elem]}EflLi512ELi{capacity}EEEv"
            "20Velko_fwd_mla_params")


# The TMA kernels (a producer warp, an mbarrier ring, consumer warpgroups): symbol and storage.
TMA_KERNELS = {"v2": ("31velko_fwd_splitkv_mla_ws_kernel", "18SharedStorageMLAWs"),
               "v3": ("31velko_fwd_splitkv_mla_v3_kernel", "18SharedStorageMLAv3")}


def ws_attention_kernel(elem, causal, kernel="v2", fused=False):
    symbol, storage = TMA_KERNELS[kernel]
    merge = f"Lb{int(fused)}E" if kernel == "v2" else ""  # v2's last parameter, the fused merge; v3 has none
    return (f"_ZN5velko{symbol}I27Velko_fwd_kernel_traits_mlaILi576ELi64ELi64ELi8EN"
            f"{ELEMENTS[elem]}ELi512EELb{int(causal)}ENS_{storage}IS4_EE{merge}EEv23Velko_fwd_mla_ws_params")


def fp8_attention_kernel(elem, causal, layout):
    """layout: 1 = fp8_656, 2 = fp8_576 (KvLayout)."""
    return (f"_ZN5velko32velko_fwd_splitkv_mla_fp8_kernelI27Velko_fwd_kernel_traits_mlaILi576ELi64ELi64ELi8EN"
            f"{ELEMENTS[elem]}ELi512EELb{int(causal)}ELi{layout}EEEv24Velko_fwd_mla_fp8_params")


def sparse_attention_kernel(elem):
    return (f"_ZN5velko23velko_sparse_mla_kernelI27Velko_fwd_kernel_traits_mlaILi576ELi64ELi64ELi8EN"
            f"{ELEMENTS[elem]}ELi512EEEEv30Velko_sparse_mla_kernel_params")


ATTENTION = [attention_kernel(e, c) for e in ELEMENTS for c in (False, True)]
WS_ATTENTION = [ws_attention_kernel(e, c, k) for k in TMA_KERNELS for e in ELEMENTS for c in (False, True)]
FP8_ATTENTION = [fp8_attention_kernel(e, c, lay) for e in ELEMENTS for c in (False, True) for lay in (1, 2)]
SPARSE_ATTENTION = [sparse_attention_kernel(e) for e in ELEMENTS]
# The instantiations that merge split sequences themselves (VELKO_MLA_COMBINE=fused): v1's and v2's.
FUSED_ATTENTION = [attention_kernel(e, c, True) for e in ELEMENTS for c in (False, True)]
FUSED_WS_ATTENTION = [ws_attention_kernel(e, c, "v2", True) for e in ELEMENTS for c in (False, True)]
COMBINE = [combine_kernel(e, cap) for e in ELEMENTS for cap in CAPACITIES]
METADATA = "_ZN5velko23get_mla_metadata_kernelE19Mla_metadata_params"


def test_the_library_holds_exactly_the_forty_one_kernels(sass, resources):
    expected = sorted(ATTENTION + WS_ATTENTION + FP8_ATTENTION + SPARSE_ATTENTION + FUSED_ATTENTION
                      + FUSED_WS_ATTENTION + COMBINE + [METADATA])
    assert len(expected) == 41
    assert sorted(sass) == expected
    assert sorted(resources) == expected


@pytest.mark.parametrize("elem", ELEMENTS)
@pytest.mark.parametrize("causal", [False, True], ids=["noncausal", "causal"])
def test_attention_kernels_use_warpgroup_mma_stmatrix_and_cp_async(sass, elem, causal):
    code = sass[attention_kernel(elem, causal)]
    suffix = r"\.BF16" if elem == "bf16" else ""  # float16 inputs are the unsuffixed form
    scores = re.findall(rf"HGMMA\.64x64x16\.F32{suffix} [^;]*gdesc\[UR\d+\], ", code)
    outputs = re.findall(rf"HGMMA\.64x256x16\.F32{suffix} R\d+, R\d+, gdesc\[UR\d+\]\.tnspB", code)
    assert scores, "Q·Kᵀ must be 64x64x16 warpgroup MMAs with both operands in shared memory"
    assert outputs, "P·V must be 64x256x16 warpgroup MMAs with P in registers and V read N-major"
    assert "STSM.16.M88.4" in code, "the whole-sequence epilogue stages the output with stmatrix.x4"
    assert re.search(r"LDGSTS\.E\.BYPASS\.LTC128B\.128 ", code), "tiles arrive by 16-byte cp.async"


@pytest.mark.parametrize("name", ATTENTION)
def test_attention_kernels_fit_one_block_of_256_threads_per_multiprocessor(name, resources, max_threads, sass):
    res = resources[name]
    assert max_threads[name] == (256, 1, 1)
    assert res["REG"] <= 255  # 256 threads x 255 registers fit the 64K register file
    assert res["STACK"] == 0 and res["LOCAL"] == 0, "no stack frame: nothing spilled, no local arrays"
    assert not re.search(r"\b(STL|LDL)\b", sass[name]), "local-memory traffic"
    # A call of an outside function (a device printf's vprintf) makes ptxas serialise every
    # warpgroup MMA of the kernel: its device checks trap without one. (Calls of ptxas's own
    # subroutines, the slow paths of division, are relative calls and harmless.)
    assert not re.search(r"\bCALL\.ABS\b", sass[name]), "a call of an outside function in the attention kernel"
    # No static shared memory: the 230400-byte storage is the launch's dynamic window, which with
    # the reserved area (231424 bytes) fits the 233472 bytes of one SM only once.
    assert res["SHARED"] == RESERVED_SMEM


def opcodes(code):
    """The opcodes of a SASS listing, in order (predicates dropped)."""
    return re.findall(r"/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)", code)


# Per TMA kernel, the forms of its image. v2: 36 score MMAs and 4 output MMAs per consumer, one
# wait after each batch (3), the key tile's boxes in one loop (one plain, one multicast TMA), named
# barriers 1-5, 34 ex2 per softmax. v3: each consumer has the score MMAs of its own tiles (the
# first batch of 12 twice: a piece's first tile, and the next tile's under the other's softmax)
# and its output half on both paths; waits: one leaving the rest of a tile's scores (6 groups)
# pending on each consumer, the others on everything; the 9 panels of a key tile unrolled (9
# plain, 9 multicast); named barriers 1-7; 34 ex2 per softmax and 2 for the handed-over maxima.
TMA_FORMS = {
    "v2": dict(scores=36, outputs=8, waits={0: 3}, tma=10, multicast=1, named={1, 2, 3, 4, 5}, ex2=34,
               q_empty=0x38828),
    "v3": dict(scores=96, outputs=16, waits={0: 6, 6: 2}, tma=18, multicast=9, named={1, 2, 3, 4, 5, 6, 7},
               ex2=72, q_empty=0x38928),
}


@pytest.mark.parametrize("kernel", TMA_KERNELS)
@pytest.mark.parametrize("elem", ELEMENTS)
@pytest.mark.parametrize("causal", [False, True], ids=["noncausal", "causal"])
def test_ws_kernels_load_by_tma_into_an_mbarrier_ring(sass, kernel, elem, causal):
    code = sass[ws_attention_kernel(elem, causal, kernel)]
    forms = TMA_FORMS[kernel]
    ops = opcodes(code)
    suffix = r"\.BF16" if elem == "bf16" else ""
    # The MMAs as the key loop unrolls them (score MMAs with both operands in shared memory, output
    # MMAs with P in registers and V N-major), and the waits the source writes: no MMA serialised by
    # an inserted wait (ptxas does that when a call crosses the pipeline, or when it cannot prove
    # an accumulator idle where other instructions touch it).
    assert len(re.findall(rf"HGMMA\.64x64x16\.F32{suffix} R\d+, gdesc\[UR\d+\], ", code)) == forms["scores"]
    assert len(re.findall(rf"HGMMA\.64x256x16\.F32{suffix} R\d+, R\d+, gdesc\[UR\d+\]\.tnspB", code)) == forms["outputs"]
    waits = re.findall(r"WARPGROUP\.DEPBAR\.LE gsb0, (0x[0-9a-f]+) ;", code)
    assert {int(w, 16): waits.count(w) for w in set(waits)} == forms["waits"]
    assert not any(op.startswith("CALL") and op != "CALL.REL.NOINC" for op in ops), "no calls but IEEE reciprocal's slow path"
    # Loads: TMA only, the query tile's 9 boxes unrolled, the key boxes plain or multicast to the
    # cluster; no cp.async. Block-wide barriers at most as the one-block forms of the two cluster
    # barriers (start and end); the consumers meet at their named barriers.
    assert ops.count("UTMALDG.4D") == forms["tma"] and ops.count("UTMALDG.4D.MULTICAST") == forms["multicast"]
    assert not [op for op in ops if op.startswith("LDGSTS")]
    assert ops.count("UCGABAR_WAIT") == 2
    assert len(re.findall(r"BAR\.SYNC\.DEFER_BLOCKING 0x0 ;", code)) <= 2
    named = re.findall(r"BAR\.(?:SYNC\.DEFER_BLOCKING|ARV) (0x[0-9a-f]+), 0x100 ;", code)
    assert {int(b, 16) for b in named} == forms["named"]
    # mbarriers: transaction-count arrivals, remote arrivals on the cluster's empty barriers,
    # parity waits; the cluster barrier around the roles.
    assert "SYNCS.ARRIVE.TRANS64.RED.A1T0" in ops and "SYNCS.PHASECHK.TRANS64.TRYWAIT" in ops
    assert re.search(rf"SYNCS\.ARRIVE\.TRANS64\.A1T0 RZ, \[UR\d+\+{forms['q_empty']:#x}\]", code), "query-empty arrival"
    assert ops.count("UCGABAR_ARV") == 2
    # The softmax: one ex2.approx.ftz per score (2 rows x 16 columns per thread) and per row factor.
    assert ops.count("MUFU.EX2") == forms["ex2"]


@pytest.mark.parametrize("name", FP8_ATTENTION)
def test_fp8_kernels_load_e4m3_rows_by_tma_and_widen_them_for_16_bit_mmas(sass, name):
    code = sass[name]
    ops = opcodes(code)
    suffix = r"\.BF16" if ELEMENTS["bf16"] in name else ""
    # v2's MMAs over the dequantised tile, one wait per batch, no call that would serialise them.
    assert len(re.findall(rf"HGMMA\.64x64x16\.F32{suffix} R\d+, gdesc\[UR\d+\], ", code)) == 36
    assert len(re.findall(rf"HGMMA\.64x256x16\.F32{suffix} R\d+, R\d+, gdesc\[UR\d+\]\.tnspB", code)) == 8
    assert ops.count("WARPGROUP.DEPBAR.LE") == 3
    assert not any(op.startswith("CALL") and op != "CALL.REL.NOINC" for op in ops)
    # Loads: the query tile's 9 boxes, one box of 8 raw rows (5-d map) plain or multicast; no cp.async.
    assert ops.count("UTMALDG.4D") == 9 and ops.count("UTMALDG.5D") == 1 and ops.count("UTMALDG.5D.MULTICAST") == 1
    assert not [op for op in ops if op.startswith("LDGSTS")]
    # Each e4m3 pair is widened to f16 by one instruction: 8 in each consumer's loop of 16 columns.
    assert ops.count("F2FP.F16.E4M3.UNPACK_B") == 16
    # The consumers meet at the hand-off and row-sum barriers of v2 and at KeyFree / KeyReady.
    named = re.findall(r"BAR\.(?:SYNC\.DEFER_BLOCKING|ARV) (0x[0-9a-f]+), 0x100 ;", code)
    assert {int(b, 16) for b in named} == {1, 2, 4, 5, 6, 7}
    assert ops.count("MUFU.EX2") == 34


@pytest.mark.parametrize("name", SPARSE_ATTENTION)
def test_sparse_kernels_gather_rows_by_one_row_tma_loads_and_widen_them_for_16_bit_mmas(sass, name):
    code = sass[name]
    ops = opcodes(code)
    suffix = r"\.BF16" if ELEMENTS["bf16"] in name else ""
    # The shared tile steps over the dequantised tile, one wait per batch, no call that would
    # serialise them (IEEE reciprocal's slow path is a relative call of ptxas's own).
    assert len(re.findall(rf"HGMMA\.64x64x16\.F32{suffix} R\d+, gdesc\[UR\d+\], ", code)) == 36
    assert len(re.findall(rf"HGMMA\.64x256x16\.F32{suffix} R\d+, R\d+, gdesc\[UR\d+\]\.tnspB", code)) == 8
    assert ops.count("WARPGROUP.DEPBAR.LE") == 3
    assert not any(op.startswith("CALL") and op != "CALL.REL.NOINC" for op in ops)
    # Loads: the query tile's 9 boxes, then each lane's two rows of a key tile as one-row boxes
    # (4-d map over the cache's bytes), plain or multicast to the position's cluster; the index
    # entries by two plain loads per lane and tile; no cp.async, no 5-d map.
    assert ops.count("UTMALDG.4D") == 11 and ops.count("UTMALDG.4D.MULTICAST") == 2
    assert not [op for op in ops if op.startswith("LDGSTS") or op.startswith("UTMALDG.5D")]
    assert ops.count("LDG.E") == 2
    # Each consumer's latent loop, two pieces a pass, widens each e4m3 pair by one instruction.
    assert ops.count("F2FP.F16.E4M3.UNPACK_B") == 16
    named = re.findall(r"BAR\.(?:SYNC\.DEFER_BLOCKING|ARV) (0x[0-9a-f]+), 0x100 ;", code)
    assert {int(b, 16) for b in named} == {1, 2, 4, 5, 6, 7}
    assert ops.count("MUFU.EX2") == 34


# (consumer, producer) registers after the split of the block's 384 x 168: one elected thread
# issues every load (v2, fp8: 24 registers), or a whole warp gathers (sparse: two index entries per
# lane and the shuffled row mask spill in 24; its consumers fit 232 without a spill).
REG_SPLIT = {**{n: (240, 24) for n in WS_ATTENTION + FP8_ATTENTION}, **{n: (232, 40) for n in SPARSE_ATTENTION}}


@pytest.mark.parametrize("name", WS_ATTENTION + FP8_ATTENTION + SPARSE_ATTENTION)
def test_ws_kernels_split_registers_between_producer_and_consumers(name, resources, max_threads, sass):
    res = resources[name]
    code = sass[name]
    assert max_threads[name] == (384, 1, 1)
    assert res["REG"] == 168  # 65536 / 384, rounded down to 8: what every warp starts with
    alloc = re.findall(r"USETMAXREG\.TRY_ALLOC\.CTAPOOL \w+, (0x[0-9a-f]+)", code)
    dealloc = re.findall(r"USETMAXREG\.DEALLOC\.CTAPOOL (0x[0-9a-f]+)", code)
    consumer, producer = REG_SPLIT[name]
    assert [int(v, 16) for v in alloc] == [consumer] and [int(v, 16) for v in dealloc] == [producer]
    assert 2 * 128 * consumer + 128 * producer <= 384 * 168
    assert res["STACK"] == 0 and res["LOCAL"] == 0, "nothing spilled under either side's registers"
    assert not re.search(r"\b(STL|LDL)\b", code)
    assert res["SHARED"] == RESERVED_SMEM  # all 231472 (v2) / 231728 (v3) bytes are the launch's dynamic window


@pytest.mark.parametrize("name", COMBINE)
def test_combine_kernels_resources(name, resources, max_threads, sass):
    res = resources[name]
    capacity = int(re.search(r"Li(\d+)EEEv", name).group(1))
    assert max_threads[name] == (128, 1, 1)  # the block it is launched with
    assert res["LOCAL"] == 0
    # No stack: the device checks trap without a printf, and nothing is spilled.
    assert res["STACK"] == 0
    assert not re.search(r"\bLDL\b", sass[name])
    # sLseScale, 4 bytes per split, is the kernel's only shared memory.
    assert res["SHARED"] - RESERVED_SMEM == 4 * capacity


def loops(code):
    """(head, back edge) address spans of a kernel's loops: its backward branches up to the last
    EXIT. The retry paths of mbarrier waits that ptxas places after it branch back into a loop's
    middle; they are not loops of the kernel's own and are left out."""
    ins = [(int(a, 16), text.strip()) for a, text in re.findall(r"/\*([0-9a-f]{4,})\*/\s+([^;]*);", code)]
    last_exit = max(a for a, text in ins if re.search(r"\bEXIT\b", text))
    spans = []
    for a, text in ins:
        m = re.search(r"\bBRA\b.*?(0x[0-9a-f]+)\s*$", text)
        if m and int(m.group(1), 16) <= a <= last_exit:
            spans.append((int(m.group(1), 16), a))
    return ins, spans


@pytest.mark.parametrize("name", ATTENTION + WS_ATTENTION + FP8_ATTENTION + SPARSE_ATTENTION)
def test_attention_kernels_have_no_gpu_or_system_fence_inside_a_loop(sass, name):
    """A GPU- or system-scope fence waits for the SM's outstanding global accesses: once per key
    tile it would sit on the consumers' critical path. The key loops (found by their back-edge
    branches; every loop of the kernel is checked, the key loops among them) hold none; the
    warp-specialised kernel's two cluster barriers (start and end, each released at cluster
    scope) are its only GPU-scope fences."""
    ins, spans = loops(sass[name])
    mma_loops = [(lo, hi) for lo, hi in spans if any(lo <= a <= hi and re.search(r"\bHGMMA\.", text) for a, text in ins)]
    assert mma_loops, "no loop around the MMAs found: the back-edge search no longer sees the key loop"
    fences = [(a, text) for a, text in ins if re.search(r"\bMEMBAR\.\S*\.(GPU|SYS)\b", text)]
    inside = [(hex(a), text) for a, text in fences if any(lo <= a <= hi for lo, hi in spans)]
    assert not inside, f"GPU/system-scope fences inside a loop: {inside}"
    assert len(fences) <= (2 if name in WS_ATTENTION + FP8_ATTENTION + SPARSE_ATTENTION else 0), fences


@pytest.mark.parametrize("name", FUSED_ATTENTION + FUSED_WS_ATTENTION)
def test_fused_merge_kernels_keep_their_key_loops_clean(sass, name, resources, max_threads):
    """The instantiations with the fused merge: the launch bounds and register budget of their
    two-launch twins; the merge's device-scope fences (the release before a piece's count, the
    acquire of the merging block) once per split piece, in the loop over the pieces and in no loop
    that runs per key tile (an MMA loop holding no other MMA loop); and the few bytes the merge's
    extra live value costs under the consumers' registers (one word, stored before the piece loop
    and reloaded once per piece) never touched inside a key loop."""
    res, code = resources[name], sass[name]
    ws = name in FUSED_WS_ATTENTION
    assert max_threads[name] == ((384, 1, 1) if ws else (256, 1, 1))
    assert res["REG"] == 168 if ws else res["REG"] <= 255
    if ws:
        assert [int(v, 16) for v in re.findall(r"USETMAXREG\.TRY_ALLOC\.CTAPOOL \w+, (0x[0-9a-f]+)", code)] == [240]
    assert res["STACK"] <= 16 and res["LOCAL"] == 0
    ins, spans = loops(code)
    mma = [(lo, hi) for lo, hi in spans if any(lo <= a <= hi and re.search(r"\bHGMMA\.", text) for a, text in ins)]
    key_loops = [(lo, hi) for lo, hi in mma if not any((lo2, hi2) != (lo, hi) and lo <= lo2 and hi2 <= hi
                                                         for lo2, hi2 in mma)]
    assert key_loops
    in_key_loop = lambda a: any(lo <= a <= hi for lo, hi in key_loops)
    fences = [(a, text) for a, text in ins if re.search(r"\bMEMBAR\.\S*\.(GPU|SYS)\b", text)]
    assert not [(hex(a), t) for a, t in fences if in_key_loop(a)]
    assert any("MEMBAR.SC.GPU" in t for _, t in fences), "no fence.sc.gpu: the merge's release and acquire are gone"
    assert not [(hex(a), t) for a, t in ins if re.search(r"\b(STL|LDL)\b", t) and in_key_loop(a)]
