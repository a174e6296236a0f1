#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Command-line conventions: `--version` of the three programs gives the
# project's version (which the newest changelog entry carries too), and
# `bmuctl COMMAND --help` works for every command of the command table.
#
#   check-command-line.sh BUILD_DIR VERSION CHANGELOG
set -uo pipefail
build="$1"
version="$2"
changelog="$3"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for program in bmutool bmuctl bmusim; do
  out="$("$build/$program" --version 2>&1)"
  [ "$out" = "$program $version" ] || fail "$program --version printed \"$out\", not \"$program $version\""
done
top="$(sed -n '1s/^bmutool (\([^)]*\)).*/\1/p' "$changelog")"
[ "$top" = "$version" ] || fail "the newest changelog entry is $top, the project is $version: add an entry"

mapfile -t commands < <("$build/bmuctl" --list-commands)
for cmd in "${commands[@]}"; do
  read -ra words <<<"$cmd"
  out="$("$build/bmuctl" "${words[@]}" --help 2>&1)"
  rc=$?
  [ "$rc" -eq 0 ] || fail "bmuctl $cmd --help ended with $rc"
  grep -q "^Usage: " <<<"$out" || fail "bmuctl $cmd --help prints no usage"
  grep -q -- "--help" <<<"$out" || fail "bmuctl $cmd --help lists no options"
done
# A command family without its second word lists its commands.
out="$("$build/bmuctl" config --help)" || fail "bmuctl config --help ended with $?"
grep -q "config get" <<<"$out" && grep -q "config set" <<<"$out" || fail "bmuctl config --help: $out"
"$build/bmuctl" config >/dev/null 2>&1
[ $? -eq 1 ] || fail "bmuctl config (no second word) should end with 1"
# The usage lists the exit codes.
"$build/bmuctl" --help | grep -q "^Exit codes: 0 done, 1 bad arguments" || fail "bmuctl --help lists no exit codes"

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with the command-line conventions"
  exit 1
fi
echo "command line: --version of 3 programs, --help of ${#commands[@]} bmuctl commands"
