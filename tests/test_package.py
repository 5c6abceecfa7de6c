"""The package as a user installs it: a wheel built by pip from a clean clone of this commit,
installed into a throwaway venv that reuses this venv's PyTorch, runs a decode step.

Cost: one simulator build of the library at -j4 (about a minute on 4 cores) plus a few seconds
of venv and install; the GPU build is left out, the package build compiles it the same way.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import sysconfig
import venv
import warnings
import zipfile

import pytest

from conftest import ROOT

# One decode step in the installed package against a float64 reference: three sequences (one
# shorter than a page, two crossing page boundaries, pages scattered over the cache), queries
# scaled per head so the scores span tens of units and the softmax is near one-hot for some heads.
DECODE_STEP = r"""
import math, torch, velko_mla
assert velko_mla.backend == "sim", velko_mla.backend
g = torch.Generator().manual_seed(0)
lens, heads, scale = [37, 130, 321], 128, 192 ** -0.5
pages = [-(-n // 64) for n in lens]
perm = torch.randperm(sum(pages) + 2, generator=g)
table = torch.zeros(len(lens), max(pages), dtype=torch.int32)
for i, at in enumerate(torch.tensor([0] + pages).cumsum(0)[:-1].tolist()):
    table[i, :pages[i]] = perm[at:at + pages[i]]
kcache = torch.randn(sum(pages) + 2, 64, 1, 576, generator=g).bfloat16()      # [pages, 64, 1, 576]
q = (torch.randn(len(lens), 1, heads, 576, generator=g)
     * torch.logspace(-1, 0.8, heads)[None, None, :, None]).bfloat16()      # [b, 1, 128, 576]
seqlens = torch.tensor(lens, dtype=torch.int32)
meta, splits = velko_mla.get_mla_metadata(seqlens, heads, 1)
out, lse = velko_mla.mla_decode_with_kvcache(q, kcache, table, seqlens, 512, meta, splits,
                                             softmax_scale=scale, causal=False)
worst_out = worst_lse = 0.0
for i, n in enumerate(lens):
    keys = kcache[table[i, :pages[i]].long()].reshape(-1, 576)[:n].double()   # [n, 576]
    scores = scale * q[i, 0].double() @ keys.T                                 # [128, n]
    ref = torch.softmax(scores, -1) @ keys[:, :512]
    vmax = keys[:, :512].abs().max().item()
    worst_out = max(worst_out, (out[i, 0].double() - ref).abs().max().item() / vmax)
    worst_lse = max(worst_lse, (lse[i, :, 0].double() - torch.logsumexp(scores, -1)).abs().max().item())
print(f"spread of scores up to {scores.max().item() - scores.min().item():.1f}; "
      f"max |out - ref| / max|V| = {worst_out:.2e}, max |lse - ref| = {worst_lse:.2e}")
assert worst_out <= 2 * 2.0 ** -8 and worst_lse <= 1e-4, (worst_out, worst_lse)
print("decode step ok")
"""


def _run(cmd, cwd, env=None, timeout=1200):  # bounds sized for a 2-core machine
    done = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"{' '.join(map(str, cmd))} failed:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done


@pytest.mark.build
def test_wheel_from_a_clean_clone_installs_into_another_venv_and_decodes(tmp_path):
    src, dist, env_dir = tmp_path / "src", tmp_path / "dist", tmp_path / "venv"
    head = _run(["git", "rev-parse", "HEAD"], ROOT).stdout.strip()
    _run(["git", "clone", "--quiet", str(ROOT), str(src)], tmp_path)
    _run(["git", "checkout", "--quiet", head], src)

    env = dict(os.environ, VELKO_MLA_BUILDS="sim", CMAKE_BUILD_PARALLEL_LEVEL="4",
               PATH=f"/usr/local/cuda/bin:{os.environ.get('PATH', '')}")
    _run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q",
          "-w", str(dist), str(src)], tmp_path, env=env)
    (wheel,) = dist.glob("velko_mla-*.whl")
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
    assert {"velko_mla/_lib/sim/_velko_mla_k7w2rq9xmd4va.abi3.so", "velko_mla/_lib/sim/build-info.json",
            "velko_mla/__init__.py"} <= names
    assert not any(n.endswith(".pth") for n in names) and not any("/cuda/" in n for n in names)

    # A venv of its own that sees this venv's packages (PyTorch) through a path entry; the .pth
    # files in there (this checkout's torch-ext) are not processed for a path entry, so only the
    # wheel can provide velko_mla.
    venv.create(env_dir, with_pip=False)
    py = env_dir / "bin" / "python"
    site = _run([py, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], tmp_path).stdout.strip()
    pathlib.Path(site, "project-venv.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    # With its dependencies: pip must find the installed PyTorch within the declared range.
    _run([sys.executable, "-m", "pip", "--python", str(py), "install", "--no-index", "-q", str(wheel)], tmp_path)

    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VELKO_MLA_BACKEND")}
    where = _run([py, "-c", "import velko_mla; print(velko_mla.__file__)"], tmp_path, env=clean).stdout
    assert where.strip().startswith(site), where
    step = _run([py, "-c", DECODE_STEP], tmp_path, env=clean)
    assert "decode step ok" in step.stdout

    # The installed library records the PyTorch it was built against; another minor release is
    # refused at import with a message saying what to do.
    info_path = pathlib.Path(site, "velko_mla", "_lib", "sim", "build-info.json")
    info = json.loads(info_path.read_text())
    import torch
    assert info["torch"] == torch.__version__
    info_path.write_text(json.dumps(dict(info, torch="2.5.1")))
    refused = subprocess.run([py, "-c", "import velko_mla"], capture_output=True, text=True, env=clean,
                             cwd=tmp_path, timeout=120)
    assert refused.returncode != 0
    assert (f"compiled against PyTorch 2.5.1, but PyTorch {torch.__version__} is installed"
            in refused.stderr), refused.stderr
    assert "Rebuild velko_mla against this PyTorch" in refused.stderr


@pytest.mark.parametrize("built, installed, installed_cuda, backend, outcome", [
    (("2.13.0+cu130", "13.0"), "2.13.0+cu130", "13.0", "cuda", None),
    (("2.13.0+cu130", "13.0"), "2.13.0", "13.0", "cuda", None),          # local label only
    (("2.13.0", "13.0"), "2.13.1", "13.0", "cuda", RuntimeWarning),     # patch release
    (("2.13.0", "13.0"), "2.12.1", "13.0", "sim", ImportError),         # minor release
    (("2.13.0", "13.0"), "2.14.0a0+git0", "13.0", "sim", ImportError),  # a nightly
    (("2.13.0", "13.0"), "2.13.0", "12.8", "cuda", ImportError),        # another CUDA runtime
    (("2.13.0", "13.0"), "2.13.0", None, "cuda", ImportError),          # a CPU-only PyTorch
    (("2.13.0", "13.0"), "2.13.0", None, "sim", None),
])
def test_torch_version_check(built, installed, installed_cuda, backend, outcome):
    from velko_mla import _ops

    record = {"build": backend, "torch": built[0], "torch_cuda": built[1]}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if outcome is None:
            _ops.check_torch_version(backend, record, installed, installed_cuda)
        else:
            with pytest.raises(outcome, match=r"compiled against PyTorch"):
                _ops.check_torch_version(backend, record, installed, installed_cuda)
