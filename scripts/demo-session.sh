#!/usr/bin/env bash
# The signing host's session of scripts/demo.sh, on whatever state the environment names
# (VENK_USER_HOME and the others, or the programs' defaults): the keys and certificates of
# demo-state.sh beside it, then a page's requests over real frames (through nmclient), each
# signature checked by OpenSSL.
# Exits 1 when a signature does not verify.
#   demo-session.sh VENKCTL NMCLIENT SIGNING-HOST   (absolute paths)
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: demo-session.sh VENKCTL NMCLIENT SIGNING-HOST" >&2
  exit 2
fi
venkctl=$1 nmclient=$2 host=$3
here=$(cd "$(dirname "$0")" && pwd)
unset DISPLAY WAYLAND_DISPLAY  # one candidate per selection: no dialog needed
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$here/demo-state.sh" "$venkctl"
sm2csp="Quilm SM2 Token Cryptographic Service Provider"

message='Pay 100 to Demo'
printf '%s' "$message" > message.txt
digest=$(openssl dgst -sha256 -binary message.txt | base64 -w0)
cat > requests <<JSON
{"function":"GetVersion","params":[],"randomId":"1"}
{"function":"SelectCertificate","params":["CN=Demo RSA Signer","","",""],"randomId":"2"}
{"function":"GetSignCertInfo","params":["SubjectDN"],"randomId":"3"}
{"function":"GetSignCertInfo","params":["SerialNumber"],"randomId":"4"}
{"function":"GetSignCertInfo","params":["CSPName"],"randomId":"5"}
{"function":"GetSignCertInfo","params":["CertTimeTo"],"randomId":"6"}
{"function":"SignMsgPKCS7","params":["$message","SHA-256",true],"randomId":"7"}
{"function":"SignMsgPKCS7","params":["$message","SHA-1",false],"randomId":"8"}
{"function":"SignHashMsgPKCS7Detached","params":["$digest","SHA-256"],"randomId":"9"}
{"function":"SelectCertificate","params":["CN=Demo SM2 Signer","","","$sm2csp"],"randomId":"10"}
{"function":"GetSignCertInfo","params":["CertType"],"randomId":"11"}
{"function":"SignMsgPKCS7","params":["$message","SM3",false],"randomId":"12"}
{"function":"GetKeyID","params":["NOKEY"],"randomId":"13"}
{"function":"GetLastErrorDesc","params":[],"randomId":"14"}
JSON
"$nmclient" "$host" < requests > answers

echo "== the session (>> request, << answer; signatures shortened)"
paste -d '\n' <(sed 's/^/>> /' requests) \
  <(sed -E 's/("result":"[A-Za-z0-9+\/]{48})[A-Za-z0-9+\/=]+"/\1..."/; s/^/<< /' answers)

result() { sed -n "s/.*\"result\":\"\\([^\"]*\\)\".*\"randomId\":\"$1\".*/\\1/p" answers; }
failed=0
check() {  # check NAME COMMAND...: runs the check, says how it went, remembers a failure
  local name=$1; shift
  if "$@"; then echo "$name: verified"; else echo "$name: FAILED" >&2; failed=1; fi
}
echo "== OpenSSL checks"
result 7 | base64 -d > attached.der
check "RSA SHA-256 attached, content matches" sh -c \
  'openssl cms -verify -binary -noverify -inform DER -in attached.der -out attached.out 2>/dev/null &&
   cmp -s attached.out message.txt'
result 8 | base64 -d > detached.der
check "RSA SHA-1 detached" sh -c \
  'openssl cms -verify -binary -noverify -inform DER -in detached.der -content message.txt \
     -out /dev/null 2>/dev/null'
result 9 | base64 -d > hash.der
check "RSA SHA-256 hash signed by the page's digest" sh -c \
  'openssl cms -verify -binary -noverify -inform DER -in hash.der -content message.txt \
     -out /dev/null 2>/dev/null'
result 12 | base64 -d > sm2.der
check "SM2 with SM3 (ID 1234567812345678)" sh -c \
  'offset=$(openssl asn1parse -inform DER -in sm2.der | grep "OCTET STRING" | tail -1 | cut -d: -f1) &&
   [ -n "$offset" ] &&
   openssl asn1parse -inform DER -in sm2.der -strparse "$offset" -noout -out sm2sig.der &&
   openssl pkeyutl -verify -rawin -digest sm3 -pubin -inkey sm2pub.pem -in message.txt \
     -sigfile sm2sig.der -pkeyopt distid:1234567812345678 >/dev/null'
if ((failed)); then
  echo "demo FAILED: a signature did not verify" >&2
  exit 1
fi
echo "== all signatures verified"
