#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the programs need.
# Idempotent: when everything is present it installs nothing and prints nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libssl-dev openssl libpcre2-dev libicu-dev libpugixml-dev libplist-dev
  libfuse3-dev fuse3 qt6-base-dev qt6-svg-dev xdg-utils
  libvips-dev libsystemd-dev xclip wl-clipboard dbus-daemon dbus-bin desktop-file-utils
  rclone clang-format
  clang libclang-rt-14-dev
  locales
  fonts-noto-color-emoji  # the flags of regions in the setup screens
  xvfb  # a private X server: accessibility tests run a window with the desktop's bridge on
  qt6-translations-l10n  # Qt's own texts (dialog buttons, field menus) in the chosen language
  fonts-noto-cjk  # Chinese, Japanese and Korean texts in the screens
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The tests check that text rules meant to be locale-free hold under a Turkish C library
# locale too, where "I" and "i" are not each other's case.
if ! locale -a 2>/dev/null | grep -qx 'tr_TR.utf8'; then
  grep -qx 'tr_TR.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
    echo 'tr_TR.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen >/dev/null
fi
