"""A fault that ends the process (the launch layer exits) still shows in CI's log: the device's
report, the launch layer's line and the name of the test that was running."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import tempfile

import pytest

import velko_mla
from conftest import ROOT, run_python

FAULTING_TEST = '''
import torch, velko_mla

def test_faults_and_ends_the_process():
    torch.use_deterministic_algorithms(True)
    seqlens = torch.tensor([40 * 64], dtype=torch.int32)
    # About 20 SM parts cut the sequence into as many pieces, not the 40 num_splits claims.
    meta, _ = velko_mla.get_mla_metadata(seqlens, 16, velko_mla.multiprocessor_count() // 20)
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
    assert "(end_seqlen == seqlen_k) == (n_split_idx == num_pieces - 1)" in log, log
    assert "CUDA error (" in log and "unspecified launch failure" in log, log
    assert "velko: the process exits during test_ends.py::test_faults_and_ends_the_process (call)" in log, log


# The simulator's kernel code tests a shadow byte (at 16 TiB) before each memory access. Another
# mapping inside that range leaves the shadow usable around it; a process that cannot map it at
# all (its address space limited) gets an ImportError that says why, not a crash at the first launch.
SHADOW_CASES = {
    "a mapping inside the shadow range": ('''
import ctypes, mmap
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
at = 0x100000000000 + (1 << 40)
assert libc.mmap(at, 4096, mmap.PROT_READ, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x100000, -1, 0) == at
''', 0, "decoded"),
    "address space too small for it": ('''
import resource
resource.setrlimit(resource.RLIMIT_AS, (64 << 30, 64 << 30))
''', 1, "ImportError: the simulator cannot map its access shadow, 16 TiB of address space at 0x100000000000"),
}
DECODE = '''
import torch, velko_mla
from velko_mla.demo import make_inputs
q, kc, tb, lens = make_inputs([100], 1, 16, 1, torch.bfloat16, "cpu")
meta, splits = velko_mla.get_mla_metadata(lens, 16, 1)
out, lse = velko_mla.mla_decode_with_kvcache(q, kc, tb, lens, 512, meta, splits, softmax_scale=0.1)
assert torch.isfinite(out.float()).all()
print("decoded")
'''


@pytest.mark.skipif(velko_mla.backend != "sim", reason="the simulator build's access shadow")
@pytest.mark.parametrize("case", SHADOW_CASES)
def test_access_shadow_range_taken_or_unavailable(case):
    prelude, returncode, expected = SHADOW_CASES[case]
    proc = subprocess.run([sys.executable, "-c", prelude + DECODE], cwd=ROOT, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=600)
    assert proc.returncode == returncode and expected in proc.stdout, proc.stdout


# Host threads that each call the operator once and end, eight at a time, as a replaced thread pool
# does: every thread's simulator resources (fiber stacks, shared windows, records) go back when it
# ends, so the process's mappings stay within what nine live threads hold (about 1500 of them per
# thread were kept before, and the process died of the mapping limit after some 40 threads), and
# every call gives the serial bits.
THREADS = '''
import threading, torch, velko_mla
from velko_mla.demo import make_inputs
def mappings():
    with open("/proc/self/maps") as f:
        return sum(1 for _ in f)
q, kc, tb, lens = make_inputs([300, 64], 1, 128, 1, torch.bfloat16, "cpu")  # two query tiles: clusters of 2
meta, splits = velko_mla.get_mla_metadata(lens, 128, 1)
def step():
    return velko_mla.mla_decode_with_kvcache(q, kc, tb, lens, 512, meta, splits, softmax_scale=0.1)
before = mappings()
serial = step()
one = mappings() - before  # what one calling thread holds while it lives
results, counts = [], []
for wave in range(25):
    threads = [threading.Thread(target=lambda: results.append(step())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts.append(mappings())
assert len(results) == 200
assert all(torch.equal(o, serial[0]) and torch.equal(l, serial[1]) for o, l in results), "a thread's bits differ"
print("kernel", velko_mla.kernel_for(q, kc), "mappings", counts)
assert max(counts) <= before + 9 * one + 256, (before, one, counts)  # at most 8 threads live besides this one
'''


@pytest.mark.skipif(not velko_mla.backend.startswith("sim"), reason="the simulator's per-thread resources")
def test_short_lived_calling_threads_give_their_resources_back():
    proc = run_python(THREADS, env={"VELKO_SIM_SM_COUNT": "4"}, timeout=900)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    assert "kernel v3 " in proc.stdout, proc.stdout
