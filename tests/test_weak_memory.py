"""The operators under the weak-ordering mode of the simulated device (VELKO_SIM_WEAK=1): a block's
global stores reach other blocks only at a fence, a release, the end of the launch or after a
random delay, and plain loads may be served from the block's stale L1 copy. The attention and
schedule tests run again in a process of their own with the mode on, under a thread schedule
seed as well."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

import velko_mla
from conftest import ROOT

WEAK_ALREADY = os.environ.get("VELKO_SIM_WEAK", "") not in ("", "0")


@pytest.mark.skipif(not velko_mla.backend.startswith("sim"), reason="a mode of the simulated device")
@pytest.mark.skipif(WEAK_ALREADY, reason="this process runs under the mode already")
def test_operator_tests_pass_under_weak_ordering():
    env = dict(os.environ, VELKO_SIM_WEAK="1", VELKO_SIM_SEED="11")
    env.pop("PYTEST_CURRENT_TEST", None)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                           "tests/test_attention.py", "tests/test_metadata.py", "tests/test_fp8_attention.py",
                           "tests/test_sparse_decode.py"],
                          cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=3600)
    assert proc.returncode == 0, proc.stdout[-8000:]
