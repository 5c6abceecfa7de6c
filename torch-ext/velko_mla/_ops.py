"""Loads one build of the extension library and exposes its operators.

The GPU build is loaded when a device of compute capability 9.0 is present, the simulator build
otherwise (or the GPU build, where it is the only one installed); ``VELKO_MLA_BACKEND=cuda|sim``
forces one. Both register the same operator namespace, so only one of them can live in a process.

Each build records next to its library the PyTorch it was compiled against (build-info.json); a
library compiled against another minor release of PyTorch is refused, since PyTorch's C++ ABI
changes between minor releases.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import json
import os
import pathlib
import re
import warnings

import torch

NAMESPACE = "_velko_mla_k7w2rq9xmd4va"
_LIB_DIR = pathlib.Path(__file__).resolve().parent / "_lib"
_BACKENDS = ("cuda", "sim", "sim-asan")  # sim-asan: the simulator built with sanitizers


def _has_sm90() -> bool:
    if not torch.cuda.is_available():
        return False
    return any(torch.cuda.get_device_capability(i) == (9, 0) for i in range(torch.cuda.device_count()))


def library_path(backend: str) -> pathlib.Path:
    return _LIB_DIR / backend / f"{NAMESPACE}.abi3.so"


def _choose_backend() -> str:
    forced = os.environ.get("VELKO_MLA_BACKEND", "").strip().lower()
    if forced:
        if forced not in _BACKENDS:
            raise ImportError(f"VELKO_MLA_BACKEND must be one of {', '.join(_BACKENDS)}, not {forced!r}")
        return forced
    installed = [b for b in ("cuda", "sim") if library_path(b).exists()]
    if "cuda" in installed and (_has_sm90() or "sim" not in installed):
        return "cuda"
    return "sim"


def _release(version: str) -> tuple[int, ...]:
    """(major, minor, patch) of a version string such as '2.13.0+cu130' or '2.14.0a0+git1234'."""
    found = re.match(r"(\d+)\.(\d+)(?:\.(\d+))?", version)
    return tuple(int(x) for x in found.groups() if x is not None) if found else ()


def read_build_info(backend: str) -> dict[str, str] | None:
    """The versions a build was compiled against; None for a build tree older than the record."""
    path = _LIB_DIR / backend / "build-info.json"
    return json.loads(path.read_text()) if path.exists() else None


def check_torch_version(backend: str, built: dict[str, str], torch_version: str,
                        torch_cuda: str | None) -> None:
    """Refuses a library compiled against another minor release of PyTorch (or, for the GPU build,
    another CUDA major version); warns when only the patch release differs."""
    was, now = _release(built["torch"]), _release(torch_version)
    if was[:2] != now[:2]:
        raise ImportError(
            f"velko_mla: the {backend} build was compiled against PyTorch {built['torch']}, but "
            f"PyTorch {torch_version} is installed; PyTorch's C++ ABI differs between minor releases. "
            f"Rebuild velko_mla against this PyTorch (pip install --no-build-isolation "
            f"--force-reinstall --no-deps <source>) or install PyTorch {was[0]}.{was[1]}.x.")
    if backend == "cuda" and _release(built["torch_cuda"])[:1] != _release(torch_cuda or "")[:1]:
        raise ImportError(
            f"velko_mla: the cuda build was compiled against PyTorch for CUDA {built['torch_cuda']}, "
            f"but the installed PyTorch {torch_version} is built for CUDA {torch_cuda or '(none)'}; "
            f"rebuild velko_mla against this PyTorch.")
    if was != now:
        warnings.warn(f"velko_mla: the {backend} build was compiled against PyTorch {built['torch']}, "
                      f"and PyTorch {torch_version} is installed", RuntimeWarning, stacklevel=2)


def _load(backend: str):
    path = library_path(backend)
    if not path.exists():
        builds = "cuda,sim" if backend == "sim" else backend
        raise ImportError(f"velko_mla: the {backend} build is missing ({path}). An installed package: "
                          f"reinstall from the source with it, VELKO_MLA_BUILDS={builds} pip install "
                          f"--no-build-isolation --force-reinstall --no-deps <source>"
                          + (" (the simulator also needs Debian's libboost-context-dev)" if backend != "cuda" else "")
                          + "; a checkout: run ./setup.sh")
    built = read_build_info(backend)
    if built is not None:
        check_torch_version(backend, built, torch.__version__, torch.version.cuda)
    loader = importlib.machinery.ExtensionFileLoader(NAMESPACE, str(path))
    location = importlib.util.spec_from_file_location(NAMESPACE, str(path), loader=loader)
    module = importlib.util.module_from_spec(location)
    loader.exec_module(module)
    return module


backend: str = _choose_backend()
extension = _load(backend)
ops = getattr(torch.ops, NAMESPACE)


def multiprocessor_count() -> int:
    """The multiprocessors get_mla_metadata sizes its schedule by: those of the current device, read
    where the loaded library reads them."""
    if backend == "cuda":
        return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    from . import sim

    return sim.multiprocessor_count()
