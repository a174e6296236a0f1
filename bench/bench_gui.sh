#!/usr/bin/env bash
# GUI rows of the benchmark table (called by bench/bench_table.py):
#   bench_gui.sh BUILD_DIR SECONDS
# Runs bmutool under Xvfb twice in a scratch working folder, for SECONDS each:
#   1. with --stall-watch FILE: the longest event-loop stall and the time from
#      the process start to the login window shown (the watchdog keeps a core
#      busy, so nothing else is measured in this run);
#   2. without it: CPU time used (utime + stime from /proc) and peak resident
#      memory (VmHWM).
# Prints one JSON row per figure, in the table's format.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
SECS="${2:-60}"
BIN="$BUILD/bmutool"
[ -x "$BIN" ] || { echo "bench_gui: $BIN not built" >&2; exit 0; }
command -v xvfb-run >/dev/null || { echo "bench_gui: xvfb-run missing" >&2; exit 0; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
unset QT_QPA_PLATFORM

# The inner script: starts bmutool, samples /proc just before stopping it.
cat >"$WORK/inner.sh" <<'INNER'
secs="$1"; out="$2"; shift 2
"$@" & pid=$!
sleep "$secs"
awk '/^VmHWM/ {print $2}' "/proc/$pid/status" >"$out.hwm" 2>/dev/null || true
cut -d' ' -f14,15 "/proc/$pid/stat" >"$out.cpu" 2>/dev/null || true
kill "$pid"
wait "$pid" 2>/dev/null || true
INNER
run() { # run SECONDS OUTFILE [ARGS...]
  local secs="$1" out="$2"
  shift 2
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$WORK/inner.sh" "$secs" "$out" "$BIN" "$@" >/dev/null 2>&1 || true
}

run "$SECS" "$WORK/watch" --stall-watch "$WORK/stall.json"
run "$SECS" "$WORK/plain"

python3 - "$WORK" "$SECS" <<'PY'
import json, os, sys
work, secs = sys.argv[1], float(sys.argv[2])
def row(name, ours, unit, goal, ok, note):
    print(json.dumps({"row": name, "ours": ours, "floor": None, "unit": unit, "ratio": None, "goal": goal,
                      "met": ok, "note": note}))
try:
    w = json.load(open(os.path.join(work, "stall.json")))
    row("GUI start to login window", w["login_shown_ms"], "ms", "<= 500 ms", 0 <= w["login_shown_ms"] <= 500,
        "process start to the login window shown, Xvfb")
    row("GUI longest event-loop stall", round(w["longest_stall_ms"], 2), "ms", "<= 16 ms", w["longest_stall_ms"] <= 16,
        "zero-interval timer watchdog over %d s at the login window, from the window shown" % secs)
except (OSError, ValueError, KeyError) as e:
    row("GUI stall watch", None, "", "", False, "failed: %s" % e)
try:
    ticks = os.sysconf("SC_CLK_TCK")
    u, s = (int(x) for x in open(os.path.join(work, "plain.cpu")).read().split())
    cpu = (u + s) / ticks
    hwm = int(open(os.path.join(work, "plain.hwm")).read()) / 1024.0
    row("GUI CPU, %d s at the login window" % secs, round(100.0 * cpu / secs, 2), "% of a core", "<= 1 %",
        100.0 * cpu / secs <= 1.0, "start-up included; live data not driven")
    row("GUI peak memory", round(hwm, 1), "MiB", "<= 120 MiB", hwm <= 120, "VmHWM")
except (OSError, ValueError) as e:
    row("GUI CPU and memory", None, "", "", False, "failed: %s" % e)
PY
