#!/usr/bin/env bash
# One-stop set-up on a fresh machine, and a quick no-op where it already ran:
#   Debian packages, the Python venv in .venv, and both builds (simulator and GPU).
# Options: VELKO_SKIP_CUDA_BUILD=1 builds only the simulator; VELKO_SIM_SANITIZE=1 adds a
# sanitizer build of the simulator in build/sim-asan.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
log() { printf '[setup] %s\n' "$*" >&2; }

# --- Debian packages -----------------------------------------------------------------------
APT_PACKAGES=(libboost-context-dev libgtest-dev cmake ninja-build g++)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --- Python venv -----------------------------------------------------------------------------
PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  log "creating .venv"
  "$PY" -m venv .venv
fi
stamp=.venv/.velko-requirements
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  log "installing Python packages (torch is large; pip's cache serves re-runs)"
  .venv/bin/pip install -q --upgrade pip >/dev/null
  .venv/bin/pip install -q -r requirements.txt
  echo "$want" > "$stamp"
fi
# The package lives in torch-ext/; make it importable from the venv.
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$ROOT/torch-ext" > "$site/velko_mla.pth"

# --- Builds ------------------------------------------------------------------------------------
export PATH="/usr/local/cuda/bin:$PATH"
# Each build's output goes to build/logs/<name>.log; the terminal shows ninja's progress.
progress() {  # progress <label>: reads a build's output, shows how far it got
  local label=$1 line last=-1 pct
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    [[ $line == *"Re-checking globbed directories"* ]] && continue  # CMake's own step, not the build
    pct=$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))
    if [ -t 2 ]; then
      printf '\r[setup] %s: %s/%s (%d%%)' "$label" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "$pct" >&2
    elif ((pct / 25 > last)); then  # a log, not a terminal: a line every quarter
      last=$((pct / 25))
      printf '[setup] %s: %s/%s (%d%%)\n' "$label" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "$pct" >&2
    fi
  done
}
build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  local logf="build/logs/${dir#build/}.log"
  mkdir -p build/logs
  : > "$logf"
  log "building $dir (output in $logf)"
  if [ ! -f "$dir/build.ninja" ]; then
    if ! cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$ROOT/.venv/bin/python" "$@" >>"$logf" 2>&1; then
      tail -n 30 "$logf" >&2; log "configuring $dir failed; the whole output is in $logf"; exit 1
    fi
  fi
  # A parallel build that runs out of memory is retried one job at a time.
  if ! cmake --build "$dir" -- -j "$(nproc)" 2>&1 | tee -a "$logf" | progress "$dir"; then
    log "$dir: retrying with one job"
    if ! cmake --build "$dir" -- -j 1 2>&1 | tee -a "$logf" | progress "$dir"; then
      tail -n 30 "$logf" >&2; log "building $dir failed; the whole output is in $logf"; exit 1
    fi
  fi
  [ -t 2 ] && printf '\n' >&2
  return 0
}
build build/sim -DVELKO_BUILD=sim
if [ "${VELKO_SKIP_CUDA_BUILD:-0}" != 1 ]; then
  build build/cuda -DVELKO_BUILD=cuda -DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc
fi
if [ "${VELKO_SIM_SANITIZE:-0}" = 1 ]; then
  build build/sim-asan -DVELKO_BUILD=sim -DVELKO_SIM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
log "ready"
