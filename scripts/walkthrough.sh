#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The technician's walkthrough: runs bmutool under Xvfb with a window manager
# (openbox) at 1280 x 800 and at 1024 x 600 against bmusim on 127.0.0.1,
# drives it through a working session (bmutool-walkthrough: login, connect,
# live data, a tower window, the cell overview, the device lost and back, a
# system with fewer towers, settings with bad and good values, a slow device
# lost in the middle of a write and of a log read, a log read, export and
# annotation, an update cut off by a killed device, a cloud download, a
# return to a site with earlier visits: the History page, the findings and
# the service report's save dialog) and saves a picture of the whole screen
# after every step.
#
#   scripts/walkthrough.sh [OUTDIR]        (default: build/walkthrough)
#
# OUTDIR/<size>/NN-step.png    one picture per step, with walkthrough.log
#                              (what was done and seen, the status line at
#                              every picture) and the simulator's logs
# OUTDIR/walkthrough-<size>.png  the contact sheet of that size
#
# WALKTHROUGH_SIZES="1024x600" runs one size only. The exit status is 1 when a
# wait of the walk ran out (the log says which), 0 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

# Inside xvfb-run: the window manager, then the walk in the working folder.
if [ "${1:-}" = "--on-display" ]; then
  OUT="$2"
  WORK="$3"
  openbox --sm-disable >"$OUT/openbox.log" 2>&1 &
  WM=$!
  for _ in $(seq 1 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
    sleep 0.1
  done
  rc=0
  (cd "$WORK" && BMUTOOL_WALKTHROUGH="$OUT" BMUSIM="$ROOT/build/bmusim" BMUSIM_SCENARIOS="$ROOT/sim/scenarios" \
    timeout 600 "$ROOT/build/bmutool-walkthrough" 2>"$OUT/program.log") || rc=$?
  kill "$WM" 2>/dev/null || true
  wait "$WM" 2>/dev/null || true
  exit "$rc"
fi

OUT="$(realpath -m "${1:-$ROOT/build/walkthrough}")"
SIZES="${WALKTHROUGH_SIZES:-1280x800 1024x600}"

bash scripts/install-deps.sh openbox imagemagick x11-utils fonts-dejavu-core >/dev/null
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$ROOT/build" --target bmutool-walkthrough bmusim bmuctl

TMP="$(mktemp -d)"
trap '[ -z "${SIM_PID:-}" ] || kill "$SIM_PID" 2>/dev/null; rm -rf "$TMP"' EXIT
trap 'exit 130' INT TERM

# What every size starts from: a throw-away certificate authority for the
# simulator's firmware cloud; in files/ the images the update sends (the BMU
# runs 3.16, its tower 1.21 with table 12: UA 3.17 and PT 13 are newer, SA 1.21
# is not); in extra/ a newer tower image the walk adds while the program runs;
# in cloud/ what the cloud offers. The images are a few hundred kilobytes, so
# that a transfer lasts long enough to be cut off.
bash scripts/make-test-certs.sh "$TMP/certs" >/dev/null
python3 scripts/make-firmware.py --dir "$TMP/files" --seed 2024 --size 300000 \
  D71UA-3.17-3 D71SA-1.21-5 D71PT-13.0-1 >/dev/null
python3 scripts/make-firmware.py --dir "$TMP/extra" --seed 2026 --size 900000 D71SA-1.22-5 >/dev/null
python3 scripts/make-firmware.py --dir "$TMP/cloud" --seed 2025 D71UA-3.18-3 D71SA-1.22-5 D71PT-14.0-1 >/dev/null

# A site history with three past visits of the three-tower demo site, a month
# apart and ending a month ago; the walk comes back to that site at its end
# (the simulator aged 90 days from the same start), so the History page has
# earlier visits to compare with and the findings have something to say.
source "$ROOT/scripts/simulator.sh"
SIM_PID=""
BASE_EPOCH="$(($(date +%s) - 90 * 86400))"
prepare_demo_history "$ROOT" "$TMP/history.sqlite" "$BASE_EPOCH" "$TMP/bmusim-history.out"
export BMUTOOL_WALKTHROUGH_SITE_CLOCK="$(date -d "@$BASE_EPOCH" +%Y-%m-%dT%H:%M:%S)"

mkdir -p "$OUT"
status=0
for size in $SIZES; do
  work="$TMP/work-$size"
  shots="$OUT/$size"
  rm -rf "$shots"
  mkdir -p "$work/received" "$shots"
  cp -r "$TMP/files" "$TMP/extra" "$TMP/cloud" "$TMP/certs" "$work/"
  cp "$ROOT/resources/Config.ini" "$work/Config.ini"
  cp "$TMP/history.sqlite" "$work/history.sqlite"
  echo "walkthrough: $size into $shots"
  rc=0
  xvfb-run -a -s "-screen 0 ${size}x24" bash "$ROOT/scripts/walkthrough.sh" --on-display "$shots" "$work" || rc=$?
  [ "$rc" -eq 0 ] || status=1

  # The contact sheet: every picture with its caption, six to a row.
  args=()
  while IFS=$'\t' read -r file caption; do
    args+=(-label "${caption//%/%%}" "$shots/thumbs/$file")
  done <"$shots/shots.tsv"
  if [ ${#args[@]} -gt 0 ]; then
    # 64 colours keep the sheet a few hundred kilobytes (quantised after the montage: far quicker).
    MAGICK_THREAD_LIMIT=1 montage -font DejaVu-Sans -pointsize 11 "${args[@]}" -tile 6x -geometry +4+4 \
      -background '#d8dde3' "$TMP/sheet.png"
    MAGICK_THREAD_LIMIT=1 convert "$TMP/sheet.png" +dither -colors 64 "PNG8:$OUT/walkthrough-$size.png"
    echo "walkthrough: contact sheet $OUT/walkthrough-$size.png"
  fi
  [ "$rc" -eq 0 ] || echo "walkthrough: $size: some waits ran out or the walk failed (exit $rc); see $shots/walkthrough.log" >&2
done
exit "$status"
