// Certificates for tests, made with OpenSSL: RSA or SM2 keys, chosen names
// (multi-valued RDNs, UTF-8 values), serial, validity, key usage, subject key
// identifier and e-mail alternative name, signed by the subject's own key or
// by an issuer key.
#pragma once

#include <openssl/evp.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/ossl.h"

namespace venk::test {

// Relative distinguished names in encoded order; each RDN holds one or more
// (short name, UTF-8 value) pairs, e.g. {{{"C", "CN"}}, {{"O", "Org"}}}.
using TestName = std::vector<std::vector<std::pair<std::string, std::string>>>;

struct CertSpec {
  TestName subject = {{{"CN", "Test"}}};
  TestName issuer;                    // empty: the subject (self-issued)
  std::vector<uint8_t> serial = {1};  // big-endian
  time_t notBefore = time(nullptr) - 3600;
  time_t notAfter = time(nullptr) + 365 * 86400;
  std::string keyUsage;               // e.g. "digitalSignature,keyCertSign"; empty: none
  std::vector<uint8_t> subjectKeyId;  // empty: no extension
  std::string email;                  // subject alternative name; empty: none
  bool sm2 = false;                   // SM2 key, signed SM2 with SM3; else RSA, SHA-256
};

// Process-wide keys, made once (RSA 2048, SM2).
EVP_PKEY* TestRsaKey();
EVP_PKEY* TestSm2Key();
// Fresh keys of each family.
UniqueEvpPkey NewRsaKey(int bits);
UniqueEvpPkey NewSm2Key();

// The DER certificate; the subject key is the test key of the chosen family (RSA or SM2), signed
// with the same key. Throws std::runtime_error when OpenSSL fails.
std::vector<uint8_t> MakeCertificate(const CertSpec& spec);

// A PKCS#7 SignedData without signers that carries the certificates.
std::vector<uint8_t> MakeBundle(const std::vector<std::vector<uint8_t>>& certificates);

// PEM text of a DER certificate.
std::string ToPem(const std::vector<uint8_t>& der);

}  // namespace venk::test
