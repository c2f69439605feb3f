#!/usr/bin/env bash
# Fills the current folder and the state named by VENK_USER_HOME / VENK_MACHINE_HOME with what
# a signing session needs: a test CA per family (OpenSSL), an RSA key and certificate in a
# software CSP and an SM2 key and certificate in the SM2 token (venkctl).
#   demo-state.sh VENKCTL
# Leaves rsaca.{key,pem}, rsa.{key,pem}, sm2ca.{key,pem}, sm2.{key,pem}, sm2pub.pem, leaf.ext.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: demo-state.sh VENKCTL" >&2; exit 2; }
venkctl=$1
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
"$venkctl" import "Microsoft Enhanced Cryptographic Provider v1.0" --key rsa.key --cert rsa.pem \
  --container demo-rsa --keyspec 2
"$venkctl" import "Quilm SM2 Token Cryptographic Service Provider" --key sm2.key --cert sm2.pem \
  --container demo-sm2 --keyspec 1
