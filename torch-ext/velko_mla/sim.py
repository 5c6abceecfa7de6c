"""The simulated device's launch counters and size (simulator build only), read through the library's C ABI."""

from __future__ import annotations

import contextlib
import ctypes
import functools
import os

from . import _ops


@functools.cache
def _lib() -> ctypes.CDLL | None:
    if not _ops.backend.startswith("sim"):
        return None
    lib = ctypes.CDLL(str(_ops.library_path(_ops.backend)))
    lib.velko_sim_counters.argtypes = [ctypes.POINTER(ctypes.c_uint64), ctypes.c_int]
    lib.velko_sim_counters.restype = ctypes.c_int
    lib.velko_sim_counter_names.restype = ctypes.c_char_p
    lib.velko_sim_last_fault.restype = ctypes.c_char_p
    lib.velko_sim_set_seed.argtypes = [ctypes.c_uint64]
    lib.velko_sim_set_schedule.argtypes = [ctypes.c_char_p]
    lib.velko_sim_set_schedule.restype = ctypes.c_int
    lib.velko_sim_images.restype = ctypes.c_char_p
    lib.velko_sim_multiprocessor_count.restype = ctypes.c_int
    return lib


def available() -> bool:
    return _lib() is not None


def counters() -> dict[str, int]:
    """Cumulative counters since the last reset: global bytes, MMA instructions, barrier waits, ..."""
    lib = _lib()
    if lib is None:
        return {}
    names = lib.velko_sim_counter_names().decode().split(",")
    values = (ctypes.c_uint64 * len(names))()
    n = lib.velko_sim_counters(values, len(names))
    return dict(zip(names[:n], (int(v) for v in values[:n])))


def reset_counters() -> None:
    lib = _lib()
    if lib is not None:
        lib.velko_sim_reset_counters()


def multiprocessor_count() -> int:
    """The simulated device's multiprocessors, as the loaded library sees them."""
    lib = _lib()
    if lib is None:
        raise RuntimeError("the simulator build is not loaded")
    return int(lib.velko_sim_multiprocessor_count())


def last_fault() -> str:
    lib = _lib()
    return lib.velko_sim_last_fault().decode() if lib is not None else ""


def images() -> list[tuple[str, list[str]]]:
    """The device images registered at load, in load order, with the kernels of each."""
    lib = _lib()
    if lib is None:
        return []
    out = []
    for line in lib.velko_sim_images().decode().splitlines():
        name, _, kernels = line.partition(":")
        names, depth, start = [], 0, 0
        for i, ch in enumerate(kernels + ","):  # split at commas outside template brackets
            depth += {"<": 1, ">": -1}.get(ch, 0)
            if ch == "," and depth == 0:
                if kernels[start:i].strip():
                    names.append(kernels[start:i].strip())
                start = i + 1
        out.append((name, names))
    return out


def set_schedule(seed: int | None = None, bias: str = "") -> None:
    """The thread schedule of the launches that follow, as VELKO_SIM_SEED and VELKO_SIM_SCHEDULE
    set it at load: `seed` randomises the picks (None: the deterministic schedule), `bias` lets a
    warp or warpgroup run ahead of the rest or holds it back ("ahead:<warp>", "behind:<warp>",
    "ahead:wg<g>", "behind:wg<g>"; "" for none). Set it between launches, not during one."""
    lib = _lib()
    if lib is None:
        raise RuntimeError("the simulator build is not loaded")
    if lib.velko_sim_set_schedule(bias.encode()) != 0:
        raise ValueError(f"bias must be ahead:<warp>, behind:<warp>, ahead:wg<g>, behind:wg<g> or '', got {bias!r}")
    if seed is None:
        lib.velko_sim_clear_seed()
    else:
        lib.velko_sim_set_seed(seed)


@contextlib.contextmanager
def schedule(seed: int | None = None, bias: str = ""):
    """`set_schedule` for the launches inside the block; afterwards the process's own schedule
    (VELKO_SIM_SEED, VELKO_SIM_SCHEDULE) again."""
    set_schedule(seed, bias)
    try:
        yield
    finally:
        env_seed = os.environ.get("VELKO_SIM_SEED", "")
        set_schedule(int(env_seed, 0) if env_seed else None, os.environ.get("VELKO_SIM_SCHEDULE", ""))
