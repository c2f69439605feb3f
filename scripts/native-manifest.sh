#!/usr/bin/env bash
# The one place that knows our extension's ids, the hosts' native-messaging names and where
# each browser looks for their manifests.
#   native-manifest.sh manifest BROWSER KIT HOST_PATH   prints the manifest
#   native-manifest.sh dir BROWSER user|system          prints the browser's manifest folder
#   native-manifest.sh name KIT                         prints the host's native-messaging name
#   native-manifest.sh id BROWSER                       prints our extension's id in that browser
# BROWSER: chromium, chrome or firefox; KIT: orvana or daviro.
set -euo pipefail

# Chromium's id follows from the public key in extension/key.pub (the manifest's "key").
CHROMIUM_EXTENSION_ID=agjakcmgloliminiaobokamnjghpklok
FIREFOX_EXTENSION_ID=kits@venk.invalid

usage() {
  sed -n '4,8p' "$0" | sed 's/^# \{0,1\}/usage: /' >&2
  exit 2
}

host_name() {
  case $1 in
  orvana | daviro) echo "venk.$1" ;;
  *) usage ;;
  esac
}

manifest_dir() {
  local browser=$1 scope=$2 config=${XDG_CONFIG_HOME:-$HOME/.config}
  case $browser/$scope in
  chromium/user) echo "$config/chromium/NativeMessagingHosts" ;;
  chrome/user) echo "$config/google-chrome/NativeMessagingHosts" ;;
  firefox/user) echo "$HOME/.mozilla/native-messaging-hosts" ;;
  chromium/system) echo "/etc/chromium/native-messaging-hosts" ;;
  chrome/system) echo "/etc/opt/chrome/native-messaging-hosts" ;;
  firefox/system) echo "/usr/lib/mozilla/native-messaging-hosts" ;;
  *) usage ;;
  esac
}

manifest() {
  local browser=$1 kit=$2 host=$3 name description allowed
  name=$(host_name "$kit")
  case $kit in
  orvana) description="Orvana signing kit" ;;
  daviro) description="Daviro enrollment kit" ;;
  esac
  # The path goes into JSON as it stands: refuse what would need escaping rather than guess.
  case $host in
  /*) ;;
  *)
    echo "native-manifest.sh: the host path must be absolute: $host" >&2
    exit 2
    ;;
  esac
  if [[ $host == *[\"\\]* || $host =~ [[:cntrl:]] ]]; then
    echo "native-manifest.sh: the host path holds a quote, a backslash or a control character" >&2
    exit 2
  fi
  case $browser in
  chromium | chrome) allowed="\"allowed_origins\": [\"chrome-extension://$CHROMIUM_EXTENSION_ID/\"]" ;;
  firefox) allowed="\"allowed_extensions\": [\"$FIREFOX_EXTENSION_ID\"]" ;;
  *) usage ;;
  esac
  printf '{\n  "name": "%s",\n  "description": "%s",\n  "path": "%s",\n  "type": "stdio",\n  %s\n}\n' \
    "$name" "$description" "$host" "$allowed"
}

extension_id() {
  case $1 in
  chromium | chrome) echo "$CHROMIUM_EXTENSION_ID" ;;
  firefox) echo "$FIREFOX_EXTENSION_ID" ;;
  *) usage ;;
  esac
}

[ $# -ge 1 ] || usage
case $1 in
manifest) [ $# -eq 4 ] || usage; manifest "$2" "$3" "$4" ;;
dir) [ $# -eq 3 ] || usage; manifest_dir "$2" "$3" ;;
name) [ $# -eq 2 ] || usage; host_name "$2" ;;
id) [ $# -eq 2 ] || usage; extension_id "$2" ;;
*) usage ;;
esac
