#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds and runs the whole suite headless; then
# builds and runs it again with AddressSanitizer and UndefinedBehaviorSanitizer.
# The shared-history tests run against a PostgreSQL cluster of the script's own
# (scripts/pg-test-cluster.sh); a plain ctest without it skips them.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

bash scripts/install-deps.sh

# A throw-away PostgreSQL cluster for the shared-history tests of both runs
# (they read its address from BMU_TEST_PG_URL), stopped at the end whatever
# happens.
PGTEST="$(mktemp -d "${TMPDIR:-/tmp}/bmu-pgtest.XXXXXX")"
trap 'bash "$ROOT/scripts/pg-test-cluster.sh" stop "$PGTEST"' EXIT
bash scripts/pg-test-cluster.sh start "$PGTEST"
# shellcheck source=/dev/null
source "$PGTEST/env"

export QT_QPA_PLATFORM=offscreen
# ccache finds its objects again whatever folder the clone is in.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
JOBS="$(nproc)"

run_suite() {
  local dir="$1"; shift
  # ccache keeps compiled objects between runs (its own cache folder in the home directory).
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" "$@"
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS")
}

echo "== plain build == (${SECONDS} s in)"
run_suite "$ROOT/build"

echo "== Debian package == (${SECONDS} s in)"
bash "$ROOT/scripts/check-package.sh" "$ROOT/build"

echo "== fuzz targets, briefly (scripts/fuzz.sh SECONDS for a longer run) == (${SECONDS} s in)"
bash "$ROOT/scripts/fuzz.sh" "${BMU_FUZZ_SECONDS:-15}"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build == (${SECONDS} s in)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite "$ROOT/build-asan" -DBMU_SANITIZE=ON
echo "== all stages passed in ${SECONDS} s =="
