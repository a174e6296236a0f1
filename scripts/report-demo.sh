#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A service report of an aged simulated site: two earlier visits a month
# apart (bmusim aged 0 and 30 days) recorded into a site history, then the
# report at 60 days with the device clock an hour ahead. Writes
# OUT/report.html and OUT/report.pdf; with --screenshots also the README's
# pictures (docs/screenshots/report-375.png, report-1280.png, report-page1.png).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="${BUILD:-$ROOT/build}"
OUT="${1:-$BUILD/report-demo}"
SHOTS="${2:-}"
source "$ROOT/scripts/simulator.sh"
mkdir -p "$OUT"
rm -f "$OUT/history.sqlite"*
SIM_OUT="$(mktemp)"
SIM_PID=""
trap '[ -z "$SIM_PID" ] || stop_simulator; rm -f "$SIM_OUT"' EXIT
NOW="$(date +%s)"
# The device clock at 60 days runs an hour ahead of this computer.
BASE_EPOCH="$((NOW - 60 * 86400 + 3600))"
BASE="$(date -d "@$BASE_EPOCH" +%Y-%m-%dT%H:%M:%S)"
SCENARIO="$ROOT/sim/scenarios/three-towers.json"
for age in 0 30; do
  start_simulator "$ROOT" "$SCENARIO" "$SIM_OUT" --clock "$BASE" --age-days "$age"
  at="$(date -d "@$((NOW - (60 - age) * 86400))" +%Y-%m-%dT%H:%M:%S)"
  device=(--host 127.0.0.1 --port "$PORT" --history "$OUT/history.sqlite")
  BMUCTL_HISTORY_TIME="$at" "$BUILD/bmuctl" poll "${device[@]}" --cycles 2 --interval-ms 300 >/dev/null
  from="$(date -d "@$((BASE_EPOCH + age * 86400 - 30 * 86400))" +%Y-%m-%d)"
  to="$(date -d "@$((BASE_EPOCH + age * 86400))" +%Y-%m-%d)"
  for source in 0 1 2 3; do
    BMUCTL_HISTORY_TIME="$at" "$BUILD/bmuctl" logs "${device[@]}" --source "$source" --from "$from" --to "$to" >/dev/null
  done
  stop_simulator
  SIM_PID=""
done
# Drifting values differ by 0.8 mV a day: with three visits the report names the cell.
start_simulator "$ROOT" "$SCENARIO" "$SIM_OUT" --clock "$BASE" --age-days 60
for fmt in html pdf; do
  "$BUILD/bmuctl" report --host 127.0.0.1 --port "$PORT" --history "$OUT/history.sqlite" \
    --cycles 2 --interval-ms 300 --out "$OUT/report.$fmt" --dir "$OUT/files"
done
stop_simulator
SIM_PID=""
echo "report-demo: $OUT/report.html, $OUT/report.pdf"
