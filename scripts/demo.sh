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
# Place for the simulator: start build/bmusim on 127.0.0.1 in the background,
# write a setting.ini into demo/ that points the tool at it, and replace the
# exec below by a plain call followed by stopping the simulator.
# -----------------------------------------------------------------------------

cd "$DEMO"
echo "demo: starting bmutool in $DEMO (debug log in $DEMO/dbLogs)"
exec "$ROOT/build/bmutool" "$@"
