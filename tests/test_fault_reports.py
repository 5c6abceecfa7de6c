"""A fault that ends the process (the launch layer exits) still shows in CI's log: the device's
report, the launch layer's line and the name of the test that was running."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import tempfile

import pytest

import velko_mla
from conftest import ROOT

FAULTING_TEST = '''
import torch, velko_mla

def test_faults_and_ends_the_process():
    torch.use_deterministic_algorithms(True)
    seqlens = torch.tensor([40 * 64], dtype=torch.int32)
    meta = torch.zeros(20, 8, dtype=torch.int32)
    meta[:, 0] = 1  # no SM part has work; 40 splits overflow the combine kernel of capacity 32
    q = torch.randn(1, 1, 16, 576).to(torch.bfloat16)
    kcache = torch.zeros(40, 64, 1, 576, dtype=torch.bfloat16)
    table = torch.arange(40, dtype=torch.int32)[None]
    velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta,
                                      torch.tensor([0, 40], dtype=torch.int32), softmax_scale=0.1)
'''


@pytest.mark.skipif(not velko_mla.backend.startswith("sim"), reason="the simulator's fault path")
def test_a_fault_that_ends_the_process_names_itself_and_the_test():
    with tempfile.TemporaryDirectory() as tmp:
        test_file = pathlib.Path(tmp) / "test_ends.py"
        test_file.write_text(FAULTING_TEST)
        # The project's own configuration, as CI runs it; both streams interleaved as in its log.
        proc = subprocess.run([sys.executable, "-m", "pytest", "-c", str(ROOT / "pytest.ini"),
                               "--rootdir", tmp, str(test_file)], cwd=ROOT, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=600)
    log = proc.stdout
    assert proc.returncode != 0, log
    assert "velko-sim: fault in block (" in log and ": trap: " in log, log
    assert "actual_num_splits <= kMaxSplits" in log, log
    assert "CUDA error (" in log and "unspecified launch failure" in log, log
    assert "velko: the process exits during test_ends.py::test_faults_and_ends_the_process (call)" in log, log
