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

# --- device simulator and firmware cloud --------------------------------------
# bmusim serves the three-tower scenario on a free port of 127.0.0.1 and, on a
# second free port, the firmware cloud over HTTPS with the files of
# demo/cloud/. Its certificate comes from a throw-away authority made for this
# run in demo/certs/ (make-test-certs.sh); demo/setting.ini points the tool at
# both ("rm", "rmPort", "domain") and trusts that authority ("caFile"). The
# simulator is stopped when the tool exits.
source "$ROOT/scripts/simulator.sh"
bash "$ROOT/scripts/make-test-certs.sh" "$DEMO/certs" >/dev/null
mkdir -p "$DEMO/cloud"
if [ -z "$(ls -A "$DEMO/cloud")" ]; then
  # A few firmware files whose names carry their CRC-16/USB (low byte first),
  # as the update page expects them.
  python3 - "$DEMO/cloud" <<'PY'
import os, sys
def crc16_usb(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF if data else 0
for kind, version, hw, size in [("D71UA", "1.30", 3, 4096), ("D71SA", "2.10", 4, 3000), ("D71PT", "5.0", 2, 500)]:
    data = bytes((i * 7 + len(kind) + size) & 0xFF for i in range(size))
    text = "%04X" % crc16_usb(data)
    name = "%s-%s-%d-%s.bin" % (kind, version, hw, text[2:] + text[:2])
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
PY
fi
SIM_OUT="$(mktemp)"
SIM_PID=""
cleanup() {
  [ -z "$SIM_PID" ] || stop_simulator
  rm -f "$SIM_OUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
start_simulator "$ROOT" "$ROOT/sim/scenarios/three-towers.json" "$SIM_OUT" \
  --cloud-port 0 --cloud-dir "$DEMO/cloud" --cert "$DEMO/certs/server.pem" --key "$DEMO/certs/server.key"
write_settings "$DEMO" "$DEMO/certs/ca.pem"
echo "demo: simulator on 127.0.0.1:$PORT (three towers), firmware cloud on https://127.0.0.1:$CLOUD_PORT"
echo "demo: log in as Partner, click the Wi-Fi button to connect, then switch live data on"
echo "demo: the update page's Download button fetches the files of $DEMO/cloud into $DEMO/files"

cd "$DEMO"
echo "demo: starting bmutool in $DEMO (debug log in $DEMO/dbLogs)"
"$ROOT/build/bmutool" "$@"
