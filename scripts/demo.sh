#!/usr/bin/env bash
# Installs what is missing, builds the program into build/ and starts it from
# the demo working folder demo/, where it finds its INI files and dbLogs/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

bash scripts/install-deps.sh

cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug
cmake --build "$ROOT/build" -j "$(nproc)"

# The demo working folder: file logging on (dbLogs/), the shipped passwords.
# Files already there are left as they are.
DEMO="$ROOT/demo"
mkdir -p "$DEMO"
[ -d "$DEMO/dbLogs" ] || mkdir "$DEMO/dbLogs"
[ -f "$DEMO/Config.ini" ] || cp "$ROOT/resources/Config.ini" "$DEMO/Config.ini"

# --- device simulator -------------------------------------------------------
# bmusim serves the three-tower scenario on a free port of 127.0.0.1; the tool
# is pointed at it through demo/setting.ini ("rm" and "rmPort") and the
# simulator is stopped when the tool exits.
SIM_OUT="$(mktemp)"
"$ROOT/build/bmusim" --port 0 --scenario "$ROOT/sim/scenarios/three-towers.json" >"$SIM_OUT" 2>&1 &
SIM_PID=$!
stop_sim() {
  kill "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  rm -f "$SIM_OUT"
}
trap stop_sim EXIT
trap 'exit 130' INT TERM

PORT=""
for _ in $(seq 1 100); do
  PORT="$(head -n 1 "$SIM_OUT" | tr -dc '0-9')"
  [ -n "$PORT" ] && break
  if ! kill -0 "$SIM_PID" 2>/dev/null; then
    echo "demo: bmusim did not start:" >&2
    cat "$SIM_OUT" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$PORT" ]; then
  echo "demo: bmusim printed no port" >&2
  exit 1
fi

cat >"$DEMO/setting.ini" <<INI
[ip]
rm=127.0.0.1
rmPort=$PORT
domain=0
product=1
INI
echo "demo: simulator on 127.0.0.1:$PORT (three towers)"
echo "demo: log in as Partner, click the Wi-Fi button to connect, then switch live data on"

cd "$DEMO"
echo "demo: starting bmutool in $DEMO (debug log in $DEMO/dbLogs)"
"$ROOT/build/bmutool" "$@"
