"""The extension module and the operator registration, in the build that is loaded (and, in a
child process, the GPU build on this GPU-less machine)."""

from __future__ import annotations

import pathlib
import subprocess

import torch
import pytest

import velko_mla
from conftest import run_python

SCHEMAS = {
    "get_mla_metadata":
        "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "get_mla_metadata_with_overhead":
        "get_mla_metadata_with_overhead(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k, "
        "int fixed_overhead_num_blocks) -> Tensor[]",
    "mha_fwd_kvcache_mla":
        "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
        "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
        "Tensor! tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]",
    "mha_fwd_kvcache_mla_fp8":
        "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, "
        "Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
        "Tensor num_splits, Tensor? kv_scale, bool fp8_math, Tensor(a!) out, Tensor(b!) lse) -> ()",
    "sparse_fwd_kvcache_mla":
        "sparse_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor indices, float softmax_scale, "
        "Tensor(a!) out, Tensor(b!) lse) -> ()",
    "attention_kernel": "attention_kernel(Tensor q, Tensor kcache) -> str",
    "attention_kernels": "attention_kernels() -> str[]",
}


def _schema(name: str) -> torch._C.FunctionSchema:
    return getattr(velko_mla.ops, name).default._schema


@pytest.mark.parametrize("name", SCHEMAS)
def test_schema_is_registered_as_declared(name):
    expected = torch._C.parse_schema(f"_velko_mla_k7w2rq9xmd4va::{SCHEMAS[name]}")
    assert _schema(name) == expected
    assert str(_schema(name)) == str(expected)


def test_module_has_no_attributes_of_its_own():
    mod = velko_mla._ops.extension
    assert mod.__name__ == "_velko_mla_k7w2rq9xmd4va"
    assert sorted(a for a in dir(mod) if not a.startswith("__")) == []


def test_none_is_accepted_for_vcache():
    args = _schema("mha_fwd_kvcache_mla").arguments
    assert [a.name for a in args][:3] == ["q", "kcache", "vcache_"]
    assert isinstance(args[2].type, torch._C.OptionalType)


def test_backend_is_reported():
    assert velko_mla.backend in ("cuda", "sim", "sim-asan")


@pytest.mark.usefixtures("cuda_library")
def test_gpu_build_imports_without_a_gpu_and_has_no_cpu_kernel():
    proc = run_python(
        "import torch, velko_mla\n"
        "assert velko_mla.backend == 'cuda'\n"
        f"for name in {tuple(SCHEMAS)}:\n"
        "    print('schema:', getattr(velko_mla.ops, name).default._schema)\n"
        "try:\n"
        "    velko_mla.ops.get_mla_metadata(torch.zeros(2, dtype=torch.int32), 64, 1)\n"
        "except NotImplementedError as e:\n"
        "    print('refused:', str(e).splitlines()[0])\n",
        env={"VELKO_MLA_BACKEND": "cuda"})
    assert proc.returncode == 0, proc.stderr
    schemas = [line.removeprefix("schema: ") for line in proc.stdout.splitlines() if line.startswith("schema: ")]
    assert schemas == [str(_schema(name)) for name in SCHEMAS]  # the same schemas as the loaded build
    assert "refused:" in proc.stdout and "CPU" in proc.stdout


@pytest.mark.skipif(not velko_mla.backend.startswith("sim"), reason="simulator registration")
def test_nine_images_with_forty_one_kernels_register_in_link_order():
    from velko_mla import sim

    images = sim.images()
    assert [pathlib.Path(name).name for name, _ in images] == [
        "velko_mla_api.cu", "velko_sparse_api.cu", "mla_v1_bf16_sm90.cu", "mla_v1_fp16_sm90.cu",
        "velko_fwd_mla_metadata.cu", "mla_v2_sm90.cu", "mla_fp8_sm90.cu", "mla_v3_sm90.cu", "mla_sparse_sm90.cu"]
    kernels = {pathlib.Path(name).name: ks for name, ks in images}
    assert kernels["velko_mla_api.cu"] == [] and kernels["velko_sparse_api.cu"] == []
    assert kernels["velko_fwd_mla_metadata.cu"] == ["velko::get_mla_metadata_kernel"]

    def flags(k):  # (causal, fused merge): the bool arguments after the traits
        args = [a.strip(" >") for a in k.split(">,")[1].split(",") if a.strip(" >") in ("true", "false")]
        return args[0] == "true", k.rstrip().endswith(", true>")

    every = sorted((c, f) for c in (False, True) for f in (False, True))
    for unit, elem in (("mla_v1_bf16_sm90.cu", "bfloat16_t"), ("mla_v1_fp16_sm90.cu", "half_t")):
        ks = kernels[unit]
        assert len(ks) == 9 and all(elem in k for k in ks)
        assert sorted(int(k.rsplit(", ", 1)[1].rstrip(">")) for k in ks if "combine" in k) == [32, 64, 96, 128, 160]
        assert sorted(flags(k) for k in ks if "combine" not in k) == every
    # The TMA kernels have an image each; they launch the combine kernels above. v2 has the fused
    # merge's instantiations beside its two-launch ones, v3 has none.
    ws = kernels["mla_v2_sm90.cu"]
    assert len(ws) == 8 and all("velko_fwd_splitkv_mla_ws_kernel" in k for k in ws)
    assert sorted(("bfloat16_t" in k, *flags(k)) for k in ws) == sorted((e, *f) for e in (False, True) for f in every)
    v3 = kernels["mla_v3_sm90.cu"]
    assert len(v3) == 4 and all("velko_fwd_splitkv_mla_v3_kernel" in k for k in v3)
    assert sorted(("bfloat16_t" in k, "true" in k) for k in v3) == [
        (False, False), (False, True), (True, False), (True, True)]
    # The FP8-cache kernels: both element types, causal flags and layouts (1 = fp8_656, 2 = fp8_576).
    fp8 = kernels["mla_fp8_sm90.cu"]
    assert len(fp8) == 8 and all("velko_fwd_splitkv_mla_fp8_kernel" in k for k in fp8)
    assert sorted(("bfloat16_t" in k, "true" in k, k.rstrip(">").rsplit(", ", 1)[1]) for k in fp8) == sorted(
        (e, c, lay) for e in (False, True) for c in (False, True) for lay in ("1", "2"))
    # The sparse kernel: both element types, nothing else (no causal form, no combine of its own).
    sparse = kernels["mla_sparse_sm90.cu"]
    assert len(sparse) == 2 and all("velko_sparse_mla_kernel" in k for k in sparse)
    assert sorted("bfloat16_t" in k for k in sparse) == [False, True]
    assert sum(len(ks) for ks in kernels.values()) == 41


def test_gpu_build_holds_sm90a_code_and_no_driver_dependency(cuda_library, cuobjdump):
    elf = subprocess.run([cuobjdump, "-lelf", str(cuda_library)], capture_output=True, text=True, check=True).stdout
    assert [line.split(":")[1].strip() for line in elf.splitlines()] == [
        "velko_mla_api.sm_90a.cubin", "velko_sparse_api.sm_90a.cubin", "mla_v1_bf16_sm90.sm_90a.cubin",
        "mla_v1_fp16_sm90.sm_90a.cubin", "velko_fwd_mla_metadata.sm_90a.cubin",
        "mla_v2_sm90.sm_90a.cubin", "mla_fp8_sm90.sm_90a.cubin", "mla_v3_sm90.sm_90a.cubin",
        "mla_sparse_sm90.sm_90a.cubin"]
    ptx = subprocess.run([cuobjdump, "-lptx", str(cuda_library)], capture_output=True, text=True).stdout
    assert ptx.strip() == ""  # no intermediate code for later architectures
    dyn = subprocess.run(["readelf", "-d", str(cuda_library)], capture_output=True, text=True, check=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dyn.splitlines() if "(NEEDED)" in line]
    assert not any(n.startswith("libcuda.so") for n in needed)
    assert {"libtorch.so", "libtorch_cpu.so", "libtorch_cuda.so", "libc10.so", "libc10_cuda.so"} <= set(needed)
    assert any(n.startswith("libcudart.so") for n in needed)
