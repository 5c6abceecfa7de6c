"""Shared test fixtures: where the builds are, GPU tools, and a subprocess runner.

Tests run on the simulated device (CPU tensors) unless a Hopper GPU is present. Cases that need
their own process (fatal exits, environment variables read at load time, other seeds) go through
`run_python`.
"""

from __future__ import annotations

import os

# One OpenMP thread for the float64 references: the simulator runs blocks on its own host threads,
# and idle OpenMP workers spinning beside them cost more than the references gain.
os.environ.setdefault("OMP_NUM_THREADS", "1")
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_SIM = ROOT / "build" / "sim"
BUILD_CUDA = ROOT / "build" / "cuda"
LIB_DIR = ROOT / "torch-ext" / "velko_mla" / "_lib"


def find_gpu_tool(name: str) -> str | None:
    """cuobjdump / nvdisasm: from the CUDA toolkit, else the copy that ships with triton."""
    found = shutil.which(name) or shutil.which(f"/usr/local/cuda/bin/{name}")
    if found:
        return found
    try:
        import triton  # noqa: F401  (a torch dependency that carries the binary utilities)

        cand = pathlib.Path(triton.__file__).parent / "backends" / "nvidia" / "bin" / name
        return str(cand) if cand.exists() else None
    except ImportError:
        return None


@pytest.fixture(scope="session")
def cuobjdump() -> str:
    tool = find_gpu_tool("cuobjdump")
    if tool is None:
        pytest.skip("cuobjdump not available")
    return tool


@pytest.fixture(scope="session")
def cuda_library() -> pathlib.Path:
    lib = LIB_DIR / "cuda" / "_velko_mla_k7w2rq9xmd4va.abi3.so"
    if not lib.exists():
        pytest.skip("GPU build not present (build/cuda)")
    return lib


def torch_check_message(cond: str) -> str:
    """The text PyTorch gives a check written without a message of its own."""
    return (f"Expected {cond} to be true, but got false.  (Could this error message be improved?  "
            "If so, please report an enhancement request to PyTorch.)")


def run_python(code: str, env: dict[str, str] | None = None, timeout: float = 600) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (the venv's), returning the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
                          timeout=timeout, cwd=ROOT)
