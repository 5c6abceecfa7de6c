"""Loads one build of the extension library and exposes its operators.

The GPU build is loaded when a device of compute capability 9.0 is present, the simulator build
otherwise; ``VELKO_MLA_BACKEND=cuda|sim`` forces one. Both register the same operator namespace,
so only one of them can live in a process.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import pathlib

import torch

NAMESPACE = "_velko_mla_k7w2rq9xmd4va"
_LIB_DIR = pathlib.Path(__file__).resolve().parent / "_lib"
_BACKENDS = ("cuda", "sim", "sim-asan")  # sim-asan: the simulator built with sanitizers


def _has_sm90() -> bool:
    if not torch.cuda.is_available():
        return False
    return any(torch.cuda.get_device_capability(i) == (9, 0) for i in range(torch.cuda.device_count()))


def _choose_backend() -> str:
    forced = os.environ.get("VELKO_MLA_BACKEND", "").strip().lower()
    if forced:
        if forced not in _BACKENDS:
            raise ImportError(f"VELKO_MLA_BACKEND must be one of {', '.join(_BACKENDS)}, not {forced!r}")
        return forced
    return "cuda" if _has_sm90() else "sim"


def library_path(backend: str) -> pathlib.Path:
    return _LIB_DIR / backend / f"{NAMESPACE}.abi3.so"


def _load(backend: str):
    path = library_path(backend)
    if not path.exists():
        raise ImportError(f"velko_mla: the {backend} build is missing ({path}); run ./setup.sh")
    loader = importlib.machinery.ExtensionFileLoader(NAMESPACE, str(path))
    location = importlib.util.spec_from_file_location(NAMESPACE, str(path), loader=loader)
    module = importlib.util.module_from_spec(location)
    loader.exec_module(module)
    return module


backend: str = _choose_backend()
extension = _load(backend)
ops = getattr(torch.ops, NAMESPACE)
