#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes the README's screenshots under Xvfb: starts bmusim with the
# three-tower scenario on a free port of 127.0.0.1, runs bmutool in a scratch
# working folder pointed at it, and lets the tool's unattended tour
# (BMUTOOL_SCREENSHOTS) log in, connect, switch live data on and save the
# login, every page and a tower window into docs/screenshots/. The History
# page shows a demo history of three past visits (prepared with bmuctl against
# the simulator aged 0, 30 and 60 days) and the visit of the tour itself.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
OUT="$ROOT/docs/screenshots"

bash scripts/install-deps.sh >/dev/null
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$ROOT/build" --target bmutool-tour bmusim bmuctl

source "$ROOT/scripts/simulator.sh"
WORK="$(mktemp -d)"
SIM_PID=""
cleanup() {
  [ -z "$SIM_PID" ] || stop_simulator
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
BASE_EPOCH="$(($(date +%s) - 90 * 86400))"
prepare_demo_history "$ROOT" "$WORK/history.sqlite" "$BASE_EPOCH" "$WORK/bmusim.out"
start_simulator "$ROOT" "$ROOT/sim/scenarios/three-towers.json" "$WORK/bmusim.out" --firmware-dir "$WORK/received" \
  --clock "$(date -d "@$BASE_EPOCH" +%Y-%m-%dT%H:%M:%S)" --age-days 90

# The update page sends a newer BMU image and a newer table to the simulator.
python3 "$ROOT/scripts/make-firmware.py" --dir "$WORK/files" --seed 2024 \
  D71UA-3.17-3 D71SA-1.21-5 D71PT-13.0-1 >/dev/null
cp "$ROOT/resources/Config.ini" "$WORK/Config.ini"
write_settings "$WORK"

mkdir -p "$OUT"
cd "$WORK"
BMUTOOL_SCREENSHOTS="$OUT" xvfb-run -a -s "-screen 0 1280x800x24" "$ROOT/build/bmutool-tour"
echo "screenshots: written to $OUT"
