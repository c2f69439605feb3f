#!/usr/bin/env bash
# Installs both hosts and their native-messaging manifests for Chromium, Chrome and Firefox,
# and prints where each file went; --uninstall removes them again.
#   install-browser.sh [--user | --system] [--build DIR] [--uninstall]
# --user (default): hosts in ~/.local/lib/venk/hosts, manifests in the user's browser folders.
# --system: hosts in /usr/local/lib/venk/hosts, manifests in the system folders (as root).
# --build DIR: the build folder holding nmhost/ (default: build/ beside this script's folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
manifest=$here/native-manifest.sh
scope=user build=$here/../build uninstall=0

usage() {
  sed -n '4,7p' "$0" | sed 's/^# \{0,1\}/usage: /' >&2
  exit 2
}
while (($#)); do
  case $1 in
  --user) scope=user ;;
  --system) scope=system ;;
  --build) (($# >= 2)) || usage; build=$2; shift ;;
  --uninstall) uninstall=1 ;;
  *) usage ;;
  esac
  shift
done

case $scope in
user) hostdir=$HOME/.local/lib/venk/hosts ;;
system) hostdir=/usr/local/lib/venk/hosts ;;
esac
declare -A program=([orvana]=OrvanaHost.Hestor.x86 [daviro]=DaviroHost.Quilm.x86)
browsers=(chromium chrome firefox)

if ((uninstall)); then
  for kit in orvana daviro; do
    name=$("$manifest" name "$kit")
    for browser in "${browsers[@]}"; do
      file=$("$manifest" dir "$browser" "$scope")/$name.json
      if [ -e "$file" ]; then rm -f -- "$file" && echo "removed $file"; fi
    done
    file=$hostdir/${program[$kit]}
    if [ -e "$file" ]; then rm -f -- "$file" && echo "removed $file"; fi
  done
  rmdir -- "$hostdir" 2>/dev/null || true
  exit 0
fi

for kit in orvana daviro; do
  [ -x "$build/nmhost/${program[$kit]}" ] || {
    echo "install-browser.sh: no $build/nmhost/${program[$kit]}: build the hosts first (or give --build DIR)" >&2
    exit 1
  }
done
install -d -m 0755 -- "$hostdir"
for kit in orvana daviro; do
  install -m 0755 -- "$build/nmhost/${program[$kit]}" "$hostdir/${program[$kit]}"
  echo "host     $hostdir/${program[$kit]}"
done
for browser in "${browsers[@]}"; do
  dir=$("$manifest" dir "$browser" "$scope")
  install -d -m 0755 -- "$dir"
  for kit in orvana daviro; do
    file=$dir/$("$manifest" name "$kit").json
    # Written beside and renamed, so a browser never reads half a manifest.
    "$manifest" manifest "$browser" "$kit" "$hostdir/${program[$kit]}" > "$file.tmp"
    chmod 0644 -- "$file.tmp"
    mv -f -- "$file.tmp" "$file"
    echo "manifest $file ($browser)"
  done
done
