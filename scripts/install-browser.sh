#!/usr/bin/env bash
# Installs both hosts and their native-messaging manifests for Chromium, Chrome and Firefox,
# and prints where each file went; --uninstall removes them again.
#   install-browser.sh [--user | --system] [--build DIR] [--allow ORIGIN]... [--uninstall]
# --user (default): hosts in ~/.local/lib/venk/hosts, manifests in the user's browser folders.
# --system: hosts in /usr/local/lib/venk/hosts, manifests in the system folders (as root).
# --build DIR: the build folder holding nmhost/ (default: build/ beside this script's folder).
# --allow ORIGIN: the administrator's list of pages that may use the kits (the extension's
#   managed setting); system-wide for all three browsers, per user for Firefox only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
manifest=$here/native-manifest.sh
scope=user build=$here/../build uninstall=0 origins=()

usage() {
  sed -n '4,9p' "$0" | sed 's/^# \{0,1\}/usage: /' >&2
  exit 2
}
while (($#)); do
  case $1 in
  --user) scope=user ;;
  --system) scope=system ;;
  --build) (($# >= 2)) || usage; build=$2; shift ;;
  --uninstall) uninstall=1 ;;
  --allow)
    (($# >= 2)) || usage
    # Scheme, host and port only: nothing that would need escaping in JSON.
    if [[ ! $2 =~ ^https?://([a-z0-9-]+\.)*[a-z0-9-]+(:[0-9]{1,5})?/?$ ]]; then
      echo "install-browser.sh: not an origin (https://host[:port], lower case): $2" >&2
      exit 2
    fi
    origins+=("${2%/}")
    shift
    ;;
  *) usage ;;
  esac
  shift
done

case $scope in
user) hostdir=$HOME/.local/lib/venk/hosts ;;
system) hostdir=/usr/local/lib/venk/hosts ;;
esac
declare -A program=([orvana]=OrvanaHost.Hestor.x86 [daviro]=DaviroHost.Quilm.x86)
dialogs=venk_dialogs.so  # the hosts load their dialogs from their own folder
browsers=(chromium chrome firefox)

# Where each browser gives an extension its administrator's settings.
policy_files() {
  if [ "$scope" = system ]; then
    echo "chromium /etc/chromium/policies/managed/venk-kits.json"
    echo "chrome /etc/opt/chrome/policies/managed/venk-kits.json"
    echo "firefox /usr/lib/mozilla/managed-storage/$("$manifest" id firefox).json"
  else
    echo "firefox $HOME/.mozilla/managed-storage/$("$manifest" id firefox).json"
  fi
}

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
  file=$hostdir/$dialogs
  if [ -e "$file" ]; then rm -f -- "$file" && echo "removed $file"; fi
  while read -r _ file; do
    if [ -e "$file" ]; then rm -f -- "$file" && echo "removed $file"; fi
  done < <(policy_files)
  rmdir -- "$hostdir" 2>/dev/null || true
  exit 0
fi

for kit in orvana daviro; do
  [ -x "$build/nmhost/${program[$kit]}" ] || {
    echo "install-browser.sh: no $build/nmhost/${program[$kit]}: build the hosts first (or give --build DIR)" >&2
    exit 1
  }
done
[ -f "$build/dialog/$dialogs" ] || {
  echo "install-browser.sh: no $build/dialog/$dialogs: build the hosts first (or give --build DIR)" >&2
  exit 1
}
install -d -m 0755 -- "$hostdir"
for kit in orvana daviro; do
  install -m 0755 -- "$build/nmhost/${program[$kit]}" "$hostdir/${program[$kit]}"
  echo "host     $hostdir/${program[$kit]}"
done
install -m 0644 -- "$build/dialog/$dialogs" "$hostdir/$dialogs"
echo "dialogs  $hostdir/$dialogs"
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

if ((${#origins[@]})); then
  list=$(printf '"%s", ' "${origins[@]}")
  list="[${list%, }]"
  while read -r browser file; do
    id=$("$manifest" id "$browser")
    install -d -m 0755 -- "$(dirname "$file")"
    case $browser in
    firefox)
      printf '{\n  "name": "%s",\n  "description": "Pages allowed to use the certificate kits",\n  "type": "storage",\n  "data": {"allowedOrigins": %s}\n}\n' \
        "$id" "$list" > "$file.tmp" ;;
    *) printf '{"3rdparty": {"extensions": {"%s": {"allowedOrigins": %s}}}}\n' "$id" "$list" > "$file.tmp" ;;
    esac
    chmod 0644 -- "$file.tmp"
    mv -f -- "$file.tmp" "$file"
    echo "allowed  $file ($browser)"
  done < <(policy_files)
  [ "$scope" = system ] ||
    echo "note: Chromium and Chrome take an administrator's list system-wide only (--system); else their options page"
fi
