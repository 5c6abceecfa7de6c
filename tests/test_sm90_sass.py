"""Static checks of the SM90 test kernels' machine code in the GPU build.

The simulator runs tests/kernels/sm90_test_kernels.cu as C++; these checks make sure the very same
source, compiled by nvcc for sm_90a, issues the instructions the simulator models: HGMMA (both
operands from shared memory for the score product, A from registers for the output product),
QGMMA (the FP8 forms, SS and RS), STSM, LDGSTS, the named barriers, MUFU.EX2, the mbarrier (SYNCS),
cluster barrier (UCGABAR), register reallocation (USETMAXREG) and elect instructions, the FP8
conversions (F2FP), the TMA loads and prefetches
(tests/kernels/tma_test_kernels.cu), and the global memory forms (fences, acquire and release
accesses, atomics; tests/kernels/global_memory_kernels.cu). Skipped when the GPU build or
cuobjdump is absent.
"""

import re
import subprocess

import pytest

from conftest import BUILD_CUDA

LIBRARY = BUILD_CUDA / "libvelko_test_kernels.so"


@pytest.fixture(scope="module")
def kernels(cuobjdump):
    """Mangled kernel name -> its SASS text."""
    if not LIBRARY.exists():
        pytest.skip(f"GPU build absent ({LIBRARY})")
    out = subprocess.run([cuobjdump, "-sass", str(LIBRARY)], check=True, capture_output=True, text=True).stdout
    assert "arch = sm_90a" in out, "the test kernels must be compiled for sm_90a"
    sections = re.split(r"^\s*Function : (\S+)\s*$", out, flags=re.M)
    found = dict(zip(sections[1::2], sections[2::2]))
    assert found, "no kernels in the SASS listing"
    return found


def select(kernels, *parts):
    names = [n for n in kernels if all(p in n for p in parts)]
    assert names, f"no kernel matching {parts}"
    return names


BF16, F16 = "cutlass10bfloat16_t", "cutlass6half_t"

# (kernel name parts, instruction pattern that must appear in each matching kernel)
CASES = [
    # Score product: both operands through descriptors; bf16 is named in the opcode, f16 is not.
    (("mma_ss_kernel", BF16), r"HGMMA\.64x64x16\.F32\.BF16 R\d+, gdesc\["),
    (("mma_ss_kernel", F16), r"HGMMA\.64x64x16\.F32 R\d+, gdesc\["),
    # Output product: A from registers, B through a transposed (N-major) descriptor.
    (("mma_rs_kernel", BF16), r"HGMMA\.64x256x16\.F32\.BF16 R\d+, R\d+, gdesc\[\w+\]\.tnspB"),
    (("mma_rs_kernel", F16), r"HGMMA\.64x256x16\.F32 R\d+, R\d+, gdesc\[\w+\]\.tnspB"),
    # FP8 (e4m3 x e4m3, k32): QGMMA, both operands through descriptors (SS; imm-scale-a = -1 shows as
    # .negA) or A from registers (RS; negated: -R), for every N the test kernels use.
    *[(("mma_e4m3_kernel", f"MMA_64x{n}x32_F32E4M3E4M3_SS_TN"), rf"QGMMA\.64x{n}x32\.F32\.E4M3\.E4M3 R\d+, gdesc\[")
      for n in (64, 96, 128, 256)],
    *[(("mma_e4m3_kernel", f"MMA_64x{n}x32_F32E4M3E4M3_RS_TN"), rf"QGMMA\.64x{n}x32\.F32\.E4M3\.E4M3 R\d+, -?R\d+, gdesc\[")
      for n in (64, 256)],
    (("mma_e4m3_kernel", "SS_TNILNS3_7ScaleInEn1"), r"QGMMA\.64x64x32\.F32\.E4M3\.E4M3 R\d+, gdesc\[\w+\]\.negA, "),
    (("mma_e4m3_kernel", "RS_TNILNS3_7ScaleInEn1"), r"QGMMA\.64x256x32\.F32\.E4M3\.E4M3 R\d+, -R\d+, gdesc\["),
    (("mma_e4m3_kernel",), r"LDGSTS\.E\.BYPASS\.\S*128 "),
    (("stmatrix_kernel",), r"STSM\.16\.M88\.4 "),
    (("copy_tile_kernel",), r"LDGSTS\.E\.BYPASS\.\S*128 "),
    (("mma_ss_kernel",), r"LDGSTS\.E\.BYPASS\.\S*128 "),
    (("mma_rs_kernel",), r"LDGSTS\.E\.BYPASS\.\S*128 "),
    (("named_barrier_kernel",), r"BAR\.SYNC"),
    (("named_barrier_kernel",), r"BAR\.ARV"),
    # mbarriers: init, local arrive, arrive.expect_tx, expect_tx, complete_tx, try_wait, test_wait.
    (("ring_kernel",), r"SYNCS\.EXCH\.64 "),
    (("ring_kernel",), r"SYNCS\.ARRIVE\.TRANS64\.A1T0 "),
    (("ring_kernel",), r"SYNCS\.ARRIVE\.TRANS64 "),
    (("ring_kernel",), r"SYNCS\.ARRIVE\.TRANS64\.RED\.A0TX "),
    (("ring_kernel",), r"SYNCS\.ARRIVE\.TRANS64\.RED\.A0TR "),
    (("ring_kernel",), r"SYNCS\.PHASECHK\.TRANS64\.TRYWAIT "),
    (("spin_kernel",), r"SYNCS\.PHASECHK\.TRANS64 "),
    # Register reallocation took effect (absent when ptxas ignores setmaxnreg), and elect.sync.
    (("ring_kernel",), r"USETMAXREG\.DEALLOC\.CTAPOOL 0x28"),
    (("ring_kernel",), r"USETMAXREG\.TRY_ALLOC\.CTAPOOL \w+, 0xe8"),
    (("ring_kernel",), r"\bELECT "),
    # Clusters: the cluster barrier and the remote arrive on a peer's barrier.
    (("exchange_kernel",), r"UCGABAR_ARV"),
    (("exchange_kernel",), r"UCGABAR_WAIT"),
    (("exchange_kernel",), r"SYNCS\.ARRIVE\.TRANS64\.RED\.A1T0 "),
    # TMA: loads of every rank, the multicast form, box and tensor-map prefetches, the mbarrier
    # armed with the box bytes and waited on; the loaded tile feeds the MMA directly.
    *[(("tma_box_kernel",), rf"UTMALDG\.{n}D ") for n in range(1, 6)],
    *[(("tma_box_kernel",), rf"UTMAPF\.L2\.{n}D ") for n in range(1, 6)],
    (("tma_box_kernel",), r"UTMALDG\.2D\.MULTICAST "),
    (("tma_box_kernel",), r"UTMACCTL\.PF "),
    (("tma_mma_kernel",), r"UTMALDG\.2D "),
    (("tma_mma_kernel",), r"SYNCS\.ARRIVE\.TRANS64"),
    (("tma_mma_kernel",), r"SYNCS\.PHASECHK\.TRANS64"),
    (("tma_mma_kernel", BF16), r"HGMMA\.64x64x16\.F32\.BF16 R\d+, gdesc\["),
    (("tma_multicast_kernel",), r"UTMALDG\.2D\.MULTICAST "),
    (("tma_release_kernel",), r"UTMALDG\.2D "),
    (("tma_release_kernel",), r"SYNCS\.ARRIVE\.TRANS64"),
    # Global memory: 16-byte stores of the store atom, cp.async, relaxed atomics; and the ordering
    # forms the weak model tells apart (fence, acquire = strong load + L1 invalidation, volatile,
    # release store and release atomic).
    (("gmem_access_kernel",), r"STG\.E\.128 "),
    (("gmem_access_kernel",), r"LDGSTS\.E\.BYPASS\.\S*128 "),
    (("gmem_access_kernel",), r"ATOMG\.E\.ADD\.STRONG\.GPU "),
    (("message_kernel",), r"MEMBAR\.SC\.GPU"),
    (("message_kernel",), r"LDG\.E\.STRONG\.GPU "),
    (("message_kernel",), r"CCTL\.IVALL"),
    (("message_kernel",), r"LDG\.E\.STRONG\.SYS "),
    (("message_kernel",), r"MEMBAR\.ALL\.GPU"),
    (("message_kernel",), r"STG\.E\.STRONG\.GPU "),
    (("message_kernel",), r"ATOMG\.E\.ADD\.S32\.STRONG\.GPU "),
    (("fast_exp2_kernel",), r"MUFU\.EX2 "),
    # FP8: an e4m3 pair widened to an f16 pair, and a float pair and an f16 pair narrowed (saturating).
    (("fp8_convert_kernel",), r"F2FP\.F16\.E4M3\.UNPACK_B "),
    (("fp8_convert_kernel",), r"F2FP\.SATFINITE\.E4M3\.F32\.PACK_AB"),
    (("fp8_convert_kernel",), r"F2FP\.SATFINITE\.E4M3\.F16\.UNPACK_B"),
]


@pytest.mark.parametrize("parts,pattern", CASES, ids=[f"{'-'.join(p[:1])}-{i}" for i, (p, _) in enumerate(CASES)])
def test_kernel_issues_instruction(kernels, parts, pattern):
    for name in select(kernels, *parts):
        assert re.search(pattern, kernels[name]), f"{name}: no {pattern}"


def remote_arrive_fences(code):
    """Per remote arrive (SYNCS.ARRIVE.TRANS64.RED.A1T0) of a listing, in order: the memory fences
    among the eight instructions before it."""
    ops = re.findall(r"/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)", code)
    return [{op for op in ops[max(0, i - 8):i] if op.startswith("MEMBAR")}
            for i, op in enumerate(ops) if op == "SYNCS.ARRIVE.TRANS64.RED.A1T0"]


def test_remote_arrive_forms_compile_to_their_fences(kernels):
    """The remote arrive's release scope decides its cost, as the simulator's weak mode tells the
    two apart: at CTA scope (velko::arch::mbarrier_arrive_cluster, which frees the attention
    kernel's stages) the bare arrive; at cluster scope (the test kernels' hand-off of data to a
    peer) a GPU-wide fence before it."""
    (handoff,) = select(kernels, "barrier_handoff_kernel")
    fences = remote_arrive_fences(kernels[handoff])
    assert set() in fences, f"{handoff}: no bare remote arrive (release.cta)"
    assert any("MEMBAR.ALL.GPU" in f for f in fences), f"{handoff}: no fenced remote arrive (release.cluster)"
    for name in select(kernels, "exchange_kernel"):
        fences = remote_arrive_fences(kernels[name])
        assert fences and all("MEMBAR.ALL.GPU" in f for f in fences), f"{name}: {fences}"


def test_f16_products_are_not_bf16(kernels):
    for name in select(kernels, "mma_", F16):
        assert ".BF16" not in kernels[name], name


def test_fp8_products_read_both_operands_k_major(kernels):
    """The 8-bit forms have no transpose: the simulator refuses an MN-major e4m3 operand, and the
    hardware instruction never carries one."""
    for name in select(kernels, "mma_e4m3_kernel"):
        qgmma = re.findall(r"QGMMA[^;]*", kernels[name])
        assert qgmma, name
        assert not any(".tnsp" in q for q in qgmma), name


def test_setmaxnreg_kernel_starts_with_the_simulated_register_count(cuobjdump):
    """ptxas gives a kernel that reallocates registers the most its launch bounds allow; the
    simulator's pool for setmaxnreg (sim::registers_at_entry) assumes exactly that: 168 for 384
    threads, so 128 x (40 + 232 + 232) fits."""
    if not LIBRARY.exists():
        pytest.skip(f"GPU build absent ({LIBRARY})")
    text = subprocess.run([cuobjdump, "-res-usage", str(LIBRARY)], check=True, capture_output=True, text=True).stdout
    regs = re.findall(r"Function (\S*ring_kernel\S*):\s*\n\s*REG:(\d+)", text)
    assert regs, "no ring_kernel in the resource listing"
    for name, reg in regs:
        assert int(reg) == 168, name


def test_tensor_map_encoder_comes_from_the_runtime():
    """The TMA kernels' launchers encode maps through the runtime's driver entry point: the library
    needs no driver library and references no driver symbol."""
    if not LIBRARY.exists():
        pytest.skip(f"GPU build absent ({LIBRARY})")
    dyn = subprocess.run(["readelf", "-W", "-d", "--dyn-syms", str(LIBRARY)], capture_output=True, text=True, check=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dyn.splitlines() if "(NEEDED)" in line]
    assert not any(n.startswith("libcuda.so") for n in needed), needed
    assert "cudaGetDriverEntryPointByVersion" in dyn
    assert "cuTensorMapEncodeTiled" not in dyn
