#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Turns one scdoc source into a manual page and its compressed copy:
#
#   build-manpage.sh SOURCE.scd OUT.1 CHANGELOG
#
# writes OUT.1 and OUT.1.gz. The page's date is that of the newest changelog
# entry (unless SOURCE_DATE_EPOCH is set), so the same sources always give the
# same page. Options are not hyphenated and lines are not justified.
set -euo pipefail
src="$1"
out="$2"
changelog="$3"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  stamp="$(sed -n 's/^ -- .*>  //p' "$changelog" | head -n 1)"
  SOURCE_DATE_EPOCH="$(date -u -d "$stamp" +%s)"
  export SOURCE_DATE_EPOCH
fi
scdoc <"$src" | sed '/^\.TH /a .nh\n.ad l' >"$out.tmp"
mv "$out.tmp" "$out"
gzip -9nc "$out" >"$out.gz.tmp"
mv "$out.gz.tmp" "$out.gz"
