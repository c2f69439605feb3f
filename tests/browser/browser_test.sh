#!/usr/bin/env bash
# End-to-end test of the extension in real browsers, on a throw-away state and home folder:
# the hosts and manifests installed by install-browser.sh, the keys by demo-state.sh.
#   browser_test.sh SOURCE_DIR BUILD_DIR
# Exit 0 passed, 1 failed, 77 skipped (no browser could start).
set -euo pipefail
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
here=$src/tests/browser

# The DevTools-protocol client, installed from the lock file beside this script.
modules=$build/tests/browser-node
mkdir -p "$modules"
if ! cmp -s "$here/package-lock.json" "$modules/package-lock.json" || [ ! -d "$modules/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  (cd "$modules" && npm ci --no-audit --no-fund --silent)
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export BROWSER_TEST_DIR=$root HOME=$root/home XDG_CONFIG_HOME=$root/home/.config
export VENK_USER_HOME=$root/user VENK_MACHINE_HOME=$root/machine VENK_SYSTEM_DIR=$root/system
mkdir -p "$HOME" "$VENK_USER_HOME" "$VENK_MACHINE_HOME" "$VENK_SYSTEM_DIR" "$root/ca"
unset DISPLAY WAYLAND_DISPLAY  # one candidate per selection: no dialog
(cd "$root/ca" && "$src/scripts/demo-state.sh" "$build/tools/venkctl" >/dev/null)
"$src/scripts/install-browser.sh" --user --build "$build" >/dev/null

export INSTALL_BROWSER=$src/scripts/install-browser.sh BUILD_DIR=$build
export NODE_MODULES=$modules/node_modules EXTENSION_DIR=$src/extension EXAMPLE_DIR=$src/extension/example
CHROMIUM_EXTENSION_ID=$("$src/scripts/native-manifest.sh" id chromium)
FIREFOX_EXTENSION_ID=$("$src/scripts/native-manifest.sh" id firefox)
export CHROMIUM_EXTENSION_ID FIREFOX_EXTENSION_ID

ran=0 failed=0
for run in ${VENK_TEST_BROWSERS:-chromium firefox}; do
  start=$(date +%s)
  set +e
  node "$here/${run}_test.cjs"
  rc=$?
  set -e
  echo "$run: exit $rc after $(($(date +%s) - start)) s"
  case $rc in
  0) ran=1 ;;
  77) ;;
  *) ran=1 failed=1 ;;
  esac
done

# The uninstall takes away exactly what the install put down.
"$src/scripts/install-browser.sh" --user --uninstall >/dev/null
left=$(find "$HOME/.local/lib/venk" "$HOME/.config" "$HOME/.mozilla" \
  -name 'venk.*.json' -o -name '*Host*.x86' -o -name "$FIREFOX_EXTENSION_ID.json" 2>/dev/null || true)
if [ -n "$left" ]; then
  echo "FAILED: install-browser.sh --uninstall left: $left" >&2
  failed=1
fi
((failed)) && exit 1
((ran)) || { echo "SKIP: no browser could start on this machine"; exit 77; }
exit 0
