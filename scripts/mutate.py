#!/usr/bin/env python3
"""Mutation harness: plants each edit of scripts/mutations.py in a scratch copy of the checkout,
rebuilds the simulator build there and runs the test suite on it, and reports which edits the
suite killed (and by which test), which survived, and which are stale (their snippet is gone or no
longer unique; never skipped silently).

    python scripts/mutate.py --check                 # only report stale edits; builds nothing
    python scripts/mutate.py -j 3                    # every edit, the suite minus the packaging builds
    python scripts/mutate.py --only v2-ring-phase-stuck --only check-page-signed
    python scripts/mutate.py -j 3 --tests tests/test_attention.py tests/test_decode_errors.py
    python scripts/mutate.py --only check-page-signed --tests tests -m "not build"   # --tests goes last

Each of the -j scratch copies (under --workdir, default a temporary directory; a reused one is
brought up to date with the tree) is the checkout's working tree without build/, .venv, .git and
the built libraries, built once unchanged; a mutant
edits one file, rebuilds incrementally, runs the tests (stopping at the first failure), and
restores the file. The unchanged copy's tests run first (--no-baseline skips that): a suite that
fails on it would "kill" every mutant. Not run in CI: a whole run takes a rebuild and a suite per
edit.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
PYTHON = os.environ.get("VELKO_PYTHON", "/work/main/.venv/bin/python" if pathlib.Path("/work/main/.venv/bin/python").exists()
                        else sys.executable)
COPY_IGNORE = {"build", ".venv", ".git", "__pycache__", "_lib", ".pytest_cache", "out"}
DEFAULT_TESTS = ["tests", "-m", "not build"]


def load_mutations(path: pathlib.Path) -> list[dict]:
    module_spec = importlib.util.spec_from_file_location("velko_mutations", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    names = [m["name"] for m in module.MUTATIONS]
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        raise SystemExit(f"{path}: duplicate edit names {sorted(dup)}")
    return module.MUTATIONS


def staleness(m: dict, tree: pathlib.Path) -> str | None:
    """Why the edit cannot be applied to `tree`, or None."""
    f = tree / m["file"]
    if not f.exists():
        return f"{m['file']} does not exist"
    n = f.read_text().count(m["old"])
    if n == 0:
        return "old snippet not found"
    if n > 1:
        return f"old snippet occurs {n} times"
    if m["old"] == m["new"]:
        return "old and new are the same"
    return None


def ignored(name: str) -> bool:
    return name in COPY_IGNORE or name.endswith(".pyc")


def copy_tree(dst: pathlib.Path) -> None:
    """The working tree into dst; into an existing copy, only the files that differ (so a reused
    --workdir keeps its builds and still sees the tree as it is now)."""
    if not dst.exists():
        shutil.copytree(ROOT, dst, ignore=lambda d, names: [n for n in names if ignored(n)], symlinks=True)
        return
    for directory, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if not ignored(d)]
        rel = pathlib.Path(directory).relative_to(ROOT)
        for name in files:
            if ignored(name):
                continue
            src, out = pathlib.Path(directory) / name, dst / rel / name
            if src.is_symlink() or (out.exists() and out.read_bytes() == src.read_bytes()):
                continue
            out.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(src, out)  # a fresh mtime, so that ninja rebuilds what it feeds


def run(cmd, cwd, env=None, timeout=None) -> tuple[int | None, str]:
    """The exit status (negative: the signal that ended it; None: timed out) and the output."""
    try:
        p = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout + p.stderr
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return None, out + f"\n[timed out after {timeout} s]"


class Slot:
    """One scratch copy with its own simulator build."""

    def __init__(self, path: pathlib.Path, build_jobs: int, sim_threads: int):
        self.path = path
        self.build_jobs = build_jobs
        self.env = dict(os.environ)
        self.env.update(PYTHONPATH=str(path / "torch-ext"), VELKO_SIM_THREADS=str(sim_threads),
                        OMP_NUM_THREADS="1", PATH="/usr/local/cuda/bin:" + os.environ.get("PATH", ""))
        self.env.pop("VELKO_MLA_KERNEL", None)

    def prepare(self) -> None:
        copy_tree(self.path)
        if not (self.path / "build/sim/build.ninja").exists():
            rc, out = run(["cmake", "-S", ".", "-B", "build/sim", "-G", "Ninja", f"-DPython_EXECUTABLE={PYTHON}",
                           "-DVELKO_BUILD=sim"], self.path, self.env)
            if rc:
                raise RuntimeError(f"configure failed in {self.path}:\n{out[-3000:]}")
        rc, out = self.build()
        if rc:
            raise RuntimeError(f"the unchanged tree does not build in {self.path}:\n{out[-3000:]}")

    def build(self) -> tuple[int, str]:
        return run(["cmake", "--build", "build/sim", "--", f"-j{self.build_jobs}"], self.path, self.env)

    def test(self, tests: list[str], timeout: float) -> tuple[str, str | None, str]:
        """('passed' | 'failed' | 'timeout' | 'lost', the first failing test, output tail). 'lost':
        pytest itself was killed (SIGKILL: the out-of-memory killer of a crowded machine, or a
        person), which says nothing about the mutant."""
        rc, out = run([PYTHON, "-m", "pytest", "-x", "-v", "-p", "no:cacheprovider", "-rfE", *tests],
                      self.path, self.env, timeout)
        if rc == 0:
            return "passed", None, out[-2000:]
        if rc == 5:  # no tests collected: the selection is wrong, not the mutant
            raise RuntimeError(f"no tests collected for {tests}:\n{out[-2000:]}")
        if rc == -signal.SIGKILL:
            return "lost", first_failure(out), out[-4000:]
        return ("timeout" if rc is None else "failed"), first_failure(out), out[-4000:]


OUTCOME = re.compile(r"^(tests/.+?::.+?) (PASSED|FAILED|SKIPPED|ERROR|XFAIL|XPASS)\b")


def first_failure(out: str) -> str:
    """The test that failed: pytest's summary line, else the last test that started and never
    reported (a simulator fault ends the process inside it). Test ids may hold spaces."""
    m = re.search(r"^(?:FAILED|ERROR) (.+?)(?: - .*)?$", out, re.M)
    if m:
        return m.group(1)
    last = None
    for line in out.splitlines():
        if line.startswith("tests/") and "::" in line:
            last = None if OUTCOME.match(line) else line.strip()
    if last:
        return last + " (the process ended)"
    line = next((l for l in out.splitlines() if "Error" in l), "")
    return f"outside a test: {line.strip()[:200]}" if line else "unknown (see the output)"


def mutate_one(slot: Slot, m: dict, tests: list[str], timeout: float) -> dict:
    f = slot.path / m["file"]
    original = f.read_text()
    why_stale = staleness(m, slot.path)
    if why_stale:
        return dict(name=m["name"], status="stale", detail=why_stale)
    start = time.monotonic()
    f.write_text(original.replace(m["old"], m["new"], 1))
    try:
        rc, out = slot.build()
        if rc:
            err = next((l for l in out.splitlines() if "error" in l), out[-300:])
            return dict(name=m["name"], status="build failed", detail=err.strip()[:300])
        outcome, test, tail = slot.test(tests, timeout)
        if outcome == "lost":  # once more; twice lost is reported as such
            outcome, test, tail = slot.test(tests, timeout)
        if outcome == "lost":
            return dict(name=m["name"], status="inconclusive", detail=f"pytest was killed (SIGKILL) in {test}",
                        seconds=round(time.monotonic() - start))
        status = "survived" if outcome == "passed" else "killed"
        return dict(name=m["name"], status=status, test=test, timeout=outcome == "timeout",
                    seconds=round(time.monotonic() - start), tail=tail if status == "killed" else None)
    finally:
        f.write_text(original)


def report(results: list[dict], mutations: list[dict]) -> None:
    why = {m["name"]: m["why"] for m in mutations}
    order = {"killed": 0, "survived": 1, "stale": 2, "build failed": 3, "inconclusive": 4, "error": 5}
    print("\nresult          edit                               by / why")
    for r in sorted(results, key=lambda r: (order.get(r["status"], 9), r["name"])):
        if r["status"] == "killed":
            detail = ("timeout in " if r.get("timeout") else "") + (r.get("test") or "")
        elif r["status"] == "survived":
            detail = why[r["name"]]
        else:
            detail = r.get("detail", "")
        print(f"{r['status']:<15} {r['name']:<34} {detail}")
    counts = {s: sum(r["status"] == s for r in results) for s in order}
    print("\n" + ", ".join(f"{n} {s}" for s, n in counts.items() if n))
    survivors = [r["name"] for r in results if r["status"] == "survived"]
    if survivors:
        print("survivors (an equivalent edit, or a gap in the suite): " + ", ".join(sorted(survivors)))


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("-j", "--jobs", type=int, default=2, help="mutants at once, each in its own copy (default 2)")
    ap.add_argument("--only", action="append", metavar="NAME", help="run this edit only (repeatable)")
    # REMAINDER: pytest's own options (-m, -k, --deselect) pass through instead of being refused.
    ap.add_argument("--tests", nargs=argparse.REMAINDER, metavar="ARG",
                    help="pytest arguments for the suite, the rest of the command line (default: tests -m 'not build')")
    ap.add_argument("--check", action="store_true", help="report stale edits and stop; builds nothing")
    ap.add_argument("--list", action="store_true", help="list the edits and stop")
    ap.add_argument("--mutations", type=pathlib.Path, default=ROOT / "scripts" / "mutations.py",
                    help="the file of edits (default scripts/mutations.py)")
    ap.add_argument("--workdir", type=pathlib.Path, help="where the scratch copies go (kept; reused when present)")
    ap.add_argument("--build-jobs", type=int, default=4, help="compile jobs per copy (default 4)")
    ap.add_argument("--sim-threads", type=int, default=3, help="VELKO_SIM_THREADS of the tests (default 3)")
    ap.add_argument("--timeout", type=float, default=3600, help="seconds one mutant's tests may take")
    ap.add_argument("--no-baseline", action="store_true", help="skip the run on the unchanged copy")
    ap.add_argument("--json", type=pathlib.Path, help="write the results here as JSON")
    args = ap.parse_args(argv)

    mutations = load_mutations(args.mutations)
    if args.only:
        unknown = set(args.only) - {m["name"] for m in mutations}
        if unknown:
            raise SystemExit(f"unknown edit names: {sorted(unknown)}")
        mutations = [m for m in mutations if m["name"] in args.only]
    if args.list:
        for m in mutations:
            print(f"{m['name']:<34} {m['file']}: {m['why']}")
        return 0
    stale = [(m, staleness(m, ROOT)) for m in mutations]
    stale = [(m, w) for m, w in stale if w]
    for m, w in stale:
        print(f"stale: {m['name']} ({m['file']}): {w}")
    if args.check:
        print(f"{len(mutations) - len(stale)} of {len(mutations)} edits apply to this tree")
        return 1 if stale else 0

    tests = args.tests or DEFAULT_TESTS
    workdir = args.workdir or pathlib.Path(tempfile.mkdtemp(prefix="velko-mutate-"))
    workdir.mkdir(parents=True, exist_ok=True)
    jobs = max(1, min(args.jobs, len(mutations) - len(stale) or 1))
    slots = [Slot(workdir / f"copy{i}", args.build_jobs, args.sim_threads) for i in range(jobs)]
    print(f"{len(mutations)} edits, {jobs} copies under {workdir}; tests: {' '.join(tests)}", flush=True)
    errors: list[str] = []

    def prepare(slot):
        try:
            slot.prepare()
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(str(e))

    threads = [threading.Thread(target=prepare, args=(s,)) for s in slots]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        print("\n".join(errors))
        return 2
    if not args.no_baseline:
        outcome, test, tail = slots[0].test(tests, args.timeout)
        if outcome != "passed":
            print(f"the unchanged copy fails its tests ({test}); fix that first:\n{tail}")
            return 2
        print("the unchanged copy passes its tests", flush=True)

    results = [dict(name=m["name"], status="stale", detail=w) for m, w in stale]
    todo: queue.Queue = queue.Queue()
    for m in mutations:
        if not any(m is s for s, _ in stale):
            todo.put(m)
    lock = threading.Lock()

    def drive(slot):
        while True:
            try:
                m = todo.get_nowait()
            except queue.Empty:
                return
            try:
                r = mutate_one(slot, m, tests, args.timeout)
            except Exception as e:  # noqa: BLE001 (a harness error is reported, not raised)
                r = dict(name=m["name"], status="error", detail=str(e)[:500])
            with lock:
                results.append(r)
                extra = r.get("test") or r.get("detail") or ""
                print(f"{r['status']:<12} {m['name']:<34} {extra} ({r.get('seconds', 0)} s)", flush=True)

    threads = [threading.Thread(target=drive, args=(s,)) for s in slots]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    report(results, mutations)
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
