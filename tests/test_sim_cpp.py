"""Runs the simulator's C++ test binary (GoogleTest) under pytest, one pytest case per suite."""

from __future__ import annotations

import os
import subprocess

import pytest

import velko_mla
from conftest import BUILD_SIM, ROOT

# Under the sanitizer build of the package, run the sanitizer build of the C++ tests too.
BINARY = (ROOT / "build" / "sim-asan" if velko_mla.backend == "sim-asan" else BUILD_SIM) / "velko_sim_tests"


def _suites() -> list[str]:
    if not BINARY.exists():
        return []
    listing = subprocess.run([str(BINARY), "--gtest_list_tests"], capture_output=True, text=True,
                             check=True).stdout
    return [line.rstrip(".") for line in listing.splitlines() if line and not line.startswith(" ")]


SUITES = _suites()


def test_binary_is_built():
    assert BINARY.exists(), "build/sim/velko_sim_tests is missing: run ./setup.sh"
    assert SUITES, "the C++ test binary lists no tests"


@pytest.mark.parametrize("suite", SUITES)
def test_suite(suite):
    # Without pytest's variable: the exit path would name the test on the lines the death tests match.
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    proc = subprocess.run([str(BINARY), f"--gtest_filter={suite}.*", "--gtest_brief=1"],
                          capture_output=True, text=True, timeout=1200, env=env)
    assert proc.returncode == 0, proc.stdout[-6000:] + proc.stderr[-6000:]


def _run_with_product(setting: str, gtest_filter: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    env["VELKO_SIM_WGMMA_PRODUCT"] = setting
    return subprocess.run([str(BINARY), f"--gtest_filter={gtest_filter}", "--gtest_brief=1"],
                          capture_output=True, text=True, timeout=600, env=env)


@pytest.mark.parametrize("setting", ["plain", "avx2"])
def test_wgmma_product_setting_picks_the_path(setting):
    # The binary reports a host that lacks the path's instructions instead; both outcomes are checked.
    proc = _run_with_product(setting, "WgmmaProduct.*:Schedules/MmaSs.MatchesFloat64Reference/default")
    if proc.returncode != 0 and "which this host lacks" in proc.stderr:
        pytest.skip(proc.stderr.strip())
    assert proc.returncode == 0, proc.stdout[-6000:] + proc.stderr[-6000:]


def test_wgmma_product_setting_refuses_an_unknown_path():
    proc = _run_with_product("avx9", "WgmmaProduct.*")
    assert proc.returncode != 0
    assert "VELKO_SIM_WGMMA_PRODUCT 'avx9': expected one of" in proc.stderr
