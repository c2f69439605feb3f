#!/usr/bin/env bash
# Sets up, builds and runs the hosts on a throw-away state, showing each
# request and its answer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export VENK_USER_HOME=$state/user VENK_MACHINE_HOME=$state/machine VENK_SYSTEM_DIR=$state/system
mkdir -p "$VENK_USER_HOME" "$VENK_MACHINE_HOME" "$VENK_SYSTEM_DIR"
build/tools/venkctl trace on --file "$state/trace.log" >/dev/null

run() {  # host, then requests one a line
  local host=$1; shift
  echo "== $(basename "$host")"
  printf '%s\n' "$@" > "$state/requests"
  paste -d '\n' <(sed 's/^/>> /' "$state/requests") \
                <(build/tools/nmclient "$host" < "$state/requests" | sed 's/^/<< /')
}

run build/nmhost/OrvanaHost.Hestor.x86 \
  '{"function":"checkHost","params":[],"randomId":"1"}' \
  '{"function":"GetVersion","params":[],"randomId":"2"}' \
  '{"function":"GetVersion","params":["unexpected"],"randomId":"3"}' \
  '{"function":"NoSuchCommand","params":[],"randomId":"4"}'
run build/nmhost/DaviroHost.Quilm.x86 \
  '{"function":"VENK_GetVersion","params":[],"randomId":"5"}' \
  '{"function":"checkHost","params":[]}'
echo "== trace lines written meanwhile: $(wc -l < "$state/trace.log")"
