# Sourced by the demo and screenshot scripts: starts bmusim on a free port of
# 127.0.0.1 and writes a setting.ini that points the tool at it.

# start_simulator ROOT SCENARIO OUTFILE [BMUSIM OPTIONS...]: starts bmusim in the
# background; sets SIM_PID and PORT (the port bmusim printed on its first line).
start_simulator() {
  local root="$1" scenario="$2" out="$3"
  shift 3
  "$root/build/bmusim" --port 0 --scenario "$scenario" "$@" >"$out" 2>&1 &
  SIM_PID=$!
  PORT=""
  for _ in $(seq 1 100); do
    PORT="$(head -n 1 "$out" | tr -dc '0-9')"
    [ -n "$PORT" ] && return 0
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

# write_settings FOLDER: setting.ini for the simulator on 127.0.0.1:$PORT.
write_settings() {
  cat >"$1/setting.ini" <<INI
[ip]
rm=127.0.0.1
rmPort=$PORT
domain=0
product=1
INI
}
