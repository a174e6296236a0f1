#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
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

# --- device simulator and firmware cloud --------------------------------------
# bmusim serves the three-tower scenario on a free port of 127.0.0.1 and, on a
# second free port, the firmware cloud over HTTPS with the files of
# demo/cloud/. Its certificate comes from a throw-away authority made for this
# run in demo/certs/ (make-test-certs.sh); demo/setting.ini points the tool at
# both ("rm", "rmPort", "domain") and trusts that authority ("caFile"). The
# simulator is stopped when the tool exits.
source "$ROOT/scripts/simulator.sh"
bash "$ROOT/scripts/make-test-certs.sh" "$DEMO/certs" >/dev/null
SIM_OUT="$(mktemp)"
SIM_PID=""
cleanup() {
  [ -z "$SIM_PID" ] || stop_simulator
  rm -f "$SIM_OUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Firmware for the update page (a partner's folder is demo/files): the BMU runs
# 3.16 in bank A, so the 3.17 UA image is sent; the BMS runs 1.21, so the SA
# image of that version is up to date; the towers' table 12 is older than 13.
# Images the simulator receives land in demo/received.
if ! ls "$DEMO/files"/D71*.bin >/dev/null 2>&1; then
  python3 "$ROOT/scripts/make-firmware.py" --dir "$DEMO/files" --seed 2024 \
    D71UA-3.17-3 D71SA-1.21-5 D71PT-13.0-1 >/dev/null
fi
# The cloud offers newer ones: after Download the update page's latest
# version shows them.
if ! ls "$DEMO/cloud"/D71*.bin >/dev/null 2>&1; then
  python3 "$ROOT/scripts/make-firmware.py" --dir "$DEMO/cloud" --seed 2025 \
    D71UA-3.18-3 D71SA-1.22-5 D71PT-14.0-1 >/dev/null
fi
# --- a site history with three past visits -------------------------------------
# demo/history.sqlite remembers the demo site from three visits a month apart:
# the simulator aged by 0, 30 and 60 days (a cell drifts, SOH falls, its logs
# go on), bmuctl polling it, reading its logs and, at the second visit,
# calibrating SOC. The live simulator below is the same system 90 days on.
BASE_EPOCH="$(($(date +%s) - 90 * 86400))"
BASE="$(date -d "@$BASE_EPOCH" +%Y-%m-%dT%H:%M:%S)"
if [ ! -f "$DEMO/history.sqlite" ]; then
  prepare_demo_history "$ROOT" "$DEMO/history.sqlite" "$BASE_EPOCH" "$SIM_OUT"
  echo "demo: site history with three past visits in $DEMO/history.sqlite"
fi

start_simulator "$ROOT" "$ROOT/sim/scenarios/three-towers.json" "$SIM_OUT" --clock "$BASE" --age-days 90 \
  --firmware-dir "$DEMO/received" \
  --cloud-port 0 --cloud-dir "$DEMO/cloud" --cert "$DEMO/certs/server.pem" --key "$DEMO/certs/server.key"
write_settings "$DEMO" "$DEMO/certs/ca.pem"
echo "demo: simulator on 127.0.0.1:$PORT (three towers), firmware cloud on https://127.0.0.1:$CLOUD_PORT"
echo "demo: firmware in $DEMO/files, in the cloud $DEMO/cloud"
echo "demo: log in as Partner, click the Wi-Fi button to connect, then switch live data on;"
echo "demo: the update page then sends the newer images (received ones: $DEMO/received);"
echo "demo: its Download button fetches the cloud's files into $DEMO/files"
echo "demo: bmuctl history since-last --history $DEMO/history.sqlite --site SN shows what changed"

cd "$DEMO"
echo "demo: starting bmutool in $DEMO (debug log in $DEMO/dbLogs)"
"$ROOT/build/bmutool" "$@"
