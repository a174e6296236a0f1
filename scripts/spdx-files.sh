#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Lists the source files that carry a licence header, one per line, relative
# to the source tree ROOT: C++ sources and headers, shell and Python scripts,
# CMake files. Read by scripts/add-spdx.sh and scripts/check-spdx.sh.
#
#   spdx-files.sh ROOT
set -euo pipefail
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files --cached --others --exclude-standard
else
  find . -type f -not -path './build*' -not -path './.git/*' -not -path './demo/*' | sed 's|^\./||'
fi | grep -E '(\.(cpp|h|sh|py|cmake)|/CMakeLists\.txt|^CMakeLists\.txt|\.h\.in)$' \
   | grep -vE '^(build[^/]*|demo)/' | sort -u
