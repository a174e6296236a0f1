#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Soak run of the poll (not part of CI): bmuctl polls one bmusim (six towers)
# through a proxy that switches faults on and off (answers split into single
# bytes, sent twice, dropped, garbled, garbage before a frame). Checks that
# bmuctl's resident memory at the last cycle is at most 5 MB above the one at
# cycle 1,000 and that every map it prints holds blocks of one device only.
#
#   scripts/soak.sh [CYCLES]      # default 10000; builds build-bench/ (Release)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="$ROOT/build-bench"
CYCLES="${1:-10000}"
PHASE="${SOAK_PHASE_REQUESTS:-3000}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target bmuctl bmusim -j2 >/dev/null

WORK="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/bmusim" --port 0 --scenario "$ROOT/sim/scenarios/six-towers.json" >"$WORK/sim.port" 2>"$WORK/sim.err" &
pids+=($!)
for _ in $(seq 50); do [ -s "$WORK/sim.port" ] && break; sleep 0.1; done
SIM_PORT="$(head -1 "$WORK/sim.port")"

python3 "$ROOT/bench/soak_proxy.py" "$WORK/proxy.port" "$SIM_PORT" "$PHASE" 13 2>"$WORK/proxy.err" &
pids+=($!)
for _ in $(seq 50); do [ -s "$WORK/proxy.port" ] && break; sleep 0.1; done
PROXY_PORT="$(head -1 "$WORK/proxy.port")"

# Lost answers are asked again after 30 ms; a cycle that is given up is
# followed by the next one at once.
"$BUILD/bmuctl" poll --host 127.0.0.1 --port "$PROXY_PORT" --cycles "$CYCLES" --interval-ms 1 \
  --unlock-reread-ms 1 --op-timeout-ms 30 --answer-timeout-ms 30000 >"$WORK/poll.jsonl" 2>"$WORK/poll.err" &
CTL=$!
pids+=($CTL)

rss_at() { awk '/^VmRSS/ {print $2}' "/proc/$CTL/status" 2>/dev/null || echo 0; }
rss1000=""
start=$(date +%s)
while kill -0 "$CTL" 2>/dev/null; do
  cycle=$(tail -c 4096 "$WORK/poll.jsonl" 2>/dev/null | grep -o '"cycle":[0-9]*' | tail -1 | cut -d: -f2 || true)
  cycle=${cycle:-0}
  if [ -z "$rss1000" ] && [ "$cycle" -ge 1000 ]; then
    rss1000=$(rss_at)
    echo "cycle $cycle: RSS ${rss1000} KiB" >&2
  fi
  if [ "$cycle" -ge "$CYCLES" ]; then
    rssEnd=$(rss_at)
    [ "$rssEnd" != 0 ] && rssLast=$rssEnd
  fi
  rssNow=$(rss_at); [ "$rssNow" != 0 ] && rssLast=$rssNow
  sleep 0.2
done
set +e
wait "$CTL"; rc=$?
set -e
secs=$(( $(date +%s) - start ))
kill "${pids[1]}" 2>/dev/null || true
sleep 0.3

python3 - "$WORK/poll.jsonl" "$rc" "${rss1000:-0}" "${rssLast:-0}" "$secs" "$CYCLES" <<'PY'
import json, sys
path, rc, rss1000, rssLast, secs, cycles = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
partial = {"15", "67", "sf_132"}
maps = wrong = 0
last = None
for line in open(path):
    o = json.loads(line)
    maps += 1
    index = o["index"]
    high = "FE" if index == 0 else "%02X" % (index - 1)
    for key, value in o["raw"].items():
        full = key.isdigit() and int(key) < 128 and key not in partial and not (index > 0 and key == "68")
        if full and value[4:6] != high:
            wrong += 1
            print("wrong map: cycle %d index %d key %s %s" % (o["cycle"], index, key, value[:16]), file=sys.stderr)
            break
    last = o
health = last["health"] if last else {}
grow = (rssLast - rss1000) / 1024.0
ok = rc == 0 and wrong == 0 and rss1000 > 0 and grow <= 5.0
print(json.dumps({"cycles": cycles, "exit": rc, "seconds": secs, "maps": maps, "wrong_maps": wrong,
                  "rss_kib_cycle_1000": rss1000, "rss_kib_last": rssLast, "rss_growth_mib": round(grow, 2),
                  "health": health, "ok": ok}))
sys.exit(0 if ok else 1)
PY
status=$?
cat "$WORK/proxy.err" >&2
exit $status
