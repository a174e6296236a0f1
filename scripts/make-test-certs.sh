#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes a throw-away certificate authority and a server certificate for
# 127.0.0.1 (and localhost), signed by it, for the local firmware cloud of
# bmusim. Everything goes into DIR; nothing is ever committed.
#
#   scripts/make-test-certs.sh DIR
#
# DIR/ca.pem       the authority's certificate (the tool's "caFile")
# DIR/server.pem   the server certificate (bmusim --cert)
# DIR/server.key   its private key (bmusim --key)
# The authority's own key is deleted once the server certificate is signed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 1
fi
DIR="$1"
mkdir -p "$DIR"
cd "$DIR"
umask 077

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 2 -subj "/CN=bmusim throw-away test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null

cat >server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT

openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days 2 -extfile server.ext 2>/dev/null

rm -f ca.key ca.srl server.csr server.ext
chmod 644 ca.pem server.pem
echo "$DIR: ca.pem server.pem server.key"
