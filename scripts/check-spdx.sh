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
mapfile -t files < <(bash "$here/spdx-files.sh" "$root")
cd "$root"
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
# One pass over the first two lines of every file.
awk '
  FNR == 1 {
    if (NR > 1) check()
    name = FILENAME; first = $0; second = ""
    want = (name ~ /\.(cpp|h|h\.in)$/) ? "// SPDX-License-Identifier: GPL-3.0-or-later" \
                                        : "# SPDX-License-Identifier: GPL-3.0-or-later"
  }
  FNR == 2 { second = $0 }
  function check() {
    total++
    if (first == want || (first ~ /^#!/ && second == want)) return
    print "no licence header: " name
    missing++
  }
  END {
    if (NR > 0) check()
    if (missing > 0) {
      printf "%d of %d source files lack \"SPDX-License-Identifier: GPL-3.0-or-later\"; run scripts/add-spdx.sh\n", missing, total
      exit 1
    }
    printf "licence headers: all %d source files\n", total
  }' "${existing[@]}"
