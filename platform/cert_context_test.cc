/*
 * Exercises the certificate context functions against certificates built by the test CA helper
 * from a CertSpec. The tests cover parsed fields, rejection of malformed DER, reference sharing,
 * time validity, extension lookup with decoding, and the property and name functions. Each test
 * owns its context through CertHolder and checks results against values derived separately, such
 * as FromUnix times or an OpenSSL SHA-1.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/crypt32.h"
#include "platform/kernel.h"
#include "tests/support/TestCA.h"

namespace {

using venk::test::CertSpec;
using venk::test::MakeCertificate;
using Bytes = std::vector<uint8_t>;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Owns one context reference and frees it on scope exit. A failed create leaves ctx null, which
// CertFreeCertificateContext accepts. info() dereferences ctx, so tests check ctx first.
struct CertHolder {
  PCCERT_CONTEXT ctx;
  explicit CertHolder(const Bytes& der)
      : ctx(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()))) {}
  ~CertHolder() { CertFreeCertificateContext(ctx); }
  const CERT_INFO& info() const { return *ctx->pCertInfo; }
};

// Converts Unix seconds to FILETIME separately from the parser; for example, 0 becomes
// 116444736000000000 ticks. This lets the parsed times be checked for exact equality.
FILETIME FromUnix(time_t t) {
  uint64_t ticks = (static_cast<uint64_t>(t) + 11644473600ULL) * 10000000ULL;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The context must keep the input bytes, report version 2 for a v3 certificate, reverse the
// serial, expose dotted signature and key OIDs, and convert both validity times.
TEST(CertContext, ParsesTheFieldsTheQueriesRead) {
  CertSpec spec;
  spec.serial = {0x0A, 0x1B, 0x2C};
  spec.notBefore = 1614834367;  // 2021-03-04 05:06:07 UTC
  spec.notAfter = 1924963200;   // 2030-12-31 00:00:00 UTC
  Bytes der = MakeCertificate(spec);
  CertHolder cert(der);
  ASSERT_NE(cert.ctx, nullptr);
  EXPECT_EQ(Bytes(cert.ctx->pbCertEncoded, cert.ctx->pbCertEncoded + cert.ctx->cbCertEncoded), der);
  EXPECT_EQ(cert.info().dwVersion, 2u);
  const CRYPT_INTEGER_BLOB& serial = cert.info().SerialNumber;
  // Serial 0A 1B 2C is stored little-endian as 2C 1B 0A.
  EXPECT_EQ(Bytes(serial.pbData, serial.pbData + serial.cbData), (Bytes{0x2C, 0x1B, 0x0A}));
  EXPECT_STREQ(cert.info().SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
  EXPECT_STREQ(cert.info().SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
  FILETIME nb = FromUnix(spec.notBefore), na = FromUnix(spec.notAfter);
  EXPECT_EQ(cert.info().NotBefore.dwLowDateTime, nb.dwLowDateTime);
  EXPECT_EQ(cert.info().NotBefore.dwHighDateTime, nb.dwHighDateTime);
  EXPECT_EQ(cert.info().NotAfter.dwLowDateTime, na.dwLowDateTime);
  EXPECT_EQ(cert.info().NotAfter.dwHighDateTime, na.dwHighDateTime);
}

TEST(CertContext, SerialKeepsTheSignOctetOfAHighFirstByte) {
  CertSpec spec;
  spec.serial = {0x80, 0x01};  // DER content 00 80 01
  CertHolder cert(MakeCertificate(spec));
  const CRYPT_INTEGER_BLOB& serial = cert.info().SerialNumber;
  // A first byte of 0x80 needs a 00 sign octet in DER. The parser keeps that octet, so after
  // reversal it is the last byte.
  EXPECT_EQ(Bytes(serial.pbData, serial.pbData + serial.cbData), (Bytes{0x01, 0x80, 0x00}));
}

TEST(CertContext, Sm2CertificateCarriesTheSm2SignatureOid) {
  CertSpec spec;
  spec.sm2 = true;
  CertHolder cert(MakeCertificate(spec));
  ASSERT_NE(cert.ctx, nullptr);
  // Only the first 13 characters are compared, so any signature OID under that prefix passes; the
  // streamed text shows the actual OID on failure.
  EXPECT_EQ(std::strncmp(cert.info().SignatureAlgorithm.pszObjId, "1.2.156.10197", 13), 0)
      << cert.info().SignatureAlgorithm.pszObjId;
}

// Every case must fail with CRYPT_E_ASN1_BADTAG, including a valid certificate followed by one
// extra byte, which only the parser's whole-input check rejects.
TEST(CertContext, RefusesWhatIsNotOneCertificate) {
  Bytes der = MakeCertificate(CertSpec{});
  Bytes trailing = der;
  trailing.push_back(0);
  Bytes truncated(der.begin(), der.end() - 1);
  // Inputs that must not make a context.
  const struct {
    const char* name;
    Bytes bytes;
  } kInvalid[] = {
      {"empty", {}},
      {"garbage", {0x01, 0x02, 0x03}},
      {"truncated", truncated},
      {"trailing byte", trailing},
      {"huge length", {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}},
  };
  // In "huge length", 84 announces four length bytes, 7F FF FF FF, which claim far more content
  // than the six bytes given. SetLastError(0) ensures the error checked comes from this call.
  for (const auto& c : kInvalid) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(
        CertCreateCertificateContext(kEncoding, c.bytes.data(), static_cast<DWORD>(c.bytes.size())),
        nullptr);
    EXPECT_EQ(static_cast<HRESULT>(GetLastError()), CRYPT_E_ASN1_BADTAG);
  }
}

// A property set through the duplicate must stay visible through the original after the duplicate
// is freed, since both pointers name one Cert.
TEST(CertContext, DuplicatesShareOneObjectUntilTheLastFree) {
  CertHolder cert(MakeCertificate(CertSpec{}));
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(cert.ctx);
  EXPECT_EQ(dup, cert.ctx);
  CRYPT_DATA_BLOB name{3, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("abc"))};
  ASSERT_TRUE(CertSetCertificateContextProperty(dup, CERT_FRIENDLY_NAME_PROP_ID, 0, &name));
  CertFreeCertificateContext(dup);
  DWORD size = 0;
  EXPECT_TRUE(
      CertGetCertificateContextProperty(cert.ctx, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
  EXPECT_EQ(size, 3u);
}

// Both validity ends are inclusive; one second outside either end changes the result.
TEST(CertContext, TimeValidityComparesWithBothEnds) {
  CertSpec spec;
  spec.notBefore = 1600000000;
  spec.notAfter = 1700000000;
  CertHolder cert(MakeCertificate(spec));
  const struct {
    const char* name;
    time_t when;
    LONG expected;
  } kCases[] = {
      {"one second before", 1599999999, -1},
      {"at notBefore", 1600000000, 0},
      {"inside", 1650000000, 0},
      {"at notAfter", 1700000000, 0},
      {"one second after", 1700000001, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FILETIME ft = FromUnix(c.when);
    EXPECT_EQ(CertVerifyTimeValidity(&ft, &cert.info()), c.expected);
  }
  EXPECT_EQ(CertVerifyTimeValidity(nullptr, &cert.info()), 1);  // now is after 2023
}

// Key usage and subject key identifier through CertFindExtension and
// CryptDecodeObject with the two-call pattern.
TEST(CertContext, DecodesKeyUsageAndSubjectKeyIdentifier) {
  // firstOctet is the first byte of the decoded bit string, with digitalSignature as its top bit.
  // For example, digitalSignature, nonRepudiation and keyEncipherment give 80 + 40 + 20 = E0, and
  // keyCertSign with cRLSign gives 04 + 02 = 06. decipherOnly falls in the second byte, so alone
  // it leaves 00.
  const struct {
    const char* name;
    std::string keyUsage;
    int firstOctet;  // -1: no extension
  } kCases[] = {
      {"digital signature", "digitalSignature", 0x80},
      {"signing and encipherment", "digitalSignature,nonRepudiation,keyEncipherment", 0xE0},
      {"CA", "keyCertSign,cRLSign", 0x06},
      {"decipher only", "keyAgreement,decipherOnly", 0x08},
      {"only decipher only", "decipherOnly", 0x00},
      {"none", "", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertSpec spec;
    spec.keyUsage = c.keyUsage;
    CertHolder cert(MakeCertificate(spec));
    CERT_EXTENSION* ext =
        CertFindExtension(szOID_KEY_USAGE, cert.info().cExtension, cert.info().rgExtension);
    if (c.firstOctet < 0) {
      EXPECT_EQ(ext, nullptr);
      continue;
    }
    ASSERT_NE(ext, nullptr);
    // The test expects the helper to mark key usage critical and the parser to carry that flag
    // through.
    EXPECT_TRUE(ext->fCritical);
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObject(kEncoding, X509_KEY_USAGE, ext->Value.pbData, ext->Value.cbData,
                                  0, nullptr, &size));
    // A uint64_t vector rounds size up to whole 8-byte words and aligns the buffer for the
    // structure the decoder writes.
    std::vector<uint64_t> buffer((size + 7) / 8);
    ASSERT_TRUE(CryptDecodeObject(kEncoding, X509_KEY_USAGE, ext->Value.pbData, ext->Value.cbData,
                                  0, buffer.data(), &size));
    const auto* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(buffer.data());
    int first = bits->cbData ? bits->pbData[0] : 0;
    EXPECT_EQ(first, c.firstOctet);
  }

  CertSpec spec;
  spec.subjectKeyId = {1, 2, 3, 4, 5};
  CertHolder cert(MakeCertificate(spec));
  CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, cert.info().cExtension,
                                          cert.info().rgExtension);
  ASSERT_NE(ext, nullptr);
  DWORD size = 0;
  ASSERT_TRUE(CryptDecodeObject(kEncoding, szOID_SUBJECT_KEY_IDENTIFIER, ext->Value.pbData,
                                ext->Value.cbData, 0, nullptr, &size));
  std::vector<uint64_t> buffer((size + 7) / 8);
  // One byte short must fail with ERROR_MORE_DATA and write back the full needed size.
  DWORD tooSmall = size - 1;
  EXPECT_FALSE(CryptDecodeObject(kEncoding, X509_OCTET_STRING, ext->Value.pbData, ext->Value.cbData,
                                 0, buffer.data(), &tooSmall));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(tooSmall, size);
  ASSERT_TRUE(CryptDecodeObject(kEncoding, X509_OCTET_STRING, ext->Value.pbData, ext->Value.cbData,
                                0, buffer.data(), &size));
  const auto* id = reinterpret_cast<const CRYPT_DATA_BLOB*>(buffer.data());
  EXPECT_EQ(Bytes(id->pbData, id->pbData + id->cbData), (Bytes{1, 2, 3, 4, 5}));
}

TEST(CertContext, DecoderRefusesMalformedInput) {
  DWORD size = 0;
  // Inputs and types the decoder must refuse, with the error it gives.
  const struct {
    const char* name;
    LPCSTR type;
    Bytes bytes;
    HRESULT error;
  } kInvalid[] = {
      {"wrong tag", X509_KEY_USAGE, {0x04, 0x01, 0x00}, CRYPT_E_ASN1_BADTAG},
      {"length past end", X509_OCTET_STRING, {0x04, 0x05, 0x00}, CRYPT_E_ASN1_BADTAG},
      {"trailing", X509_OCTET_STRING, {0x04, 0x01, 0x00, 0x00}, CRYPT_E_ASN1_CORRUPT},
      {"unknown type", StructTypeId(999), {0x04, 0x00}, static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)},
  };
  // Tag 04 is an OCTET STRING where key usage needs a BIT STRING, and 04 05 00 claims five content
  // bytes but has one. A trailing 00 after a complete value counts as corrupt rather than as a bad
  // tag.
  for (const auto& c : kInvalid) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CryptDecodeObject(kEncoding, c.type, c.bytes.data(),
                                   static_cast<DWORD>(c.bytes.size()), 0, nullptr, &size));
    EXPECT_EQ(static_cast<HRESULT>(GetLastError()), c.error);
  }
}

// Key-provider info must round-trip with the size protocol, and the unpacked strings and parameter
// data must be copies placed in the caller's buffer. A buffer of only sizeof(CRYPT_KEY_PROV_INFO)
// is too small because the strings and data follow the struct.
TEST(CertContext, KeyProviderPropertyRoundTrips) {
  CertHolder cert(MakeCertificate(CertSpec{}));
  DWORD size = 0;
  EXPECT_FALSE(
      CertGetCertificateContextProperty(cert.ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), CRYPT_E_NOT_FOUND);

  BYTE paramData[] = {9, 8, 7};
  CRYPT_KEY_PROV_PARAM param{42, paramData, 3, 1};
  std::u16string container = u"容器-1", provider = u"Test Provider";
  // In order: container, provider, provider type 24, flags 0, one parameter, the parameter array,
  // key spec 2.
  CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), 24, 0, 1, &param, 2};
  ASSERT_TRUE(CertSetCertificateContextProperty(cert.ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  ASSERT_TRUE(
      CertGetCertificateContextProperty(cert.ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<uint64_t> buffer((size + 7) / 8);
  DWORD small = sizeof(CRYPT_KEY_PROV_INFO);
  EXPECT_FALSE(CertGetCertificateContextProperty(cert.ctx, CERT_KEY_PROV_INFO_PROP_ID,
                                                 buffer.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, size);
  ASSERT_TRUE(CertGetCertificateContextProperty(cert.ctx, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(),
                                                &size));
  const auto* got = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  EXPECT_EQ(std::u16string(got->pwszContainerName), container);
  EXPECT_EQ(std::u16string(got->pwszProvName), provider);
  EXPECT_EQ(got->dwProvType, 24u);
  EXPECT_EQ(got->dwKeySpec, 2u);
  ASSERT_EQ(got->cProvParam, 1u);
  EXPECT_EQ(got->rgProvParam[0].dwParam, 42u);
  EXPECT_EQ(Bytes(got->rgProvParam[0].pbData, got->rgProvParam[0].pbData + 3), (Bytes{9, 8, 7}));
  // Every pointer lies inside the caller's buffer.
  const auto* lo = reinterpret_cast<const BYTE*>(buffer.data());
  for (const void* p : {static_cast<const void*>(got->pwszContainerName),
                        static_cast<const void*>(got->pwszProvName),
                        static_cast<const void*>(got->rgProvParam[0].pbData)}) {
    EXPECT_GE(static_cast<const BYTE*>(p), lo);
    EXPECT_LT(static_cast<const BYTE*>(p), lo + size);
  }

  // Setting with null data removes the property, so the following size query fails.
  ASSERT_TRUE(CertSetCertificateContextProperty(cert.ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
  EXPECT_FALSE(
      CertGetCertificateContextProperty(cert.ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
}

// The hash property must equal a separately computed OpenSSL SHA-1 of the same DER, and the setter
// must refuse to overwrite it.
TEST(CertContext, HashPropertyIsTheSha1OfTheEncoding) {
  Bytes der = MakeCertificate(CertSpec{});
  CertHolder cert(der);
  BYTE hash[20];
  DWORD size = sizeof(hash);
  ASSERT_TRUE(CertGetCertificateContextProperty(cert.ctx, CERT_SHA1_HASH_PROP_ID, hash, &size));
  BYTE expected[20];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), expected, &n, EVP_sha1(), nullptr);
  EXPECT_EQ(std::memcmp(hash, expected, 20), 0);
  CRYPT_DATA_BLOB blob{20, hash};
  EXPECT_FALSE(CertSetCertificateContextProperty(cert.ctx, CERT_SHA1_HASH_PROP_ID, 0, &blob));
}

// a and b share a subject. The test expects a's default issuer to equal its subject byte for byte,
// while b's issuer, CN=Other, differs.
TEST(CertContext, CompareNameIsByteEquality) {
  CertSpec a;
  a.subject = {{{"CN", "Same"}}};
  CertSpec b = a;
  b.issuer = {{{"CN", "Other"}}};
  CertHolder ca(MakeCertificate(a)), cb(MakeCertificate(b));
  EXPECT_TRUE(CertCompareCertificateName(kEncoding, &ca.info().Subject, &cb.info().Subject));
  EXPECT_TRUE(CertCompareCertificateName(kEncoding, &ca.info().Issuer, &ca.info().Subject));
  EXPECT_FALSE(CertCompareCertificateName(kEncoding, &cb.info().Issuer, &cb.info().Subject));
}

}  // namespace
