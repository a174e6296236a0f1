#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the bash completion of bmuctl from the program itself: the commands
# come from `bmuctl --list-commands` (its command table), the options of each
# from `bmuctl COMMAND --help`. The build runs it whenever bmuctl is linked, so
# a command added to the table is completed without editing anything here.
#
#   bmuctl-completion.sh BMUCTL OUTPUT
set -euo pipefail
bmuctl="$1"
out="$2"

mapfile -t commands < <("$bmuctl" --list-commands)
if [ "${#commands[@]}" -eq 0 ]; then
  echo "bmuctl-completion: $bmuctl lists no commands" >&2
  exit 1
fi
version="$("$bmuctl" --version)"

# Option lines of QCommandLineParser's help: "  -h, --help ..." or "  --host <host> ...".
option_names() { sed -n 's/^  \(-[A-Za-z], \)\{0,1\}\(--[A-Za-z0-9-]*\).*/\2/p'; }
valued_names() { sed -n 's/^  \(-[A-Za-z], \)\{0,1\}\(--[A-Za-z0-9-]*\) <.*/\2/p'; }

declare -A valued=()
{
  echo "# bash completion for bmuctl                                -*- shell-script -*-"
  echo "# SPDX-License-Identifier: GPL-3.0-or-later"
  echo "# Generated from $version by cmake/bmuctl-completion.sh; do not edit."
  echo
  echo "_bmuctl_commands=("
  for c in "${commands[@]}"; do
    printf '    %q\n' "$c"
  done
  echo ")"
  echo
  echo "# The options of one command (its words joined by blanks)."
  echo "_bmuctl_options() {"
  echo "    case \"\$1\" in"
  for c in "${commands[@]}"; do
    read -ra words <<<"$c"
    help="$("$bmuctl" "${words[@]}" --help)"
    opts="$(option_names <<<"$help" | sort -u | tr '\n' ' ')"
    for v in $(valued_names <<<"$help"); do valued[$v]=1; done
    printf '        %q) echo %q ;;\n' "$c" "${opts% }"
  done
  echo "    esac"
  echo "}"
  echo
  echo "# Options followed by a value; of these, the ones that name a file or a folder."
  printf '_bmuctl_valued=%q\n' " $(printf '%s ' "${!valued[@]}" | tr ' ' '\n' | sort | tr '\n' ' ')"
  echo "_bmuctl_files=' --ca-file --out --history '"
  echo "_bmuctl_folders=' --dir '"
  cat <<'EOS'

_bmuctl() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
    local typed=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local c i n match command="" best=0
    local -a words

    # The command typed so far: the longest one whose words open the line.
    for c in "${_bmuctl_commands[@]}"; do
        read -ra words <<<"$c"
        n=${#words[@]}
        ((n <= ${#typed[@]} && n > best)) || continue
        match=1
        for ((i = 0; i < n; i++)); do
            [[ "${typed[i]}" == "${words[i]}" ]] || { match=0; break; }
        done
        if ((match)); then
            command="$c"
            best=$n
        fi
    done

    if [[ -z "$command" ]]; then
        # Still choosing: the next word of every command the typed words open.
        local next=""
        ((${#typed[@]} == 0)) && next="--help --version"
        for c in "${_bmuctl_commands[@]}"; do
            read -ra words <<<"$c"
            ((${#words[@]} > ${#typed[@]})) || continue
            match=1
            for ((i = 0; i < ${#typed[@]}; i++)); do
                [[ "${typed[i]}" == "${words[i]}" ]] || { match=0; break; }
            done
            ((match)) && [[ " $next " != *" ${words[${#typed[@]}]} "* ]] && next+=" ${words[${#typed[@]}]}"
        done
        COMPREPLY=($(compgen -W "$next" -- "$cur"))
        return 0
    fi

    if [[ "$_bmuctl_valued" == *" $prev "* ]]; then
        if [[ "$_bmuctl_folders" == *" $prev "* ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
        elif [[ "$_bmuctl_files" == *" $prev "* ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        else
            COMPREPLY=()
        fi
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$(_bmuctl_options "$command")" -- "$cur"))
        return 0
    fi
    # A plain argument (a firmware file, a workbook, a frame): file names.
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
    return 0
}
complete -F _bmuctl bmuctl
EOS
} >"$out.tmp"
mv "$out.tmp" "$out"
