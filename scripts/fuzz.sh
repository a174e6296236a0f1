#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/ and runs
# each for the given seconds (default 60) on a copy of its seed corpus.
#   scripts/fuzz.sh [seconds] [target...]
#   BMU_FUZZ_RUNS=1000000 scripts/fuzz.sh 0   runs a fixed number of inputs instead
# Prints one line per target: inputs run, inputs per second, corpus size.
# A crash or hang stops with the target's output and a non-zero exit; the
# input that caused it is left in build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
SECONDS_EACH="${1:-60}"
shift || true
BUILD="${BMU_FUZZ_BUILD:-$ROOT/build-fuzz}"

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mkdir -p "$BUILD"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if ! { cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DBMU_FUZZ=ON "${launcher[@]}" \
       && cmake --build "$BUILD" --target fuzz -j "$(nproc)"; } >"$BUILD/build.log" 2>&1; then
  tail -n 40 "$BUILD/build.log" >&2
  echo "fuzz: the build failed (whole output in $BUILD/build.log)" >&2
  exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$ROOT"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
status=0
for t in "${targets[@]}"; do
  work="$BUILD/corpus/$t"
  findings="$BUILD/findings/$t"
  mkdir -p "$work" "$findings"
  if [ -d "$ROOT/tests/fuzz/corpus/$t" ]; then cp -n "$ROOT/tests/fuzz/corpus/$t"/* "$work"/ 2>/dev/null || true; fi
  log="$BUILD/$t.log"
  # Frames and pages are short; a workbook needs room for its zip.
  case "$t" in
    fuzz_workbook|fuzz_zip) maxlen=65536 ;;
    fuzz_logrecord) maxlen=512 ;;  # two pages of seven records and a part
    fuzz_blockmap) maxlen=1024 ;;
    *) maxlen=4096 ;;
  esac
  if [ -n "${BMU_FUZZ_RUNS:-}" ]; then limit=(-runs="$BMU_FUZZ_RUNS"); else limit=(-max_total_time="$SECONDS_EACH"); fi
  if "$BUILD/$t" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -max_len="$maxlen" \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    peak=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    printf 'fuzz: %-16s %10s inputs  %7s/s  peak %5s MB  corpus %s  ok\n' "$t" "$runs" "$speed" "$peak" "$(ls "$work" | wc -l)"
  else
    echo "fuzz: $t FAILED; its output:" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
done
exit $status
