"""The examples in examples/, each run as a user runs it (ranks spawned by the script itself,
gloo on the simulated device, NCCL on GPUs), in bounded time. Each example checks its results
against a float64 reference itself and exits non-zero on a mismatch.

On the simulated device the tests give it 16 multiprocessors, so that these short sequences are
split into several pieces and the schedules of different head counts differ."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
import torch

import velko_mla
from conftest import ROOT, run_python

EXAMPLES = ROOT / "examples"


def run_example(name: str, *args: str, timeout: float = 900) -> str:
    env = dict(os.environ, VELKO_SIM_SM_COUNT="16", VELKO_SIM_THREADS="2")
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True,
                          env=env, cwd=ROOT, timeout=timeout)
    assert done.returncode == 0, f"{name} {' '.join(args)} failed:\n{done.stdout}\n{done.stderr[-4000:]}"
    assert "MISMATCH" not in done.stdout
    return done.stdout


def needs_ranks(n: int):
    gpus = torch.cuda.device_count() if velko_mla.backend == "cuda" else n
    return pytest.mark.skipif(gpus < n, reason=f"{n} ranks need {n} GPUs")


@pytest.mark.parametrize("ranks", [pytest.param(n, marks=needs_ranks(n)) for n in (2, 4, 8)])
def test_tensor_parallel_matches_the_single_process_result(ranks):
    out = run_example("tensor_parallel.py", "--ranks", str(ranks))
    assert out.count("  ok ") == 3, out
    assert f"{ranks} ranks x {128 // ranks} heads vs float64 reference" in out


@needs_ranks(4)
def test_data_parallel_ranks_with_their_own_sequences():
    out = run_example("data_parallel.py", "--ranks", "4")
    assert [f"rank {r}: {r + 1} sequences" in out for r in range(4)] == [True] * 4, out


def test_integration_example_steps_an_engine_through_joins_and_leaves():
    out = run_example("integrate.py")
    assert out.count("schedule: ok") == 4 and out.rstrip().endswith("ok"), out


def test_readme_integration_snippet_runs():
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## Integrating"):]
    snippet = section[section.index("```python\n") + 10:section.index("\n```", section.index("```python"))]
    done = run_python(snippet, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]


@pytest.mark.parametrize("arch", ["youtu", "glm4_moe_lite"])
def test_generate_example_matches_the_models_own_generate(arch):
    pytest.importorskip("transformers")
    out = run_example("generate.py", "--arch", arch, "--new-tokens", "6")
    assert out.count("  ok ") == 3, out
    assert "tokens per second on " + ("the CPU simulator (a simulator figure, not a GPU one)"
                                      if velko_mla.backend != "cuda" else "") in out, out


def test_continuous_batching_example_reuses_freed_pages():
    pytest.importorskip("transformers")
    out = run_example("continuous_batching.py", "--requests", "6")
    assert out.count("  ok ") == 6, out
    joins = [line.split("on pages ")[1] for line in out.splitlines() if " join " in line]
    pages = [int(p) for j in joins for p in j.strip("[]").split(", ")]
    assert len(joins) == 6 and len(pages) > len(set(pages)), out    # later requests got freed pages


def test_tensor_parallel_under_torchrun_refuses_a_world_the_heads_do_not_split_over():
    env = dict(os.environ, RANK="0", WORLD_SIZE="3", LOCAL_RANK="0", MASTER_ADDR="127.0.0.1", MASTER_PORT="1")
    done = subprocess.run([sys.executable, str(EXAMPLES / "tensor_parallel.py")], capture_output=True, text=True,
                          env=env, cwd=ROOT, timeout=300)
    assert done.returncode != 0
    assert "the 128 query heads do not split over 3 ranks" in done.stderr, done.stderr[-2000:]
