#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (build-bench/) and runs them one
# after the other. Every measurement is one JSON line; all of them are
# collected in bench/results-latest.jsonl (not under version control).
#
#   scripts/bench.sh                 # every benchmark
#   scripts/bench.sh bench_frame     # only the ones named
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
cmake --build "$BUILD" --target bench -j "$(nproc)"

if [ $# -gt 0 ]; then
  benches=("$@")
else
  benches=()
  for src in "$ROOT"/bench/bench_*.cpp; do
    benches+=("$(basename "$src" .cpp)")
  done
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
