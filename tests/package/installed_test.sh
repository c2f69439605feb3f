#!/usr/bin/env bash
# The installed half of package_test.sh, run by it in a mount namespace of its own: install,
# install again over itself, a signing session as an ordinary user, remove, purge.
# With VENK_PACKAGE_TEST_IN_COPY set it works in an overlay of / (WORK/root, changes in
# WORK/upper), else on this machine itself.
#   installed_test.sh SOURCE_DIR WORK DEB
set -euo pipefail
src=$1 work=$2 deb=$3
readonly NOBODY=65534
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
step() { echo "== $*"; }

clean_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
  DEBIAN_FRONTEND=noninteractive)
if [ -n "${VENK_PACKAGE_TEST_IN_COPY:-}" ]; then
  root=$work/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovlwork" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  stage=/tmp/venk-package-test
  run() { chroot "$root" "${clean_env[@]}" "$@"; }
  echo "installing into a copy of this machine (overlay of /)"
else
  root=""
  stage=$work/stage
  run() { "${clean_env[@]}" "$@"; }
  # The machine is left as it was found: package_test.sh runs this only when venk is absent.
  trap 'dpkg --purge venk >/dev/null 2>&1 || true' EXIT
  echo "installing onto this machine"
fi
# What an ordinary user runs, with no variable naming where the state is.
as_user() { run setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups env HOME="$stage/home" "$@"; }

chmod 0755 "$work"
mkdir -p "$root$stage/home"
chmod 0755 "$root$stage"
chown $NOBODY:$NOBODY "$root$stage/home"
cp "$deb" "$src/scripts/demo-session.sh" "$src/scripts/demo-state.sh" "$root$stage/"
pkg=$stage/$(basename "$deb")
status() { run dpkg-query -W -f '${Status}' venk 2>/dev/null || true; }
mode() { stat -c '%a %U:%G' "$root$1" 2>/dev/null || echo absent; }

# A copy of a machine that has the package starts without it.
[ -z "$(status)" ] || [ "$(status)" = "unknown ok not-installed" ] || run dpkg --purge venk >/dev/null
local_skf_before=$([ -d "$root/usr/local/lib/venk" ] && echo yes || echo no)

step "apt-get install ./$(basename "$deb")"
start=$SECONDS
run apt-get install -y -q "$pkg" || { fail "apt-get install"; exit 1; }
echo "installed in $((SECONDS - start)) s"
[ "$(status)" = "install ok installed" ] || fail "status after install: $(status)"
[ "$(mode /var/lib/venk)" = "755 root:root" ] || fail "/var/lib/venk: $(mode /var/lib/venk)"
[ "$(mode /var/lib/venk/machine.db)" = "644 root:root" ] ||
  fail "/var/lib/venk/machine.db: $(mode /var/lib/venk/machine.db)"
[ -d "$root/usr/local/lib/venk" ] || fail "no folder /usr/local/lib/venk for the SKF libraries"
chrome_dir=$("$src/scripts/native-manifest.sh" dir chrome system)
for kit in orvana daviro; do
  link=$chrome_dir/$("$src/scripts/native-manifest.sh" name $kit).json
  target=$(readlink "$root$link") && [ -f "$root$target" ] || fail "no Chrome manifest $link"
done
# The chain step ran: its roots are in the machine's store, readable by every user.
roots=$(as_user /usr/bin/venkctl store list --machine ROOT) || fail "venkctl store list as a user"
echo "machine ROOT store: $(grep -c . <<<"$roots") line(s)"
[ -n "$roots" ] || fail "the machine's ROOT store is empty after install"
# The CSP list is seeded: its completion mark is in the machine's hive (or its log).
grep -aq Seeded "$root"/var/lib/venk/machine.db* || fail "the machine's CSP list was not seeded"

step "dpkg -i over the installed package"
run dpkg -i "$pkg" >/dev/null || fail "dpkg -i over itself"
[ "$(status)" = "install ok installed" ] || fail "status after reinstall: $(status)"
again=$(as_user /usr/bin/venkctl store list --machine ROOT) || true
[ "$again" = "$roots" ] || fail "the machine's ROOT store changed on reinstall"

step "signing session through the host of the Chromium manifest"
manifest=/etc/chromium/native-messaging-hosts/$("$src/scripts/native-manifest.sh" name orvana).json
host=$(sed -n 's/^ *"path": *"\(.*\)",$/\1/p' "$root$manifest")
echo "$manifest names $host"
[ -n "$host" ] && [ -x "$root$host" ] || { fail "no host program at the path $manifest names"; exit 1; }
as_user bash "$stage/demo-session.sh" /usr/bin/venkctl /usr/bin/nmclient "$host" ||
  fail "signing session through the installed host"
user_state=$stage/home/.local/share/venk
[ "$(mode "$user_state")" = "700 nobody:nogroup" ] || fail "user state $user_state: $(mode "$user_state")"

step "dpkg -r venk"
run dpkg -r venk >/dev/null || fail "dpkg -r"
[ "$(status)" = "deinstall ok config-files" ] || fail "status after remove: $(status)"
for gone in /usr/bin/venkctl /usr/bin/nmclient /usr/lib/venk "$host" \
  /usr/lib/mozilla/native-messaging-hosts/venk.orvana.json; do
  [ ! -e "$root$gone" ] || fail "$gone is left after remove"
done
[ -f "$root/var/lib/venk/machine.db" ] || fail "remove took the machine state"
[ ! -e "$root$chrome_dir/venk.orvana.json" ] && [ ! -L "$root$chrome_dir/venk.orvana.json" ] ||
  fail "the Chrome manifest link is left after remove"
[ -f "$root$user_state/user.db" ] || fail "remove took the user's state"
[ "$local_skf_before" = yes ] || [ ! -e "$root/usr/local/lib/venk" ] ||
  fail "the empty /usr/local/lib/venk is left after remove"

step "dpkg -P venk"
run dpkg -P venk >/dev/null || fail "dpkg -P"
[ "$(status)" != "deinstall ok config-files" ] && [ "$(status)" != "install ok installed" ] ||
  fail "status after purge: $(status)"
[ ! -e "$root/var/lib/venk" ] || fail "purge left /var/lib/venk"
[ ! -e "$root$manifest" ] || fail "purge left $manifest"
[ -f "$root$user_state/user.db" ] || fail "purge took the user's state"
if [ -n "$root" ]; then
  # Everything the package or its scripts wrote is gone again, but dpkg's own records; and
  # no home (root's included) was written.
  left=$(cd "$work/upper" && find . ! -type c \( -path '*venk*' -o -path './root/.local*' \
    -o -path './home/*' \) ! -path './var/lib/dpkg/*' ! -path './var/log/*' | sort)
  [ -z "$left" ] || fail "left in the machine after purge: $left"
fi

((failures == 0)) || { echo "installed package: $failures failure(s)" >&2; exit 1; }
echo "installed package: install, reinstall, signing session, remove and purge passed"
