#!/usr/bin/env bash
# The Debian package as a person gets it: built from this build tree by scripts/package.sh,
# checked with dpkg-deb (and lintian where installed), installed into a throw-away copy of this
# machine (an overlay of / in a mount namespace of its own, so the machine itself is never
# changed), a signing session run as an ordinary user through the host that the installed
# Chromium manifest names, each signature checked by OpenSSL, then removed and purged.
# Without overlay mounts it installs onto the machine itself, only when the package is not
# installed there already, and removes it afterwards.
#   package_test.sh SOURCE_DIR BUILD_DIR
# Exit codes: 0 passed, 1 failed, 77 skipped (not root, or dpkg tools missing).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: package_test.sh SOURCE_DIR BUILD_DIR" >&2; exit 2; }
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
readonly SKIP=77

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: installing a package needs root"; exit $SKIP; fi
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack readelf setpriv unshare; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit $SKIP; }
done

work=$(mktemp -d /var/tmp/venk-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
step() { echo "== $*"; }

step "build the package"
start=$SECONDS
"$src/scripts/package.sh" "$build" "$work/out" >"$work/package.log" 2>&1 || {
  cat "$work/package.log" >&2
  fail "scripts/package.sh"
  exit 1
}
debs=("$work"/out/venk_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "one venk_*.deb expected: ${debs[*]}"; exit 1; }
deb=${debs[0]}
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, $((SECONDS - start)) s"

step "control fields"
dpkg-deb --info "$deb"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = venk ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
# Each library a program of the package links must come from a declared dependency.
dpkg-deb -x "$deb" "$work/tree"
depends=" $(field Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
while read -r soname; do
  file=$(ldconfig -p | awk -v n="$soname" '$1 == n && !found { print $NF; found = 1 }')
  [ -n "$file" ] || { fail "$soname is linked but not installed here"; continue; }
  owner=""
  for p in "$file" "$(readlink -f "$file")"; do  # dpkg knows a path with or without /usr
    for q in "$p" "${p/#\/usr\/lib\//\/lib\/}" "${p/#\/lib\//\/usr\/lib\/}"; do
      owner=$(dpkg -S "$q" 2>/dev/null | head -1 | cut -d: -f1) || true
      [ -z "$owner" ] || break 2
    done
  done
  [ -n "$owner" ] || { fail "no Debian package holds $file ($soname)"; continue; }
  [[ $depends == *" $owner "* ]] || fail "$soname comes from $owner, which Depends does not name"
done < <(find "$work/tree" -type f -exec sh -c 'readelf -d "$1" 2>/dev/null' _ {} \; |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
# Loaded when a token provider lists p11-kit's modules rather than linked.
[[ $depends == *" libp11-kit0 "* ]] || fail "Depends does not name libp11-kit0, which the programs load"

step "contents"
dpkg-deb --contents "$deb" >"$work/contents"
# Every file and link with its mode and owner; nothing else (no bundled library) is shipped.
awk '$1 !~ /^d/ { print $1, $2, $6 }' "$work/contents" | sort >"$work/files"
sort >"$work/expected" <<'EOF'
-rw-r--r-- root/root ./etc/chromium/native-messaging-hosts/venk.daviro.json
-rw-r--r-- root/root ./etc/chromium/native-messaging-hosts/venk.orvana.json
-rwxr-xr-x root/root ./usr/bin/nmclient
-rwxr-xr-x root/root ./usr/bin/venkctl
-rwxr-xr-x root/root ./usr/lib/venk/hosts/DaviroHost.Quilm.x86
-rwxr-xr-x root/root ./usr/lib/venk/hosts/OrvanaHost.Hestor.x86
-rw-r--r-- root/root ./usr/lib/venk/hosts/venk_dialogs.so
-rw-r--r-- root/root ./usr/lib/venk/plugins/npOrvana.Daviro.Quilm.so
-rw-r--r-- root/root ./usr/lib/venk/plugins/npOrvana.Hestor.x86.so
-rw-r--r-- root/root ./usr/lib/mozilla/native-messaging-hosts/venk.daviro.json
-rw-r--r-- root/root ./usr/lib/mozilla/native-messaging-hosts/venk.orvana.json
-rw-r--r-- root/root ./usr/share/doc/venk/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/venk/copyright
-rw-r--r-- root/root ./usr/share/man/man1/nmclient.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/venkctl.1.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/venk
-rw-r--r-- root/root ./usr/share/venk/chrome-native-messaging-hosts/venk.daviro.json
-rw-r--r-- root/root ./usr/share/venk/chrome-native-messaging-hosts/venk.orvana.json
EOF
diff -u "$work/expected" "$work/files" || fail "the package's files differ from the expected ones"
grep -q '^drwxr-xr-x root/root .* \./var/lib/venk/$' "$work/contents" ||
  fail "no machine state folder /var/lib/venk (0755 root)"
for f in "$work"/tree/usr/bin/* "$work"/tree/usr/lib/venk/*/*; do
  readelf -S "$f" | grep -q '\.debug_info' && fail "$f is not stripped"
done
# Every file in /etc is a conffile, and the conffiles are files of the package.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort >"$work/conffiles"
awk '$3 ~ /^\.\/etc\// { print substr($3, 2) }' "$work/files" | sort | diff -u - "$work/conffiles" ||
  fail "conffiles differ from the files in /etc"

step "manifests"
# Each names its host where the package puts it, as scripts/native-manifest.sh writes it
# (Chrome's are linked into its folder at install).
for browser in chromium chrome firefox; do
  dir=$("$src/scripts/native-manifest.sh" dir $browser system)
  [ $browser != chrome ] || dir=/usr/share/venk/chrome-native-messaging-hosts
  for kit_host in orvana:OrvanaHost.Hestor.x86 daviro:DaviroHost.Quilm.x86; do
    kit=${kit_host%%:*} host=${kit_host#*:}
    name=$("$src/scripts/native-manifest.sh" name "$kit")
    "$src/scripts/native-manifest.sh" manifest $browser "$kit" "/usr/lib/venk/hosts/$host" |
      cmp -s - "$work/tree$dir/$name.json" || fail "$dir/$name.json is not the $browser manifest of $host"
  done
done

step "lintian"
if command -v lintian >/dev/null; then
  # Errors fail the test; warnings and the rest are shown for people to judge.
  lintian --fail-on error --display-info "$deb" || fail "lintian found errors"
else
  echo "lintian is not installed: not run"
fi

# --- Installed: the rest runs in a mount namespace of its own, in the copy of the machine.
in_copy=""
if unshare --mount --propagation private true 2>/dev/null; then
  mkdir -p "$work/upper" "$work/ovlwork" "$work/root"
  if unshare --mount --propagation private \
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovlwork" "$work/root" \
    2>/dev/null; then
    in_copy=yes
  fi
fi
if [ -z "$in_copy" ]; then
  # Purging takes what the package holds and /var/lib/venk: only on a machine without them.
  clash=$(dpkg -s venk 2>/dev/null | grep -q '^Status: install' && echo "venk is installed" || true)
  for path in /var/lib/venk $(awk '$1 !~ /^d/ { print substr($6, 2) }' "$work/contents"); do
    [ -z "$clash" ] || break
    [ ! -e "$path" ] || clash="$path exists"
  done
  if [ -n "$clash" ]; then
    echo "SKIP: no overlay mounts here, and this machine is not installed on: $clash"
    ((failures == 0)) || exit 1
    exit $SKIP
  fi
  echo "no overlay mounts here: installing onto this machine, removed at the end"
fi
export VENK_PACKAGE_TEST_IN_COPY=$in_copy
unshare --mount --propagation private bash "$src/tests/package/installed_test.sh" \
  "$src" "$work" "$deb" || failures=$((failures + 1))

if ((failures)); then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "package test passed in $SECONDS s"
