#!/usr/bin/env bash
# Sets up, builds and runs the signing host on a throw-away state: a test CA,
# an RSA certificate in a software CSP and an SM2 certificate in the SM2 token,
# then a page's session over real frames, each signature checked by OpenSSL.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target OrvanaHost.Hestor.x86 DaviroHost.Quilm.x86 venkctl nmclient >/dev/null

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export VENK_USER_HOME=$state/user VENK_MACHINE_HOME=$state/machine VENK_SYSTEM_DIR=$state/system
mkdir -p "$VENK_USER_HOME" "$VENK_MACHINE_HOME" "$VENK_SYSTEM_DIR"
scripts/demo-session.sh "$PWD/build/tools/venkctl" "$PWD/build/tools/nmclient" \
  "$PWD/build/nmhost/OrvanaHost.Hestor.x86"
