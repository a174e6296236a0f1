# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the demo and screenshot scripts: starts bmusim on a free port of
# 127.0.0.1 and writes a setting.ini that points the tool at it.

# start_simulator ROOT SCENARIO OUTFILE [BMUSIM OPTIONS...]: starts bmusim in
# the background; sets SIM_PID and PORT (the port bmusim printed on its first
# line) and, when the options start its firmware cloud (--cloud-port),
# CLOUD_PORT (the second line).
start_simulator() {
  local root="$1" scenario="$2" out="$3"
  shift 3
  local lines=1
  CLOUD_PORT=""
  case " $* " in *" --cloud-port "*) lines=2 ;; esac
  "${BUILD:-$root/build}/bmusim" --port 0 --scenario "$scenario" "$@" >"$out" 2>&1 &
  SIM_PID=$!
  PORT=""
  for _ in $(seq 1 100); do
    if [ "$(grep -c '^[0-9][0-9]*$' "$out")" -ge "$lines" ]; then
      PORT="$(grep -m 1 '^[0-9][0-9]*$' "$out")"
      [ "$lines" -lt 2 ] || CLOUD_PORT="$(grep '^[0-9][0-9]*$' "$out" | sed -n 2p)"
      return 0
    fi
    if ! kill -0 "$SIM_PID" 2>/dev/null; then
      echo "bmusim did not start:" >&2
      cat "$out" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "bmusim printed no port" >&2
  return 1
}

# stop_simulator: ends the bmusim started above.
stop_simulator() {
  kill "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
}

# write_settings FOLDER [CAFILE]: setting.ini for the simulator on
# 127.0.0.1:$PORT; with CLOUD_PORT set, "domain" names its firmware cloud and
# "caFile" the authority that signed the cloud's certificate.
write_settings() {
  local domain=0
  [ -z "${CLOUD_PORT:-}" ] || domain="https://127.0.0.1:$CLOUD_PORT"
  cat >"$1/setting.ini" <<INI
[ip]
rm=127.0.0.1
rmPort=$PORT
domain=$domain
product=1
INI
  [ -z "${2:-}" ] || echo "caFile=$2" >>"$1/setting.ini"
}

# prepare_demo_history ROOT FILE BASE_EPOCH OUTFILE: a site history with three
# past visits of the three-tower demo site a month apart, from BASE_EPOCH on:
# the simulator aged by 0, 30 and 60 days (a cell drifts, SOH falls, its logs
# go on), bmuctl polling it, reading its logs and, at the second visit,
# calibrating SOC; the site is labelled "Demo site, Smith Road".
prepare_demo_history() {
  local root="$1" file="$2" base_epoch="$3" out="$4"
  local base age at_epoch at from to serial source
  base="$(date -d "@$base_epoch" +%Y-%m-%dT%H:%M:%S)"
  for age in 0 30 60; do
    start_simulator "$root" "$root/sim/scenarios/three-towers.json" "$out" --clock "$base" --age-days "$age"
    at_epoch="$((base_epoch + age * 86400))"
    at="$(date -d "@$at_epoch" +%Y-%m-%dT%H:%M:%S)"
    from="$(date -d "@$((at_epoch - 30 * 86400))" +%Y-%m-%d)"
    to="$(date -d "@$at_epoch" +%Y-%m-%d)"
    local device=(--host 127.0.0.1 --port "$PORT" --history "$file")
    BMUCTL_HISTORY_TIME="$at" "$root/build/bmuctl" poll "${device[@]}" --cycles 6 --interval-ms 500 >/dev/null
    for source in 0 1 2 3; do
      BMUCTL_HISTORY_TIME="$at" "$root/build/bmuctl" logs "${device[@]}" --source "$source" --from "$from" \
        --to "$to" >/dev/null
    done
    if [ "$age" = 30 ]; then
      BMUCTL_HISTORY_TIME="$at" "$root/build/bmuctl" soc set "${device[@]}" --soc 64 --soh 98 >/dev/null
    fi
    stop_simulator
    SIM_PID=""
  done
  serial="$("$root/build/bmuctl" history sites --history "$file" | head -1 |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["serial"])')"
  "$root/build/bmuctl" history label --history "$file" --site "$serial" "Demo site, Smith Road" >/dev/null
}
