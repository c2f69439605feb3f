#!/usr/bin/env bash
# Makes the default deployment data of the CA chain installer: test hierarchies
# of our own (long-lived RSA and SM2 roots and intermediates, some expired) as
# chain documents, and lists of withdrawn CA certificates, with OpenSSL.
#
#   scripts/make_chains.sh [OUTDIR]      (default resources/chains)
#
# Every run makes new keys, so every certificate and thumbprint changes; the
# keys are thrown away. The folder's format is described in README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-resources/chains}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

valid_from=20200101000000Z
root_until=20600101000000Z
ca_until=20500101000000Z
old_from=20050101000000Z
old_until=20150101000000Z

cat >"$work/ca.cnf" <<'EOF'
[ ca ]
default_ca = ca_default
[ ca_default ]
dir = .
database = $ENV::CADB
new_certs_dir = $ENV::CANEW
serial = $ENV::CASERIAL
policy = policy_any
unique_subject = no
email_in_dn = no
copy_extensions = none
preserve = yes
[ policy_any ]
countryName = optional
organizationName = optional
commonName = supplied
[ root_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ issuing_ext ]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

# issue ID CN FAMILY(rsa|sm2) ISSUER_ID(-: self-signed) FROM UNTIL: ID.pem in $work.
issue() {
  local id=$1 cn=$2 family=$3 issuer=$4 from=$5 until=$6
  local key="$work/$id.key" csr="$work/$id.csr" md=sha256 ext=issuing_ext sigopt=()
  if [ "$family" = sm2 ]; then
    openssl genpkey -algorithm SM2 -out "$key" 2>/dev/null
    md=sm3
    # Signatures with the default user ID, as verifiers expect.
    sigopt=(-sigopt distid:1234567812345678)
  else
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$key" 2>/dev/null
  fi
  printf '%s' "$cn" >"$work/$id.cn"
  openssl req -new -key "$key" -subj "/C=CN/O=Venk Test/CN=$cn" -"$md" -out "$csr" 2>/dev/null
  export CADB="$work/index.txt" CANEW="$work" CASERIAL="$work/serial"
  : >"$CADB"
  # A random positive serial of 8 bytes.
  printf '%x%s\n' $((RANDOM % 7 + 1)) "$(openssl rand -hex 8 | cut -c2-)" >"$CASERIAL"
  local signer=(-keyfile "$work/$issuer.key" -cert "$work/$issuer.pem")
  if [ "$issuer" = - ]; then
    signer=(-selfsign -keyfile "$key")
    ext=root_ext
  fi
  (cd "$work" && openssl ca -batch -config ca.cnf -notext -md "$md" "${sigopt[@]}" \
    "${signer[@]}" -extensions "$ext" -startdate "$from" -enddate "$until" \
    -in "$csr" -out "$work/$id.pem" 2>/dev/null)
}

thumbprint() { openssl x509 -in "$work/$1.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'; }
serial() { openssl x509 -in "$work/$1.pem" -noout -serial | sed 's/.*=//'; }
dn() { printf 'CN=%s, O=Venk Test, C=CN' "$(cat "$work/$1.cn")"; }

# The registry record of a root: the SHA-1 property (3), then the certificate
# (32), each as identifier, 1 and length (32-bit little-endian) and the data.
le32() {
  local v=$1 i
  for i in 0 8 16 24; do printf "\\x$(printf %02x $((v >> i & 255)))"; done
}
record() {
  local der="$work/$1.der"
  openssl x509 -in "$work/$1.pem" -outform DER -out "$der"
  {
    le32 3; le32 1; le32 20
    printf "$(thumbprint "$1" | sed 's/../\\x&/g')"
    le32 32; le32 1; le32 "$(stat -c %s "$der")"
    cat "$der"
  } | base64 -w0
}

# document FILE "ROOT_IDS" "BUNDLE_IDS": FILE.xml, and the same certificates as
# FILE.roots.pem and FILE.bundle.pem, in document order.
document() {
  local file=$1 roots=$2 bundle=$3 r b
  for b in $bundle; do cat "$work/$b.pem"; done >"$work/bundle.pem"
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n'
    printf '<!-- Test hierarchy made by scripts/make_chains.sh -->\n'
    printf '<root>\n  <RootCACertificate>\n'
    for r in $roots; do
      printf '    <Certificate SerialNum="%s" SubjectDN="%s">\n' "$(serial "$r")" "$(dn "$r")"
      printf '      <ImportPath>SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates</ImportPath>\n'
      printf '      <EntryPoint>%s</EntryPoint>\n' "$(thumbprint "$r")"
      printf '      <Content>%s</Content>\n' "$(record "$r")"
      printf '    </Certificate>\n'
    done
    printf '  </RootCACertificate>\n  <P7bContent>'
    openssl crl2pkcs7 -nocrl -certfile "$work/bundle.pem" -outform DER | base64 -w0
    printf '</P7bContent>\n</root>\n'
  } >"$out/$file.xml"
  for r in $roots; do cat "$work/$r.pem"; done >"$out/$file.roots.pem"
  cp "$work/bundle.pem" "$out/$file.bundle.pem"
}

# hierarchy FILE FAMILY LABEL VALID_ROOTS: that many long-lived roots, each with
# an issuing CA, one expired root with its expired issuing CA, and one issuing
# CA that expired under a valid root. The bundle carries every issuing CA and
# the first root.
hierarchy() {
  local file=$1 family=$2 label=$3 n=$4 i roots="" bundle=""
  local up=${family^^}
  for ((i = 1; i <= n; i++)); do
    issue "$file-root$i" "Venk $up $label Root CA $i" "$family" - $valid_from $root_until
    issue "$file-ca$i" "Venk $up $label Issuing CA $i" "$family" "$file-root$i" $valid_from $ca_until
    roots+=" $file-root$i"
    bundle+=" $file-ca$i"
  done
  issue "$file-oldroot" "Venk $up $label Root CA 2005" "$family" - $old_from $old_until
  issue "$file-oldca" "Venk $up $label Issuing CA 2005" "$family" "$file-oldroot" $old_from $old_until
  issue "$file-lapsed" "Venk $up $label Issuing CA 2005-1" "$family" "$file-root1" $old_from $old_until
  document "$file" "$roots $file-oldroot" "$file-root1$bundle $file-oldca $file-lapsed"
}

hierarchy rsa-production rsa Production 2
hierarchy rsa-test rsa Test 2
hierarchy sm2-production sm2 Production 3
hierarchy sm2-test sm2 Test 2

# withdrawn FILE FAMILY "ORDER": withdrawn hierarchies, one entry a line in the
# given order of kinds ("i" intermediate, "r" root; a root closes its hierarchy).
withdrawn() {
  local file=$1 family=$2 order=$3 h=1 n=0 kind lines=() pending=() id
  local up=${family^^}
  issue "$file-r$h" "Venk Withdrawn $up Root CA $h" "$family" - $valid_from $root_until
  for kind in $order; do
    if [ "$kind" = i ]; then
      n=$((n + 1))
      id="$file-r$h-i$n"
      issue "$id" "Venk Withdrawn $up Issuing CA $h.$n" "$family" "$file-r$h" $valid_from $ca_until
      lines+=("intermediate	$(dn "$file-r$h")	$(serial "$id")	$(dn "$id")")
      pending+=("$id")
    else
      lines+=("root	$(dn "$file-r$h")	$(thumbprint "$file-r$h")	$(serial "$file-r$h")")
      pending+=("$file-r$h")
      h=$((h + 1))
      n=0
      issue "$file-r$h" "Venk Withdrawn $up Root CA $h" "$family" - $valid_from $root_until
    fi
  done
  {
    printf '# Withdrawn %s CA certificates: made by scripts/make_chains.sh.\n' "$up"
    printf '# intermediate<TAB>issuer<TAB>serial<TAB>subject | root<TAB>name<TAB>SHA-1 thumbprint<TAB>serial\n'
    printf '%s\n' "${lines[@]}"
  } >"$out/$file.txt"
  for id in "${pending[@]}"; do cat "$work/$id.pem"; done >"$out/$file.pem"
}

withdrawn withdrawn-rsa rsa "i r i r i r i i r"
withdrawn withdrawn-sm2 sm2 "i i r i r i i r"
echo "chain data written to $out"
