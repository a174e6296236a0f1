#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Adds the licence header to every source file that lacks it (the files of
# scripts/spdx-files.sh): "// SPDX-License-Identifier: GPL-3.0-or-later" as
# the first line of C++ files, "# SPDX-License-Identifier: GPL-3.0-or-later"
# as the first line of CMake files and scripts, after the "#!" line where
# there is one. Files that have it are left alone, so it can run any time.
#
#   scripts/add-spdx.sh [ROOT] [FILE...]    (FILEs: only these, relative to ROOT)
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
shift || true
here="$(cd "$(dirname "$0")" && pwd)"
added=0
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(bash "$here/spdx-files.sh" "$root")
fi
for f in "${files[@]}"; do
  path="$root/$f"
  [ -f "$path" ] || continue
  case "$f" in
    *.cpp | *.h | *.h.in) line="// SPDX-License-Identifier: GPL-3.0-or-later" ;;
    *) line="# SPDX-License-Identifier: GPL-3.0-or-later" ;;
  esac
  first="$(sed -n 1p "$path")"
  second="$(sed -n 2p "$path")"
  if [ "$first" = "$line" ] || { [[ "$first" == "#!"* ]] && [ "$second" = "$line" ]; }; then
    continue
  fi
  tmp="$(mktemp "$path.XXXXXX")"
  if [[ "$first" == "#!"* ]]; then
    { printf '%s\n%s\n' "$first" "$line"; tail -n +2 "$path"; } >"$tmp"
  else
    { printf '%s\n' "$line"; cat "$path"; } >"$tmp"
  fi
  chmod --reference="$path" "$tmp"
  mv "$tmp" "$path"
  added=$((added + 1))
done
echo "add-spdx: header added to $added file(s)"
