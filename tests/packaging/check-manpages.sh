#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The manual pages: each one built, formatted by man without a warning, with
# a NAME line that apropos can read; and each documents every option its
# program offers (bmuctl: every command of its command table and every option
# of each command's --help).
#
#   check-manpages.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$1"
src="$2"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Long options in QCommandLineParser's (and bmutool's) help: "  -h, --help ...", "  --host <host> ...".
option_names() { sed -n 's/^  \(-[A-Za-z], \)\{0,1\}\(--[A-Za-z0-9-]*\).*/\2/p' | sort -u; }

for page in bmutool bmuctl bmusim; do
  man_file="$build/man/$page.1"
  if [ ! -s "$man_file" ] || [ ! -s "$man_file.gz" ]; then
    fail "$man_file(.gz) not built"
    continue
  fi
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man_file.gz" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "$page.1: man --warnings: $warnings"
  # The NAME section as apropos and lintian read it (through lexgrog): "page - summary".
  whatis="$(lexgrog "$man_file.gz" 2>&1)"
  [[ "$whatis" == *": \"$page - "* ]] || fail "$page.1: lexgrog reads no \"$page - summary\" from NAME: $whatis"
  text="$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$man_file" 2>/dev/null)"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
    if [ "$page" = bmuctl ] && [ "$section" = OPTIONS ]; then section="COMMON OPTIONS"; fi
    grep -qx "$section" <<<"$text" || fail "$page.1: no section $section"
  done
done

check_options() { # program-label scd-file options...
  local label="$1" scd="$2"
  shift 2
  for opt in "$@"; do
    grep -qF -- "*$opt*" "$scd" || fail "$(basename "$scd"): option $opt of $label is not documented"
  done
}

scd="$src/docs/man/bmuctl.1.scd"
mapfile -t commands < <("$build/bmuctl" --list-commands)
[ "${#commands[@]}" -gt 10 ] || fail "bmuctl --list-commands lists ${#commands[@]} commands"
for cmd in "${commands[@]}"; do
  grep -qF "*bmuctl $cmd*" "$scd" || fail "bmuctl.1.scd: command \"$cmd\" is not documented (a line \"*bmuctl $cmd*\")"
  read -ra words <<<"$cmd"
  mapfile -t opts < <("$build/bmuctl" "${words[@]}" --help | option_names)
  check_options "bmuctl $cmd" "$scd" "${opts[@]}"
done
mapfile -t opts < <("$build/bmusim" --help | option_names)
[ "${#opts[@]}" -gt 20 ] || fail "bmusim --help lists ${#opts[@]} options"
check_options bmusim "$src/docs/man/bmusim.1.scd" "${opts[@]}"
mapfile -t opts < <("$build/bmutool" --help | option_names)
check_options bmutool "$src/docs/man/bmutool.1.scd" "${opts[@]}" --workdir --version

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with the manual pages"
  exit 1
fi
echo "manual pages: 3 pages, ${#commands[@]} bmuctl commands documented"
