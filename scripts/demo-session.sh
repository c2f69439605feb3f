#!/usr/bin/env bash
# The signing host's session of scripts/demo.sh, on whatever state the environment names
# (VENK_USER_HOME and the others, or the programs' defaults): a test CA made with OpenSSL,
# an RSA key and certificate in a software CSP and an SM2 one in the SM2 token (with venkctl),
# then a page's requests over real frames (through nmclient), each signature checked by OpenSSL.
# Exits 1 when a signature does not verify.
#   demo-session.sh VENKCTL NMCLIENT SIGNING-HOST   (absolute paths)
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: demo-session.sh VENKCTL NMCLIENT SIGNING-HOST" >&2
  exit 2
fi
venkctl=$1 nmclient=$2 host=$3
unset DISPLAY WAYLAND_DISPLAY  # one candidate per selection: no dialog needed
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
quiet() { "$@" >/dev/null 2>&1; }

echo "== test CA and certificates (OpenSSL)"
printf 'keyUsage=critical,digitalSignature\n' > leaf.ext
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout rsaca.key -subj "/C=CN/O=Demo RSA CA" \
  -days 3650 -out rsaca.pem
quiet openssl req -new -newkey rsa:2048 -nodes -keyout rsa.key -subj "/C=CN/O=Demo/CN=Demo RSA Signer" \
  -out rsa.csr
quiet openssl x509 -req -in rsa.csr -CA rsaca.pem -CAkey rsaca.key -sha256 -days 365 \
  -set_serial 0x0A1B2C -extfile leaf.ext -out rsa.pem
sm2opt=(-sm3 -sigopt distid:1234567812345678)
quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2ca.key
quiet openssl req -x509 -new -key sm2ca.key "${sm2opt[@]}" -subj "/C=CN/O=Demo SM2 CA" -days 3650 \
  -out sm2ca.pem
quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.key
quiet openssl req -new -key sm2.key "${sm2opt[@]}" -subj "/C=CN/O=Demo/CN=Demo SM2 Signer" -out sm2.csr
quiet openssl x509 -req -in sm2.csr -CA sm2ca.pem -CAkey sm2ca.key "${sm2opt[@]}" \
  -vfyopt distid:1234567812345678 -days 365 -set_serial 0x5A -extfile leaf.ext -out sm2.pem
openssl pkey -in sm2.key -pubout -out sm2pub.pem

echo "== keys into containers (venkctl)"
rsacsp="Microsoft Enhanced Cryptographic Provider v1.0"
sm2csp="Quilm SM2 Token Cryptographic Service Provider"
"$venkctl" import "$rsacsp" --key rsa.key --cert rsa.pem --container demo-rsa --keyspec 2
"$venkctl" import "$sm2csp" --key sm2.key --cert sm2.pem --container demo-sm2 --keyspec 1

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
