#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent and
# quick when everything is present. Must run as root (or through sudo).
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git ccache
  clang libclang-rt-14-dev
  nlohmann-json3-dev libfmt-dev libicu-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libbrotli-dev libpng-dev libsodium-dev libzip-dev libsqlite3-dev libcurl4-openssl-dev libcpp-httplib-dev libxxhash-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 xvfb xauth
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libdbusmenu-glib-dev libkeybinder-3.0-dev
  libnotify-dev libasound2-dev libglib2.0-dev libglib2.0-bin xdg-utils desktop-file-utils gtk-update-icon-cache
  file xdotool wmctrl openbox weston xwayland imagemagick trayer python3-dbusmock minisign curl openssl
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
