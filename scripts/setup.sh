#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the shell needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  zlib1g-dev libbrotli-dev brotli libpcre2-dev libexpat1-dev libffi-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libsm-dev libice-dev libgnutls28-dev glib-networking
  libpoppler-glib-dev
  php8.2-cgi php8.2-cli php8.2-fpm
  nginx-light
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  lua5.4 python3
  libssl-dev
  clang libclang-rt-dev clang-format clang-tidy-16 ccache
  xvfb xauth xdotool x11-utils poppler-utils imagemagick dbus-daemon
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
  # A fresh machine's unattended upgrades hold apt's locks for minutes. apt-get install waits for
  # the package lock by itself (DPkg::Lock::Timeout); apt-get update does not wait for the lists
  # lock, so a refused lock is tried again until the same time is up.
  lock_wait=${APT_LOCK_WAIT:-900}
  apt_waiting() {
    local deadline=$((SECONDS + lock_wait)) err told=""
    err=$(mktemp)
    while :; do
      if $sudo_cmd apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>"$err"; then
        cat "$err" >&2
        rm -f "$err"
        return 0
      fi
      if grep -q 'Could not get lock' "$err" && [ "$SECONDS" -lt "$deadline" ]; then
        if [ -z "$told" ]; then
          echo "setup: $(grep -m1 'Could not get lock' "$err" | sed 's/^E: //')" >&2
          echo "setup: waiting for it (up to $((lock_wait / 60)) minutes)..." >&2
          told=1
        fi
        sleep 5
        continue
      fi
      cat "$err" >&2
      rm -f "$err"
      return 1
    done
  }
  echo "setup: installing ${#missing[@]} packages; if another apt (unattended upgrades) holds the package lock, this waits for it"
  apt_waiting update -qq
  apt_waiting install -y -qq --no-install-recommends "${missing[@]}"
fi
