#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the shell needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  zlib1g-dev libbrotli-dev brotli libpcre2-dev libexpat1-dev libffi-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsm-dev libice-dev libgnutls28-dev glib-networking
  libpoppler-glib-dev
  php8.2-cgi php8.2-cli php8.2-fpm
  nginx-light
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  lua5.4 python3
  libssl-dev
  clang libclang-rt-dev clang-format clang-tidy-16 ccache
  xvfb xauth xdotool poppler-utils imagemagick dbus-daemon
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  mariadb-server mariadb-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
