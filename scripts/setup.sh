#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libssl-dev openssl libcjson-dev libsqlite3-dev libxml2-dev
      libgtest-dev libgmock-dev libbenchmark-dev libgtk-3-dev
      libp11-kit-dev xvfb xdotool fonts-wqy-microhei softhsm2 opensc
      chromium firefox-esr lintian)
missing=()
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
# The browser test's DevTools client comes from npm; a machine may have node and npm from
# elsewhere (one package), so ask for Debian's only when the commands are missing.
for c in node:nodejs npm:npm; do command -v "${c%%:*}" >/dev/null || missing+=("${c#*:}"); done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # A fresh machine may be running its boot-time upgrades: wait for their
  # package lock instead of failing at once.
  apt=(apt-get -o DPkg::Lock::Timeout=300)
  $SUDO "${apt[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO "${apt[@]}" install -y -qq "${missing[@]}"
fi
