"""Static checks of the GPU build's machine code (no GPU needed): the fifteen kernels, the
instruction forms the attention kernels are built from, register/local-memory budgets, launch
bounds and shared memory. Skipped when build/cuda or cuobjdump is absent."""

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


def attention_kernel(elem, causal):
    return (f"_ZN5velko28velko_fwd_splitkv_mla_kernelI27Velko_fwd_kernel_traits_mlaILi576ELi64ELi64ELi8EN"
            f"{ELEMENTS[elem]}ELi512EELb{int(causal)}ENS_16SharedStorageMLAIS4_EEEEv20Velko_fwd_mla_params")


def combine_kernel(elem, capacity):
    return (f"_ZN5velko36velko_fwd_splitkv_mla_combine_kernelIN{ELEMENTS[elem]}EflLi512ELi{capacity}EEEv"
            "20Velko_fwd_mla_params")


ATTENTION = [attention_kernel(e, c) for e in ELEMENTS for c in (False, True)]
COMBINE = [combine_kernel(e, cap) for e in ELEMENTS for cap in CAPACITIES]
METADATA = "_ZN5velko23get_mla_metadata_kernelE19Mla_metadata_params"


def test_the_library_holds_exactly_the_fifteen_kernels(sass, resources):
    expected = sorted(ATTENTION + COMBINE + [METADATA])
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


@pytest.mark.parametrize("name", COMBINE)
def test_combine_kernels_resources(name, resources, max_threads, sass):
    res = resources[name]
    capacity = int(re.search(r"Li(\d+)EEEv", name).group(1))
    assert max_threads[name] == (256, 1, 1)
    assert res["LOCAL"] == 0
    # The only stack is the device check's printf argument record (format, line, text); it is
    # written, never read back, so nothing is spilled.
    assert res["STACK"] <= 32
    assert not re.search(r"\bLDL\b", sass[name])
    # sLseScale, 4 bytes per split, is the kernel's only shared memory.
    assert res["SHARED"] - RESERVED_SMEM == 4 * capacity


def test_combine_capacity_check_keeps_its_reported_line():
    """The device check's line number is part of the assertion it prints."""
    lines = (ROOT / "velko_mla" / "velko_fwd_mla_kernel.h").read_text().splitlines()
    assert lines[496].strip().startswith("MLA_DEVICE_CHECK(actual_num_splits <= kMaxSplits);")
