#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A throw-away PostgreSQL cluster for the tests and the benchmarks of the
# shared site history: initdb into DIR, the server on 127.0.0.1 and a free
# port, TLS on with a certificate of a throw-away authority
# (scripts/make-test-certs.sh), password logins (scram-sha-256) only.
#
#   scripts/pg-test-cluster.sh start DIR [--durable]
#   scripts/pg-test-cluster.sh stop DIR
#
# start writes DIR/env, to be sourced; it sets
#   BMU_TEST_PG_URL  postgresql://bmutest@127.0.0.1:PORT/postgres (the superuser of the cluster)
#   PGPASSFILE       DIR/pgpass, the password file libpq reads (mode 0600)
#   BMU_TEST_PG_CA   the authority that signed the server's certificate
# The tests switch fsync off (the cluster is thrown away); --durable keeps
# PostgreSQL's defaults (the benchmarks measure what a real server does).
#
# initdb and the server refuse to run as root: run as root (CI), the cluster
# belongs to the user "postgres" (made by the Debian package) or "nobody".
# stop ends the server (immediate shutdown) and deletes DIR; it is safe to
# call twice or after a failed start.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [--durable] | stop DIR" >&2
  exit 1
}
[ $# -ge 2 ] || usage
CMD="$1"
DIR="$2"
DURABLE=0
[ "${3:-}" = "--durable" ] && DURABLE=1
HERE="$(cd "$(dirname "$0")" && pwd)"

# The server's programs: PATH first, then Debian's versioned folder.
BIN=""
if command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
  BIN="$(dirname "$(command -v initdb)")"
else
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then BIN="$d"; break; fi
  done
fi

RUNAS=""
if [ "$(id -u)" -eq 0 ]; then
  if getent passwd postgres >/dev/null; then RUNAS=postgres; else RUNAS=nobody; fi
fi
as_owner() {
  if [ -n "$RUNAS" ]; then runuser -u "$RUNAS" -- "$@"; else "$@"; fi
}

case "$CMD" in
  start)
    if [ -z "$BIN" ]; then
      echo "pg-test-cluster: initdb and pg_ctl not found (install the Debian package postgresql)" >&2
      exit 2
    fi
    mkdir -p "$DIR"
    DIR="$(cd "$DIR" && pwd)"
    umask 077
    PASSWORD="$(openssl rand -hex 16)"
    printf '%s\n' "$PASSWORD" >"$DIR/pwfile"
    bash "$HERE/make-test-certs.sh" "$DIR/certs" >/dev/null
    mkdir -p "$DIR/data"
    if [ -n "$RUNAS" ]; then
      chown "$RUNAS" "$DIR" "$DIR/data" "$DIR/pwfile"
      chmod 711 "$DIR"
      chmod 755 "$DIR/certs"
    fi
    as_owner "$BIN/initdb" -D "$DIR/data" -U bmutest --pwfile="$DIR/pwfile" -A scram-sha-256 \
      -E UTF8 --locale=C --no-sync >"$DIR/initdb.log" 2>&1 || {
      cat "$DIR/initdb.log" >&2
      exit 2
    }
    rm -f "$DIR/pwfile"
    # The server's key must belong to the server's user and be readable by it alone.
    cp "$DIR/certs/server.pem" "$DIR/certs/server.key" "$DIR/data/"
    [ -n "$RUNAS" ] && chown "$RUNAS" "$DIR/data/server.pem" "$DIR/data/server.key"
    chmod 600 "$DIR/data/server.key"
    PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    {
      echo "listen_addresses = '127.0.0.1'"
      echo "port = $PORT"
      echo "unix_socket_directories = ''"
      echo "ssl = on"
      echo "ssl_cert_file = 'server.pem'"
      echo "ssl_key_file = 'server.key'"
      echo "max_connections = 40"
      if [ "$DURABLE" -eq 0 ]; then
        echo "fsync = off"
        echo "synchronous_commit = off"
        echo "full_page_writes = off"
      fi
    } >>"$DIR/data/postgresql.conf"
    # A port taken between choosing and binding: try again with another.
    for attempt in 1 2 3; do
      if as_owner "$BIN/pg_ctl" -D "$DIR/data" -l "$DIR/data/server.log" -w -t 60 start >/dev/null; then
        break
      fi
      if [ "$attempt" -eq 3 ]; then
        cat "$DIR/data/server.log" >&2 || true
        exit 2
      fi
      PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
      echo "port = $PORT" >>"$DIR/data/postgresql.conf"
    done
    printf '127.0.0.1:%s:*:bmutest:%s\n' "$PORT" "$PASSWORD" >"$DIR/pgpass"
    chmod 600 "$DIR/pgpass"
    {
      echo "export BMU_TEST_PG_URL='postgresql://bmutest@127.0.0.1:$PORT/postgres'"
      echo "export PGPASSFILE='$DIR/pgpass'"
      echo "export BMU_TEST_PG_CA='$DIR/certs/ca.pem'"
    } >"$DIR/env"
    echo "pg-test-cluster: PostgreSQL $("$BIN/postgres" --version | awk '{print $3}') on 127.0.0.1:$PORT ($DIR)"
    ;;
  stop)
    if [ -d "$DIR/data" ] && [ -n "$BIN" ] && [ -f "$DIR/data/postmaster.pid" ]; then
      as_owner "$BIN/pg_ctl" -D "$DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$DIR"
    ;;
  *)
    usage
    ;;
esac
