"""The fuzzer's quick form (scripts/fuzz.py): a fixed set of random valid decode steps against its
float64 reference, each kernel under random simulator seeds, schedules and device sizes; and its
shrinker and reproducer, which only run when something fails and so must be kept working here.
The long form runs by hand: `python scripts/fuzz.py -n 5000 -j 6`."""

from __future__ import annotations

import importlib.util
import json
import subprocess
import sys

import pytest

import velko_mla
from velko_mla import sim
from conftest import ROOT

fuzz_spec = importlib.util.spec_from_file_location("velko_fuzz", ROOT / "scripts" / "fuzz.py")
fuzz = importlib.util.module_from_spec(fuzz_spec)
fuzz_spec.loader.exec_module(fuzz)

SIM = velko_mla.backend.startswith("sim")
# About a minute on the shared development machine with two workers of 3 simulator threads.
SEED, COUNT, MAX_WORK = 2027, 32, 2e5


@pytest.mark.skipif(not SIM, reason="the fuzzer varies the simulator's seed, schedule and size")
def test_random_valid_decode_steps_match_the_reference():
    configs = fuzz.generate(SEED, COUNT, MAX_WORK)
    # The fixed set must keep reaching what it is for, whatever the generator's odds become.
    assert fuzz.KERNELS == tuple(k for k in velko_mla.KERNELS if k != "fp8")  # the 16-bit caches' kernels
    assert any(c["heads_k"] > 1 for c in configs) and any(c["seqlen_q"] > 1 and c["causal"] for c in configs)
    assert any(0 in c["lens"] for c in configs) and any(c["sim"].get("sm_count") for c in configs)
    assert any(c["sim"].get("schedule") for c in configs) and any(c["out_buf"] for c in configs)
    failures, stats = fuzz.fuzz(configs, jobs=2, timeout=300, shrink_budget=30, shrink_count=1,
                                  log=lambda line: None)
    assert not failures, "\n".join(f"{r['kind']}: {r['detail']}\n  reproduce: {fuzz.repro_command(c)}"
                                   for c, r in failures)
    assert stats["done"] == COUNT
    assert set(stats["kernels"]) == set(fuzz.KERNELS), stats["kernels"]


def test_shrinking_keeps_the_failure_and_drops_the_rest(monkeypatch):
    """A stand-in failure (a sequence of 65 keys or more beside another sequence, under a seed):
    the shrinker must end at two sequences, one at the 65-key page boundary, without the options
    that do not matter."""
    def run_one(cfg, timeout):
        fails = len(cfg["lens"]) >= 2 and max(cfg["lens"]) >= 65 and "seed" in cfg["sim"]
        return dict(ok=not fails, kind="wrong" if fails else None, detail="stand-in")

    monkeypatch.setattr(fuzz, "run_one", run_one)
    cfg = dict(fuzz.generate(3, 1, 1e5)[0], lens=[300, 0, 4000, 17], seqlen_q=5, heads_q=64, heads_k=2,
               out_buf="strided", q_view="padded", cache_view="dense", sim={"seed": 9, "schedule": "behind:wg1"})
    small, result = fuzz.shrink(cfg, run_one(cfg, 0), timeout=0, log=lambda line: None)
    assert not result["ok"] and sorted(small["lens"]) == [0, 65]
    assert (small["seqlen_q"], small["heads_q"], small["heads_k"]) == (1, 16, 1)
    assert small["out_buf"] is None and small["q_view"] == "dense" and small["sim"] == {"seed": 9}


@pytest.mark.skipif(not SIM, reason="the reproducer sets the simulator's seed and schedule")
def test_the_reproducer_runs_one_configuration():
    cfg = dict(fuzz.generate(5, 1, 1e5)[0], lens=[65, 0], seqlen_q=2, heads_q=16, heads_k=1, causal=True,
               sim={"seed": 3, "schedule": "behind:wg1"})
    proc = subprocess.run([sys.executable, str(ROOT / "scripts" / "fuzz.py"), "--repro", json.dumps(cfg)],
                          capture_output=True, text=True, cwd=ROOT, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-2000:]
    assert json.loads(proc.stdout.splitlines()[-1])["ok"]
