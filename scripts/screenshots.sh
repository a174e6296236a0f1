#!/usr/bin/env bash
# Takes the README's screenshots under Xvfb: starts bmusim with the
# three-tower scenario on a free port of 127.0.0.1, runs bmutool in a scratch
# working folder pointed at it, and lets the tool's unattended tour
# (BMUTOOL_SCREENSHOTS) log in, connect, switch live data on and save the
# login, every page and a tower window into docs/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
OUT="$ROOT/docs/screenshots"

bash scripts/install-deps.sh >/dev/null
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$ROOT/build" --target bmutool bmusim

source "$ROOT/scripts/simulator.sh"
WORK="$(mktemp -d)"
SIM_PID=""
cleanup() {
  [ -z "$SIM_PID" ] || stop_simulator
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
start_simulator "$ROOT" "$ROOT/sim/scenarios/three-towers.json" "$WORK/bmusim.out"

cp "$ROOT/resources/Config.ini" "$WORK/Config.ini"
write_settings "$WORK"

mkdir -p "$OUT"
cd "$WORK"
BMUTOOL_SCREENSHOTS="$OUT" xvfb-run -a -s "-screen 0 1280x800x24" "$ROOT/build/bmutool"
echo "screenshots: written to $OUT"
