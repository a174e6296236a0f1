#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Renders every icon source resources/icons/src/<name>.svg to
# resources/icons/<name>.png (128x128, transparent background).
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../resources/icons"
SIZE="${ICON_SIZE:-128}"
command -v rsvg-convert >/dev/null || { echo "render-icons: install librsvg2-bin" >&2; exit 1; }
for svg in src/*.svg; do
  name="$(basename "$svg" .svg)"
  rsvg-convert -w "$SIZE" -h "$SIZE" -o "$name.png" "$svg"
done
echo "render-icons: $(ls src/*.svg | wc -l) icons rendered at ${SIZE}px"
