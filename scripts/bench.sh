#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the benchmarks in a Release tree (build-bench/) and prints one table:
# every row our figure beside its floor measured in the same run, the ratio
# and the goal. The table is also written as JSON to build-bench/bench.json.
#
#   scripts/bench.sh                  # the whole table (a few minutes)
#   scripts/bench.sh --quick          # fewer cycles and repetitions, no workbook rows
#   scripts/bench.sh --no-callgrind   # leave out the instruction count (valgrind)
#   scripts/bench.sh bench_history    # the site history rows only (recording, file growth, a week's trend)
#   scripts/bench.sh bench_frame ...  # only the programs named, their JSON lines
#                                     # (collected in bench/results-latest.jsonl)
#
# BENCH_VERBOSE=1 lets the debug lines of the core through to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="$ROOT/build-bench"
OUT="$ROOT/bench/results-latest.jsonl"

bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target bench bmuctl bmusim -j "$(nproc)"

options=()
benches=()
for a in "$@"; do
  case "$a" in
    --*) options+=("$a") ;;
    *) benches+=("$a") ;;
  esac
done

if [ ${#benches[@]} -eq 0 ]; then
  exec python3 "$ROOT/bench/bench_table.py" "$BUILD" "$ROOT" "${options[@]}"
fi

tmp="$(mktemp)"
trap 'rm -f "$tmp"' EXIT
for b in "${benches[@]}"; do
  echo "== $b ==" >&2
  start=$(date +%s%N)
  "$BUILD/$b" | tee -a "$tmp"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '   %s: %d.%03d s\n' "$b" $((ms / 1000)) $((ms % 1000)) >&2
done
mv "$tmp" "$OUT"
trap - EXIT
echo "results: $OUT ($(wc -l <"$OUT") measurements)" >&2
