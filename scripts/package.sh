#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package bmutool_<version>_<arch>.deb with CPack.
#
#   scripts/package.sh              # Release build in build-package/
#   scripts/package.sh BUILD_DIR    # package an existing build tree instead
#
# Install it on Debian 12 with: sudo apt-get install ./bmutool_*.deb
# (apt pulls the Qt libraries it needs; dpkg-shlibdeps wrote them into Depends).
# scripts/check-package.sh checks the result, also with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="${1:-$ROOT/build-package}"

bash scripts/install-deps.sh >/dev/null

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# The programs and what the package carries besides them: the manual pages,
# bmuctl's completion (written by bmuctl) and the compressed changelog.
cmake --build "$BUILD" --target bmutool bmuctl bmusim manpages bmuctl-completion changelog -j "$(nproc)" >&2
rm -f "$BUILD"/bmutool_*.deb
(cd "$BUILD" && cpack -G DEB >&2)
deb="$(ls "$BUILD"/bmutool_*.deb)"
echo "package: $deb"
