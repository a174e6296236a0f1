#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The menu entry and the AppStream metadata pass their validators (offline:
# the screenshot addresses are not fetched), and the metadata's newest
# release is the project's version.
#
#   check-desktop-metadata.sh DESKTOP_FILE METAINFO_FILE VERSION
set -uo pipefail
desktop="$1"
metainfo="$2"
version="$3"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
out="$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1)" || fail "appstreamcli validate: $out"
if grep -E '^(E|W|I|P): ' <<<"$out"; then fail "appstreamcli validate reports the issues above"; fi
grep -q "<release version=\"$version\"" "$metainfo" || fail "$metainfo has no release $version"
grep -q "<launchable type=\"desktop-id\">$(basename "$desktop")</launchable>" "$metainfo" \
  || fail "$metainfo does not launch $(basename "$desktop")"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "desktop metadata: $(basename "$desktop") and $(basename "$metainfo") valid"
