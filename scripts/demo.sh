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
source "$ROOT/scripts/simulator.sh"
SIM_OUT="$(mktemp)"
SIM_PID=""
cleanup() {
  [ -z "$SIM_PID" ] || stop_simulator
  rm -f "$SIM_OUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
start_simulator "$ROOT" "$ROOT/sim/scenarios/three-towers.json" "$SIM_OUT"
write_settings "$DEMO"
echo "demo: simulator on 127.0.0.1:$PORT (three towers)"
echo "demo: log in as Partner, click the Wi-Fi button to connect, then switch live data on"

cd "$DEMO"
echo "demo: starting bmutool in $DEMO (debug log in $DEMO/dbLogs)"
"$ROOT/build/bmutool" "$@"
