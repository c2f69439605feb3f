/*
 * Builds test certificates and bundles with OpenSSL. Keys come from Generate: TestRsaKey and
 * TestSm2Key make one key per family on first call and keep it for the process, while the New*
 * functions return fresh owned keys. MakeCertificate fills a v3 certificate from a CertSpec
 * through BuildName and AddExtension, signs it with the same family key it certifies, and returns
 * DER through Der. MakeBundle and ToPem reshape such DER. Every OpenSSL failure passes through
 * Check and throws std::runtime_error.
 */
#include "tests/support/TestCA.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "platform/ossl.h"

namespace venk::test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// An rsaBits of 0 leaves the family's default size, which is how SM2 keys are made. The caller
// owns the returned key.
EVP_PKEY* Generate(const char* type, int rsaBits) {
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  Check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  if (rsaBits) Check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsaBits) == 1, "rsa bits");
  Check(EVP_PKEY_generate(ctx.get(), &key) == 1, "keygen");
  return key;
}

UniqueX509Name BuildName(const TestName& rdns) {
  UniqueX509Name name(X509_NAME_new());
  for (const auto& rdn : rdns) {
    int set = 0;  // the first attribute opens an RDN, the others join it
    for (const auto& [field, value] : rdn) {
      // Values are passed as UTF-8 with length -1, so they end at their first NUL. A field name
      // OpenSSL does not know makes Check throw.
      Check(X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, set) == 1,
            "name entry");
      set = -1;
    }
  }
  return name;
}

void AddExtension(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and the subject are both the certificate itself, so any value that refers to an
  // issuer resolves against x.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// The first call sizes the encoding; the second writes it and advances p.
std::vector<uint8_t> Der(X509* x) {
  int n = i2d_X509(x, nullptr);
  Check(n > 0, "i2d");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

}  // namespace

EVP_PKEY* TestRsaKey() {
  // The key is made on first use and never freed, and every certificate of the family shares it.
  static EVP_PKEY* key = Generate("RSA", 2048);
  return key;
}

UniqueEvpPkey NewRsaKey(int bits) { return UniqueEvpPkey(Generate("RSA", bits)); }
UniqueEvpPkey NewSm2Key() { return UniqueEvpPkey(Generate("SM2", 0)); }

EVP_PKEY* TestSm2Key() {
  static EVP_PKEY* key = Generate("SM2", 0);
  return key;
}

std::vector<uint8_t> MakeCertificate(const CertSpec& spec) {
  EVP_PKEY* key = spec.sm2 ? TestSm2Key() : TestRsaKey();
  UniqueX509 x(X509_new());
  Check(x && X509_set_version(x.get(), 2) == 1, "version");
  // Serial bytes are big-endian: {0x01, 0x00} gives 256.
  BIGNUM* bn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  Check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())), "serial");
  BN_free(bn);
  UniqueX509Name subject = BuildName(spec.subject);
  // An empty issuer reuses the subject RDNs, so the certificate is self-issued.
  UniqueX509Name issuer = BuildName(spec.issuer.empty() ? spec.subject : spec.issuer);
  Check(X509_set_subject_name(x.get(), subject.get()) == 1, "subject");
  Check(X509_set_issuer_name(x.get(), issuer.get()) == 1, "issuer");
  Check(ASN1_TIME_set(X509_getm_notBefore(x.get()), spec.notBefore) != nullptr, "notBefore");
  Check(ASN1_TIME_set(X509_getm_notAfter(x.get()), spec.notAfter) != nullptr, "notAfter");
  Check(X509_set_pubkey(x.get(), key) == 1, "pubkey");
  // Key usage, when present, is always marked critical.
  if (!spec.keyUsage.empty()) AddExtension(x.get(), NID_key_usage, "critical," + spec.keyUsage);
  if (!spec.email.empty()) AddExtension(x.get(), NID_subject_alt_name, "email:" + spec.email);
  if (!spec.subjectKeyId.empty()) {
    UniqueAsn1String id(ASN1_OCTET_STRING_new());
    // The subject key identifier is the given bytes as they are, not derived from the key.
    ASN1_OCTET_STRING_set(id.get(), spec.subjectKeyId.data(),
                          static_cast<int>(spec.subjectKeyId.size()));
    Check(X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, id.get(), 0, 0) == 1, "ski");
  }
  // The certificate is signed with the key it certifies, so it verifies as self-signed even when
  // the issuer name differs.
  Check(X509_sign(x.get(), key, spec.sm2 ? EVP_sm3() : EVP_sha256()) > 0, "sign");
  return Der(x.get());
}

std::vector<uint8_t> MakeBundle(const std::vector<std::vector<uint8_t>>& certificates) {
  UniquePkcs7 p7(PKCS7_new());
  // This is a SignedData with empty data content and no signers, carrying certificates only.
  Check(p7 && PKCS7_set_type(p7.get(), NID_pkcs7_signed) == 1, "p7 type");
  Check(PKCS7_content_new(p7.get(), NID_pkcs7_data) == 1, "p7 content");
  for (const auto& der : certificates) {
    const unsigned char* p = der.data();
    // Each DER is decoded back into an X509 because PKCS7_add_certificate takes a parsed
    // certificate.
    UniqueX509 x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    Check(x && PKCS7_add_certificate(p7.get(), x.get()) == 1, "p7 add");
  }
  int n = i2d_PKCS7(p7.get(), nullptr);
  Check(n > 0, "i2d p7");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* w = out.data();
  i2d_PKCS7(p7.get(), &w);
  return out;
}

std::string ToPem(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  UniqueX509 x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  UniqueBio bio(BIO_new(BIO_s_mem()));
  Check(x && bio && PEM_write_bio_X509(bio.get(), x.get()) == 1, "pem");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace venk::test
