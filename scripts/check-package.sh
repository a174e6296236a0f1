#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the .deb from an existing build tree (default build/) and checks
# what it holds: the three programs, the menu entry with its icon and its
# AppStream metadata, the manual pages, the bash completion, the copyright
# file and changelog, the example INI files, Qt libraries among its
# dependencies; that the packaged programs run (--help, --version); and that
# Debian's package checker lintian finds no error and no warning (each
# informational tag it shows must be explained in docs/packaging.md).
#
#   scripts/check-package.sh [BUILD_DIR]
#   scripts/check-package.sh --fresh-root [BUILD_DIR]
#
# --fresh-root also installs the package into a minimal Debian 12 root made
# by debootstrap (from the mirror this machine's apt sources name, or
# BMU_DEBIAN_MIRROR) and runs bmuctl, bmusim and bmutool there. It needs root
# (or sudo) and the network to the mirror, and takes several minutes; it is
# not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
FRESH=0
if [ "${1:-}" = "--fresh-root" ]; then
  FRESH=1
  shift
fi
BUILD="${1:-$ROOT/build}"

out="$(bash scripts/package.sh "$BUILD" 2>"$BUILD/package.log")" || { cat "$BUILD/package.log" >&2; exit 1; }
deb="${out#package: }"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "check-package: $*" >&2; exit 1; }

version="$(dpkg-deb -f "$deb" Version)"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/files"
for f in /usr/bin/bmutool /usr/bin/bmuctl /usr/bin/bmusim \
         /usr/share/applications/bmutool.desktop \
         /usr/share/metainfo/org.example.bmutool.bmutool.metainfo.xml \
         /usr/share/icons/hicolor/128x128/apps/bmutool.png \
         /usr/share/icons/hicolor/scalable/apps/bmutool.svg \
         /usr/share/man/man1/bmutool.1.gz /usr/share/man/man1/bmuctl.1.gz /usr/share/man/man1/bmusim.1.gz \
         /usr/share/bash-completion/completions/bmuctl \
         /usr/share/doc/bmutool/copyright /usr/share/doc/bmutool/changelog.gz \
         /usr/share/bmutool/examples/setting.ini \
         /usr/share/bmutool/examples/Config.ini \
         /usr/share/bmutool/scenarios/three-towers.json; do
  grep -qx "$f" "$tmp/files" || fail "$f missing from $deb"
done
# Nothing of the build tree or the tests belongs in the package.
if grep -E 'tst_|/include/|\.a$' "$tmp/files"; then fail "unexpected files in $deb"; fi

depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libqt5widgets5 libqt5network5 libqt5core5a libc6 libsodium23 libsqlite3-0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = bmutool ] || fail "package name"

grep -qx 'Exec=bmutool --workdir' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/bmutool.desktop) \
  || fail "menu entry does not start bmutool --workdir"
grep -qx 'Icon=bmutool' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/bmutool.desktop) \
  || fail "menu entry has no icon"

# The packaged programs run from their installed layout.
dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/bmutool" --help | grep -q -- '--workdir' || fail "bmutool --help"
"$tmp/root/usr/bin/bmusim" --help >/dev/null || fail "bmusim --help"
"$tmp/root/usr/bin/bmuctl" --help >/dev/null || fail "bmuctl --help"
for program in bmutool bmuctl bmusim; do
  [ "$(QT_QPA_PLATFORM=offscreen "$tmp/root/usr/bin/$program" --version)" = "$program $version" ] \
    || fail "$program --version does not print $program $version"
done
# The shipped example stores the administrator password hashed.
grep -q '^2="\$argon2id\$' "$tmp/root/usr/share/bmutool/examples/Config.ini" \
  || fail "the example Config.ini holds no hashed administrator password"

# Debian's own checks: no error, no warning; every informational tag explained.
if command -v lintian >/dev/null; then
  rc=0
  # (As root, lintian says on stderr that it would rather not run as root.)
  lintian --display-info --fail-on error,warning "$deb" >"$tmp/lintian" 2>"$tmp/lintian.err" || rc=$?
  grep -v '^running with root privileges is not recommended!$' "$tmp/lintian.err" >>"$tmp/lintian" || true
  if grep -E '^[EW]: ' "$tmp/lintian"; then fail "lintian reports errors or warnings on $deb"; fi
  if [ "$rc" -ne 0 ] || grep -vE '^(I: |$)' "$tmp/lintian"; then
    fail "lintian did not run cleanly (exit $rc)"
  fi
  for tag in $(sed -n 's/^I: [^ ]*: \([^ ]*\).*/\1/p' "$tmp/lintian" | sort -u); do
    grep -q -- "\`$tag\`" docs/packaging.md || fail "lintian tag $tag is not explained in docs/packaging.md"
  done
  sed 's/^/check-package: lintian: /' "$tmp/lintian"
  echo "check-package: lintian: $(grep -c '^I: ' "$tmp/lintian" || true) informational tag(s), no error, no warning"
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi
echo "check-package: $deb: $(wc -l <"$tmp/files") entries, Depends: $depends"

[ "$FRESH" -eq 1 ] || exit 0

# ---------------------------------------------------------------------------
# Fresh root: a minimal Debian 12 with nothing but the package and what apt
# pulls in for it.
# ---------------------------------------------------------------------------
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
command -v debootstrap >/dev/null || $SUDO apt-get install -y -q --no-install-recommends debootstrap

# The Debian mirror this machine installs from (its own apt sources), unless
# BMU_DEBIAN_MIRROR names one. Nothing of it is written into the repository.
mirror="${BMU_DEBIAN_MIRROR:-$(python3 - <<'PY'
import glob, re
def one_line(path):
    for line in open(path, encoding="utf-8", errors="replace"):
        line = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
        if len(line) >= 3 and line[0] == "deb" and line[2] == "bookworm":
            yield line[1]
def deb822(path):
    for stanza in open(path, encoding="utf-8", errors="replace").read().split("\n\n"):
        fields = {}
        for line in stanza.splitlines():
            if ":" in line and not line.startswith((" ", "#")):
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.split()
        if ("deb" in fields.get("types", []) and "bookworm" in fields.get("suites", [])
                and fields.get("enabled", ["yes"])[0] != "no"):
            yield from fields.get("uris", [])
found = []
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try: found += list(one_line(path))
    except OSError: pass
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    found += list(deb822(path))
print(found[0] if found else "")
PY
)}"
[ -n "$mirror" ] || fail "no Debian 12 (bookworm) mirror in /etc/apt/sources.list*; set BMU_DEBIAN_MIRROR=URL"

chroot_dir="$(mktemp -d /var/tmp/bmutool-fresh-root.XXXXXX)"
cleanup_root() {
  for m in proc dev; do
    if mountpoint -q "$chroot_dir/$m"; then $SUDO umount -l "$chroot_dir/$m" || true; fi
  done
  $SUDO rm -rf --one-file-system "$chroot_dir"
  rm -rf "$tmp"
}
trap cleanup_root EXIT
started=$(date +%s)
echo "check-package: debootstrap --variant=minbase bookworm from $mirror into $chroot_dir"
$SUDO debootstrap --variant=minbase bookworm "$chroot_dir" "$mirror" >"$tmp/debootstrap.log" 2>&1 \
  || { tail -20 "$tmp/debootstrap.log" >&2; fail "debootstrap failed"; }
mountpoint -q "$chroot_dir/proc" || $SUDO mount -t proc proc "$chroot_dir/proc"
mountpoint -q "$chroot_dir/dev" || $SUDO mount --bind /dev "$chroot_dir/dev"
$SUDO cp "$deb" "$chroot_dir/tmp/"
in_root() { $SUDO chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
in_root apt-get update -q >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get update in the fresh root"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$deb")" >>"$tmp/apt.log" 2>&1 \
  || { tail -30 "$tmp/apt.log" >&2; fail "apt-get install of the package in the fresh root"; }
installed=$(date +%s)

[ "$(in_root bmuctl --version)" = "bmuctl $version" ] || fail "bmuctl --version in the fresh root"
[ "$(in_root env QT_QPA_PLATFORM=offscreen bmutool --version)" = "bmutool $version" ] \
  || fail "bmutool --version in the fresh root"
# The simulator with its installed scenario, and one poll cycle against it.
in_root sh -c '
  bmusim --port 0 >/tmp/sim.port 2>/tmp/sim.log & sim=$!
  for i in $(seq 50); do [ -s /tmp/sim.port ] && break; sleep 0.1; done
  port=$(head -n 1 /tmp/sim.port)
  bmuctl poll --host 127.0.0.1 --port "$port" --cycles 1 --interval-ms 1000 >/tmp/poll.jsonl; rc=$?
  kill $sim; wait $sim 2>/dev/null
  exit $rc' || { in_root cat /tmp/sim.log >&2 || true; fail "bmusim + bmuctl poll in the fresh root"; }
lines=$(in_root sh -c 'grep -c "\"cycle\":1" /tmp/poll.jsonl' || true)
[ "${lines:-0}" -ge 2 ] || fail "bmuctl poll in the fresh root printed $lines device maps"
echo "check-package: fresh root: installed in $((installed - started)) s (debootstrap and apt-get)," \
     "bmuctl/bmusim/bmutool ran; $lines device maps polled; $(($(date +%s) - started)) s in all"
