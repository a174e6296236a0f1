#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The generated bash completion of bmuctl, driven as bash drives it: the
# words of a command line in COMP_WORDS, the cursor's word in COMP_CWORD.
#
#   check-completion.sh COMPLETION_FILE BMUCTL
set -uo pipefail
completion="$1"
bmuctl="$2"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ -s "$completion" ] || { echo "FAIL: $completion not built"; exit 1; }
# shellcheck source=/dev/null
source "$completion"
[ "$(complete -p bmuctl 2>/dev/null)" = "complete -F _bmuctl bmuctl" ] || fail "no completion registered for bmuctl"

# complete "LINE" -> the sorted candidates for the last word of LINE (a line
# ending in a blank completes a new, empty word).
candidates() {
  local line="$1"
  read -ra COMP_WORDS <<<"$line"
  [[ "$line" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _bmuctl
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() { # line expected-candidates
  local got
  got="$(candidates "$1")"
  [ "$got" = "$2" ] || fail "\"$1\" completes to \"$got\", expected \"$2\""
}
expect_has() { # line word...
  local got
  got=" $(candidates "$1") "
  shift
  for w in "$@"; do [[ "$got" == *" $w "* ]] || fail "completion lacks \"$w\": got \"$got\""; done
}

expect "bmuctl con" "config"
expect "bmuctl config " "get set"
expect "bmuctl soc s" "set"
expect "bmuctl fw-" "fw-check fw-list"
expect "bmuctl --v" "--version"
expect_has "bmuctl " poll download passwd config soc --help --version
expect "bmuctl poll --cy" "--cycles"
expect "bmuctl config get --ho" "--host"
expect "bmuctl passwd --" "--entry --help --help-all --role"
expect "bmuctl download --base https://127.0.0.1:1 --c" "--ca-file"
expect "bmuctl poll --host " ""          # an address: nothing to offer
expect "bmuctl soc set --host h --soc 5 --so" "--soc --soh"

# Options that name a folder or a file complete names from the disk.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/fwdir"
touch "$tmp/fwfile.bin" "$tmp/ca.pem"
expect "bmuctl download --dir $tmp/fw" "$tmp/fwdir"
expect "bmuctl download --ca-file $tmp/ca" "$tmp/ca.pem"
expect "bmuctl fw-check $tmp/fwf" "$tmp/fwfile.bin"

# Every command of the table is offered, and its options include --help.
mapfile -t commands < <("$bmuctl" --list-commands)
for cmd in "${commands[@]}"; do
  read -ra words <<<"$cmd"
  prefix="bmuctl"
  for ((i = 0; i < ${#words[@]}; i++)); do
    expect_has "$prefix ${words[i]}" "${words[i]}"
    prefix+=" ${words[i]}"
  done
  expect_has "$prefix --h" --help
done

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with the completion"
  exit 1
fi
echo "completion: ${#commands[@]} commands complete with their options"
