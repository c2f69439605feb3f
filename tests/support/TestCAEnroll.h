// The test CA's side of an enrollment, with OpenSSL alone: it reads a PKCS#10
// request of ours (single or double form; the double form's attributes have
// no SET, so the request is taken apart with OpenSSL's ASN.1 reader instead of
// its request parser), checks its signature, issues certificates from its own
// root, and for a double certificate builds the envelope that carries the
// encryption key pair it generated.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/ossl.h"
#include "tests/support/TestCA.h"  // IWYU pragma: export

namespace venk::test {

struct ReadRequest {
  UniqueX509Name subject;
  UniqueEvpPkey signKey;      // the certified key
  UniqueEvpPkey exchangeKey;  // double form only: the key the envelope is encrypted to
  std::string challenge;      // double form only
  bool sm2 = false;
};

// Reads the Base64 text a page receives (lines of 64 joined by CR LF) and
// verifies the request's signature with its own key (SM2 with the default ID).
// Throws std::runtime_error for anything it cannot read or verify.
ReadRequest ReadPkcs10(const std::string& base64);

// A CA of one family (RSA with SHA-256, or SM2 with SM3) with a self-signed root.
class IssuingCA {
 public:
  explicit IssuingCA(bool sm2);
  const std::vector<uint8_t>& root() const { return root_; }
  // An end-entity certificate for `key`, key usage given as OpenSSL's text
  // (e.g. "digitalSignature,nonRepudiation").
  std::vector<uint8_t> Issue(const X509_NAME* subject, EVP_PKEY* key, const std::string& keyUsage);

 private:
  bool sm2_;
  UniqueEvpPkey key_;
  std::vector<uint8_t> root_;
};

// An RSA key pair whose private exponent and CRT exponents fill their fields:
// the local route takes no shorter ones, as a CA for this client knows (about
// one random key in ninety has one a byte short).
UniqueEvpPkey NewFullRsaKey(int bits);

// One envelope part: SEQUENCE { INTEGER 1, OCTET STRING payload }.
std::vector<uint8_t> EnvelopePart(const std::vector<uint8_t>& payload);
// Base64 without line breaks.
std::string Base64Text(const std::vector<uint8_t>& data);

// The envelope's header and part fields, each 16 characters wide, padded
// with '0' or ' ' in front; each part text gets its terminating comma.
struct EnvelopeFields {
  long deviceType = 1;
  long encryptType = 1;
  long sessionKeyType = 306;
  char pad = '0';
  // RSA: bytes encrypted as the session key; the Triple DES key is the first
  // 24 of them (a CA may send 32).
  size_t sessionKeyBytes = 24;
};
std::string Field(long value, char pad);
std::string EnvelopeText(const EnvelopeFields& fields, const std::string& sessionPart,
                         const std::string& privatePart);

// RSA: a fresh Triple DES key encrypted with PKCS#1 v1.5 to the exchange key
// (most significant byte first), the PKCS#1 RSAPrivateKey of `issued` under
// it (ECB, PKCS#5 padding).
std::string RsaEnvelope(EVP_PKEY* exchangeKey, EVP_PKEY* issued, const EnvelopeFields& fields);
// SM2: the 32-byte private scalar of `issued` SM2-encrypted to the exchange
// key, raw C1 (64 bytes) C3 C2, or C1 C2 C3; no session key (type 0).
std::vector<uint8_t> Sm2Ciphertext(EVP_PKEY* exchangeKey, EVP_PKEY* issued, bool c1c2c3);
std::string Sm2Envelope(EVP_PKEY* exchangeKey, EVP_PKEY* issued, bool c1c2c3,
                        const EnvelopeFields& fields);

}  // namespace venk::test
