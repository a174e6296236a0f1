#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# GUI rows of the benchmark table (called by bench/bench_table.py):
#   bench_gui.sh BUILD_DIR SECONDS
# Runs bmutool-bench (bmutool with a bench driver, bench/gui_live.cpp) under
# Xvfb against a bmusim of six towers on 127.0.0.1: the driver logs in as
# partner, connects, switches live data on (poll period 10 s) and leaves it on
# for SECONDS. Twice, each with a fresh simulator and a scratch working folder:
#   1. with --stall-watch FILE: the longest event-loop stall (by phase: the
#      login window, the main window after the login, the live-data run) and
#      the time from the process start to the login window painted; the
#      watchdog keeps a core busy, so nothing else is taken from this run;
#   2. without it: CPU time over the live-data run and peak resident memory
#      (VmHWM), both read by the process itself.
# Prints one JSON row per figure, in the table's format.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
SECS="${2:-60}"
SOURCE="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$BUILD/bmutool-bench"
SIM="$BUILD/bmusim"
SCENARIO="$SOURCE/sim/scenarios/six-towers.json"
for f in "$BIN" "$SIM"; do
  [ -x "$f" ] || { echo "bench_gui: $f not built (cmake --build $BUILD --target bmutool-bench bmusim)" >&2; exit 0; }
done
command -v xvfb-run >/dev/null || { echo "bench_gui: xvfb-run missing" >&2; exit 0; }
WORK="$(mktemp -d)"
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
unset QT_QPA_PLATFORM

run_once() { # run_once NAME [ARGS...]: one run against a fresh simulator in WORK/NAME; false if it ended early
  local name="$1"
  shift
  local dir="$WORK/$name"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$SIM" --port 0 --scenario "$SCENARIO" --clock 2024-06-01T12:00:00 >"$dir/sim.port" 2>"$dir/sim.err" &
  SIM_PID=$!
  local port=""
  for _ in $(seq 50); do
    port="$(head -n1 "$dir/sim.port" 2>/dev/null || true)"
    [ -n "$port" ] && break
    sleep 0.1
  done
  printf '[ip]\nrm=127.0.0.1\nrmPort=%s\n' "$port" >"$dir/setting.ini"
  (cd "$dir" && xvfb-run -a -s "-screen 0 1280x800x24" "$BIN" --out "$dir/result.json" --live-seconds "$SECS" "$@" \
     >"$dir/gui.out" 2>&1) || true
  if kill -0 "$SIM_PID" 2>/dev/null; then
    kill "$SIM_PID"
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=""
    return 0
  fi
  echo "bench_gui: the simulator of run $name ended early ($(tail -n1 "$dir/sim.err"))" >&2
  echo '{"ok": false, "error": "the simulator ended before the run did"}' >"$dir/result.json"
  SIM_PID=""
  return 1
}
run() { # run NAME [ARGS...]: up to three tries (on a shared machine a simulator can be stopped from outside)
  for _ in 1 2 3; do
    run_once "$@" && return 0
  done
  return 0
}

run watch --stall-watch "$WORK/watch/stall.json"
run plain

python3 - "$WORK" "$SECS" <<'PY'
import json, os, sys
work, secs = sys.argv[1], float(sys.argv[2])

def row(name, ours, unit, goal, ok, note):
    print(json.dumps({"row": name, "ours": ours, "floor": None, "unit": unit, "ratio": None, "goal": goal,
                      "met": ok, "note": note}))

def result(name):
    try:
        r = json.load(open(os.path.join(work, name, "result.json")))
    except (OSError, ValueError) as e:
        r = {"ok": False, "error": "no result: %s" % e}
    if not r.get("ok"):
        sys.stderr.write("bench_gui: run %s failed: %s\n" % (name, r.get("error")))
        try:
            sys.stderr.write(open(os.path.join(work, name, "gui.out")).read()[-2000:])
        except OSError:
            pass
    return r

def what(r):
    return "%d s of live data, %d towers, %d complete poll cycles, %d BMU and %d tower maps" % (
        round(r.get("live_s", 0)), r.get("towers", 0), r.get("cycles", 0), r.get("bmu_maps", 0), r.get("tower_maps", 0))

w = result("watch")
try:
    s = json.load(open(os.path.join(work, "watch", "stall.json")))
    phases = {p["name"]: p["longest_stall_ms"] for p in s["phases"]}
    busy = {p["name"]: p.get("longest_busy_ms", -1) for p in s["phases"]}
    top = ", ".join("%.1f ms (%.1f ms CPU, %s, at %.1f s)" % (t["ms"], t.get("cpu_ms", -1), t["phase"], t["at_s"])
                    for t in s.get("top_stalls", [])[:4])
    sys.stderr.write("bench_gui: longest stalls: %s\n" % top)
    row("GUI start to login window", s["login_shown_ms"], "ms", "<= 500 ms", 0 <= s["login_shown_ms"] <= 500,
        "process start to the login window painted, Xvfb")
    if w.get("ok") and "live" in phases:
        live = round(phases["live"], 2)
        row("GUI longest event-loop stall, live data", live, "ms", "<= 16 ms", live <= 16,
            "zero-interval timer watchdog, wall clock, from the click on live data on, " + what(w))
        row("GUI longest stall in CPU time, live data", round(busy["live"], 2), "ms", "info", None,
            "the most CPU time the GUI thread spent in one stall (the rest of a wall-clock stall is the "
            "thread waiting for a core); longest stalls: " + top)
    else:
        row("GUI longest event-loop stall, live data", None, "ms", "<= 16 ms", False, "failed: %s" % w.get("error"))
    row("GUI stall, login window first paint", round(phases.get("start", -1), 2), "ms", "info", None,
        "from the login window shown to the login click")
    row("GUI stall, login to main window connected", round(phases.get("main", -1), 2), "ms", "info", None,
        "login click, main window shown, connect click and its message box")
except (OSError, ValueError, KeyError) as e:
    row("GUI stall watch", None, "", "", False, "failed: %s" % e)

p = result("plain")
if p.get("ok"):
    cpu = 100.0 * p["cpu_live_s"] / p["live_s"]
    hwm = p["hwm_kib"] / 1024.0
    row("GUI CPU, live data", round(cpu, 2), "% of a core", "<= 1 %", cpu <= 1.0,
        "CPU time of the process over the live-data run (start-up before it: %.2f s), %s" % (p["cpu_start_s"], what(p)))
    row("GUI peak memory", round(hwm, 1), "MiB", "<= 120 MiB", hwm <= 120, "VmHWM at the end of the live-data run")
else:
    row("GUI CPU and memory, live data", None, "", "", False, "failed: %s" % p.get("error"))
PY
