#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the build and the tests need. Idempotent: only
# missing packages are installed, and `apt-get update` runs only when something
# has to be installed, so a second run takes seconds. Further packages may be
# named as arguments (scripts/walkthrough.sh adds the window manager, ImageMagick,
# xprop and a font for its contact sheets).
set -euo pipefail

PACKAGES=(cmake ninja-build g++ make pkg-config qtbase5-dev qtbase5-dev-tools libqt5svg5-dev xvfb xauth fonts-droid-fallback
  python3 dpkg-dev file libxlsxwriter-dev zlib1g-dev libzip-dev libsqlite3-dev python3-openpyxl clang libclang-rt-14-dev openssl
  libsodium-dev scdoc man-db lintian appstream desktop-file-utils ccache "$@")
# The team's shared site history: libpq to build; a PostgreSQL server for the tests and benchmarks.
PACKAGES+=(libpq-dev postgresql)
# The service report's tests read it back: pdftotext and pdftoppm, headless Chromium.
PACKAGES+=(poppler-utils chromium)
# The History page's trend charts: QCustomPlot (Qt 5 build).
PACKAGES+=(libqcustomplot-dev)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
