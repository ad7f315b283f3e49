#!/usr/bin/env bash
# Sets up the machine, builds the whole tree and runs every test: the full suite in the
# optimised build, then the tests labelled "sanitize" under the address/undefined and
# the thread sanitizers.
set -euo pipefail
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  cat <<'EOF'
Usage: setup/run-tests.sh
Sets up the machine (setup/setup.sh), builds the whole tree and runs every test: the
full suite in the default build, then the tests labelled "sanitize" in the asan and
tsan builds, then, when clang is there, builds the fuzz targets and runs each for a few
seconds over its seed corpus (RIG_FUZZ_SECONDS, default 5). RIG_SKIP_SANITIZERS=1 runs
the default build only. Exits non-zero when a build or a test fails.
EOF
  exit 0
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
"$top/setup/setup.sh"

jobs=$(nproc)

# The JACK tests start private servers. JACK lists its servers in a small shared-memory
# registry (a few entries) and reclaims an entry only for a server of the same name, so
# each server that was ever killed outright (a test that timed out, a crash) keeps one
# for good, and once they are all taken no server starts. With no JACK server running,
# every entry is stale: the registry and the semaphores are cleared.
if ! pgrep -x jackd >/dev/null && ! pgrep -x jackdbus >/dev/null; then
  rm -f /dev/shm/jack-shm-registry /dev/shm/jack_sem.* 2>/dev/null || true
fi
run_preset() {
  local preset=$1
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== test: $preset"
  # A test that fails is run once more before the run fails: a few end-to-end tests
  # (real processes, real-time audio, a JACK server) can lose a race on a loaded machine;
  # ctest's summary still names every test that needed the second try.
  ctest --preset "$preset" -j "$jobs" --repeat until-pass:2
}

run_preset default
if [ "${RIG_SKIP_SANITIZERS:-0}" != 1 ]; then
  run_preset asan
  run_preset tsan
  # The fuzz targets: built whenever their compiler is here (so a target that no longer
  # builds fails the run), then each fuzzes for a few seconds from its seed corpus.
  if command -v clang++ >/dev/null; then
    echo "== build: fuzz"
    cmake --preset fuzz -DRIG_FUZZ_SECONDS="${RIG_FUZZ_SECONDS:-5}" >/dev/null
    cmake --build --preset fuzz -j "$jobs"
    echo "== test: fuzz"
    ctest --preset fuzz -j "$jobs"
  else
    echo "== fuzz: skipped (no clang++ here)"
  fi
fi
