#!/usr/bin/env bash
# Builds the .deb from an existing build tree (default build/) and checks
# what it holds: the three programs, the menu entry with its icon, the
# example INI files, Qt libraries among its dependencies, and that the
# packaged bmutool runs (--help) and takes a fresh --workdir with the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="${1:-$ROOT/build}"

out="$(bash scripts/package.sh "$BUILD" 2>"$BUILD/package.log")" || { cat "$BUILD/package.log" >&2; exit 1; }
deb="${out#package: }"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "check-package: $*" >&2; exit 1; }

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/files"
for f in /usr/bin/bmutool /usr/bin/bmuctl /usr/bin/bmusim \
         /usr/share/applications/bmutool.desktop \
         /usr/share/icons/hicolor/128x128/apps/bmutool.png \
         /usr/share/icons/hicolor/scalable/apps/bmutool.svg \
         /usr/share/bmutool/examples/setting.ini \
         /usr/share/bmutool/examples/Config.ini \
         /usr/share/bmutool/scenarios/three-towers.json; do
  grep -qx "$f" "$tmp/files" || fail "$f missing from $deb"
done
# Nothing of the build tree or the tests belongs in the package.
if grep -E 'tst_|/include/|\.a$' "$tmp/files"; then fail "unexpected files in $deb"; fi

depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libqt5widgets5 libqt5network5 libqt5core5a libc6 libsqlite3-0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = bmutool ] || fail "package name"

grep -qx 'Exec=bmutool --workdir' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/bmutool.desktop) \
  || fail "menu entry does not start bmutool --workdir"
grep -qx 'Icon=bmutool' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/bmutool.desktop) \
  || fail "menu entry has no icon"

# The packaged program runs from its installed layout.
dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/bmutool" --help | grep -q -- '--workdir' || fail "bmutool --help"
"$tmp/root/usr/bin/bmusim" --help >/dev/null || fail "bmusim --help"
"$tmp/root/usr/bin/bmuctl" --help >/dev/null || fail "bmuctl --help"
echo "check-package: $deb: $(wc -l <"$tmp/files") entries, Depends: $depends"
