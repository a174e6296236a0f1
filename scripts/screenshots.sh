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

cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
bash scripts/install-deps.sh >/dev/null
cmake --build "$ROOT/build" --target bmutool bmusim

WORK="$(mktemp -d)"
SIM_OUT="$WORK/bmusim.out"
"$ROOT/build/bmusim" --port 0 --scenario "$ROOT/sim/scenarios/three-towers.json" >"$SIM_OUT" 2>&1 &
SIM_PID=$!
cleanup() {
  kill "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PORT=""
for _ in $(seq 1 100); do
  PORT="$(head -n 1 "$SIM_OUT" | tr -dc '0-9')"
  [ -n "$PORT" ] && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$SIM_OUT" >&2; exit 1; }
  sleep 0.1
done
[ -n "$PORT" ] || { echo "screenshots: bmusim printed no port" >&2; exit 1; }

cp "$ROOT/resources/Config.ini" "$WORK/Config.ini"
cat >"$WORK/setting.ini" <<INI
[ip]
rm=127.0.0.1
rmPort=$PORT
domain=0
product=1
INI

mkdir -p "$OUT"
cd "$WORK"
BMUTOOL_SCREENSHOTS="$OUT" xvfb-run -a -s "-screen 0 1280x800x24" "$ROOT/build/bmutool"
echo "screenshots: written to $OUT"
