#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source file (see scripts/spdx-files.sh) names the project's licence
# in its first line, or in its second after a "#!" line:
#   // SPDX-License-Identifier: GPL-3.0-or-later      C++
#   # SPDX-License-Identifier: GPL-3.0-or-later       scripts, CMake
# scripts/add-spdx.sh adds the line where it is missing.
#
#   check-spdx.sh [ROOT]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
here="$(cd "$(dirname "$0")" && pwd)"
missing=0
total=0
while IFS= read -r f; do
  [ -f "$root/$f" ] || continue
  total=$((total + 1))
  case "$f" in
    *.cpp | *.h | *.h.in) want="// SPDX-License-Identifier: GPL-3.0-or-later" ;;
    *) want="# SPDX-License-Identifier: GPL-3.0-or-later" ;;
  esac
  first="$(sed -n 1p "$root/$f")"
  second="$(sed -n 2p "$root/$f")"
  if [ "$first" = "$want" ] || { [[ "$first" == "#!"* ]] && [ "$second" = "$want" ]; }; then
    continue
  fi
  echo "no licence header: $f"
  missing=$((missing + 1))
done < <(bash "$here/spdx-files.sh" "$root")
if [ "$missing" -ne 0 ]; then
  echo "$missing of $total source files lack \"SPDX-License-Identifier: GPL-3.0-or-later\"; run scripts/add-spdx.sh"
  exit 1
fi
echo "licence headers: all $total source files"
