// RSA signing through the agent: every output is checked by OpenSSL, both as
// a structure (d2i_PKCS7) and as a signature (the cms command line).
#include <openssl/ec.h>
#include <openssl/pkcs7.h>

#include "Orvana/PKCS7Sign.h"
#include "Orvana/PKCS7SignInternal.h"
#include "Orvana/SignTesting.h"
#include "foundation/ResultCodes.h"
#include "platform/kernel.h"
#include "resources/Resources.h"

namespace {

using orvana::CCryptoAgent;
using orvana::CCryptoAgentTestAccess;
using venk::test::Bytes;
using venk::test::CertSpec;

// Signs with an RSA key through CCryptoAgent's PKCS#7 methods and checks every Base64 answer with
// OpenSSL, both field by field through ExpectRsaStructure and as a signature through the cms
// command line. The RsaSigning fixture builds a certificate, imports its key into the software
// CSP, finds the certificate again in the personal store and selects it in the agent, in that
// order. A signing test then needs only to call the agent. NoSelection covers an agent with no
// certificate selected, and the last tests call the helper functions for hash names, OIDs, OID
// encoding and ECDSA values directly.
constexpr HRESULT kCertNotReady = MakeHr(0xA0072001);
// On the hash path a null or empty hash name yields this code, while the message path yields
// E_INVALIDARG for the same inputs (see RefusedInputs).
constexpr HRESULT kInvalidHashAlg = MakeHr(0xA0072020);

// Cycles 'a'..'z', so length 28 gives "abc…zab". Each character is one UTF-8 byte, so the length
// is also the exact number of bytes signed.
std::u16string AsciiText(size_t length) {
  std::u16string text(length, u'a');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
  return text;
}

// OIDs that the SignedData must carry for a hash: one for digestAlgorithms and digest_alg, one for
// digest_enc_alg.
struct Expected {
  const char* digestOid;
  const char* signatureOid;
};
// With SHA-1 the signature algorithm is plain rsaEncryption, while SHA-256 uses the combined
// sha256WithRSAEncryption; both rows are checked as written.
const Expected kSha1 = {"1.3.14.3.2.26", "1.2.840.113549.1.1.1"};
const Expected kSha256 = {"2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"};

// Passes nullptr for the OID output and reads only the parameter type. An absent parameter reports
// V_ASN1_UNDEF and fails, so an explicit NULL is required.
bool IsNullParameter(const X509_ALGOR* alg) {
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(nullptr, &type, &value, alg);
  return type == V_ASN1_NULL;
}

// The SignedData of the RSA form, element by element.
void ExpectRsaStructure(const Bytes& der, const Bytes& certDer, const Expected& expected,
                        const std::string* content) {
  const unsigned char* p = der.data();
  // d2i_PKCS7 advances p past what it consumed, which lets the next check detect bytes left over
  // after the structure.
  UniquePkcs7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(p7);
  ASSERT_EQ(p, der.data() + der.size()) << "trailing bytes";
  unsigned char* again = nullptr;
  // i2d always emits DER, so requiring the re-encoding to equal the input byte for byte is how the
  // test checks that the agent produced DER.
  int againLength = i2d_PKCS7(p7.get(), &again);
  EXPECT_EQ(Bytes(again, again + againLength), der) << "not DER";
  OPENSSL_free(again);

  EXPECT_EQ(venk::test::ObjText(p7->type), "1.2.840.113549.1.7.2");
  const PKCS7_SIGNED* sd = p7->d.sign;
  // SignedData version 1, which fits signers identified by issuer and serial number.
  EXPECT_EQ(ASN1_INTEGER_get(sd->version), 1);
  ASSERT_EQ(sk_X509_ALGOR_num(sd->md_algs), 1);
  const X509_ALGOR* mdAlg = sk_X509_ALGOR_value(sd->md_algs, 0);
  EXPECT_EQ(venk::test::ObjText(mdAlg->algorithm), expected.digestOid);
  EXPECT_TRUE(IsNullParameter(mdAlg));

  EXPECT_EQ(venk::test::ObjText(sd->contents->type), "1.2.840.113549.1.7.1");
  // When attached, the eContent octet string must be exactly the UTF-8 bytes of the message. When
  // detached, the content pointer is absent.
  if (content) {
    ASSERT_NE(sd->contents->d.data, nullptr);
    const ASN1_OCTET_STRING* data = sd->contents->d.data;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                          static_cast<size_t>(ASN1_STRING_length(data))),
              *content);
  } else {
    EXPECT_EQ(sd->contents->d.data, nullptr);
  }

  // Exactly one certificate, byte-identical to the signer's own. sk_*_num returns -1 for a missing
  // stack, so -1 here means the CRLs field is absent, not merely empty.
  ASSERT_EQ(sk_X509_num(sd->cert), 1);
  unsigned char* certOut = nullptr;
  int certLength = i2d_X509(sk_X509_value(sd->cert, 0), &certOut);
  EXPECT_EQ(Bytes(certOut, certOut + certLength), certDer);
  OPENSSL_free(certOut);
  EXPECT_EQ(sk_X509_CRL_num(sd->crl), -1) << "no CRLs element";

  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(sd->signer_info), 1);
  const PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
  UniqueX509 cert = venk::test::ParseX509(certDer);
  EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
  // The signer is identified by the certificate's issuer and serial. The fixture's serial 00 9A 10
  // 01 keeps its leading zero, so this comparison also shows the serial is carried as a positive
  // INTEGER.
  EXPECT_EQ(X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(cert.get())), 0);
  EXPECT_EQ(venk::test::ObjText(si->digest_alg->algorithm), expected.digestOid);
  // No signed attributes, so the signature covers the content digest directly and not an attribute
  // set.
  EXPECT_EQ(sk_X509_ATTRIBUTE_num(si->auth_attr), -1) << "signed attributes present";
  EXPECT_EQ(venk::test::ObjText(si->digest_enc_alg->algorithm), expected.signatureOid);
  // 256 bytes is the signature length of a 2048-bit RSA modulus.
  EXPECT_EQ(ASN1_STRING_length(si->enc_digest), 256);
  EXPECT_EQ(sk_X509_ATTRIBUTE_num(si->unauth_attr), -1);
}

class RsaSigning : public venk::test::CertFixture {
 protected:
  // ASSERT_NO_FATAL_FAILURE stops SetUp when the import fails, so no test runs without a key in
  // the "rsa-sign" container.
  void SetUp() override {
    CertSpec spec;
    spec.subject = {{{"CN", "Signer"}}, {{"O", "Orvana Test"}}};
    spec.issuer = {{{"CN", "Issuing CA"}}};
    // 0x9A has its top bit set, and the leading 0x00 keeps the serial a positive INTEGER.
    spec.serial = {0x00, 0x9A, 0x10, 0x01};
    spec.keyUsage = "digitalSignature";
    certDer_ = venk::test::MakeCertificate(spec);
    ASSERT_NO_FATAL_FAILURE(Import(venk::test::kSoftwareCsp, certDer_, "rsa-sign", AT_SIGNATURE));
    cert_ = FromMyStore(certDer_);
    ASSERT_TRUE(cert_);
    // The store context is used here rather than a parsed one because only the store's context
    // carries the key-provider record the agent needs.
    CCryptoAgentTestAccess::SelectStoreCertificate(agent_, cert_.get());
  }

  // The fixture's state directory; OpensslCmsVerifies works inside it.
  std::string Dir() const { return state_.root(); }

  // The personal store's context of the certificate, with its key-provider record.
  static UniqueCertContext FromMyStore(const Bytes& der) {
    // Compares whole DER encodings. It returns null when the store cannot be opened or holds no
    // matching certificate. Each CertEnumCertificatesInStore call frees the previous context, so
    // only the context returned here is left to release.
    UniqueCertStore store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
    for (PCCERT_CONTEXT c = store ? CertEnumCertificatesInStore(store.get(), nullptr) : nullptr; c;
         c = CertEnumCertificatesInStore(store.get(), c)) {
      // Leaving the enumeration early: its current context is ours to release.
      if (Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der)
        return UniqueCertContext(c);
    }
    return nullptr;
  }

  Bytes certDer_;
  UniqueCertContext cert_;
  CCryptoAgent agent_;
};

TEST_F(RsaSigning, MessagesVerifyWithOpenssl) {
  const std::u16string nonAscii = u"签名 Prüfung – テスト ✓ 𝄞";
  struct Case {
    std::u16string message;
    const char16_t* hashAlg;
    const Expected& expected;
  };
  std::vector<Case> cases;
  // Each length is signed with both hashes, and the lengths sit on either side of 16384. Every
  // case also runs attached and detached, giving 28 signings in all.
  for (size_t length : {1u, 100u, 16383u, 16384u, 16385u, 100000u}) {
    cases.push_back({AsciiText(length), u"SHA-1", kSha1});
    cases.push_back({AsciiText(length), u"SHA-256", kSha256});
  }
  cases.push_back({nonAscii, u"SHA-256", kSha256});
  // Lower-case "sha-1" shows the hash name is matched without regard to case.
  cases.push_back({nonAscii, u"sha-1", kSha1});

  for (const Case& c : cases) {
    const std::string utf8 = venk::test::Utf8(c.message);
    for (bool attached : {true, false}) {
      SCOPED_TRACE(::testing::Message() << utf8.size() << " bytes, " << venk::test::Utf8(c.hashAlg)
                                        << (attached ? ", attached" : ", detached"));
      std::u16string result;
      ASSERT_EQ(
          agent_.SignMsgPKCS7(c.message.c_str(), c.hashAlg,
                              attached ? orvana::VARIANT_TRUE : orvana::VARIANT_FALSE, result),
          VENK_OK);
      EXPECT_EQ(CCryptoAgentTestAccess::LastError(agent_), VENK_OK);
      // The Base64 answer must be a single line without CR or LF.
      ASSERT_EQ(result.find_first_of(u"\r\n"), std::u16string::npos);
      const Bytes der = venk::test::FromBase64(result);
      ExpectRsaStructure(der, certDer_, c.expected, attached ? &utf8 : nullptr);
      // The original text goes to the verifier only for detached signatures. Attached ones must
      // verify from their own embedded content.
      EXPECT_TRUE(venk::test::OpensslCmsVerifies(Dir(), der, attached ? nullptr : &utf8, utf8));
    }
  }
}

// Verifying the signature of a digest computed by OpenSSL against the original message shows that
// the agent signed the given digest as it is.
TEST_F(RsaSigning, PrecomputedHashesVerifyWithOpenssl) {
  const std::string message = "The page hashed this message itself.";
  struct Case {
    const char16_t* hashAlg;
    const EVP_MD* md;
    const Expected& expected;
  } cases[] = {{u"SHA-1", EVP_sha1(), kSha1},
               {u"SHA-256", EVP_sha256(), kSha256},
               {u"sha-256", EVP_sha256(), kSha256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(venk::test::Utf8(c.hashAlg));
    // EVP_MD_get_size gives 20 for SHA-1 and 32 for SHA-256, so each digest has the exact length
    // its algorithm expects.
    Bytes digest(EVP_MD_get_size(c.md));
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &size, c.md, nullptr), 1);
    std::u16string result;
    ASSERT_EQ(
        agent_.SignHashMsgPKCS7Detached(venk::test::ToBase64(digest).c_str(), c.hashAlg, result),
        VENK_OK);
    const Bytes der = venk::test::FromBase64(result);
    ExpectRsaStructure(der, certDer_, c.expected, nullptr);
    EXPECT_TRUE(venk::test::OpensslCmsVerifies(Dir(), der, &message, message));
  }
}

// The verifier is not satisfied by any content.
TEST_F(RsaSigning, OtherContentDoesNotVerify) {
  std::u16string result;
  ASSERT_EQ(agent_.SignMsgPKCS7(u"signed text", u"SHA-256", orvana::VARIANT_FALSE, result),
            VENK_OK);
  // Differs from the signed text only by a trailing period.
  const std::string other = "signed text.";
  EXPECT_FALSE(
      venk::test::OpensslCmsVerifies(Dir(), venk::test::FromBase64(result), &other, other));
}

// Only -1 counts as true: any other value signs detached.
TEST_F(RsaSigning, OnlyMinusOneAttachesTheMessage) {
  const std::string message = "with or without";
  // 1 and 2 are nonzero yet still sign detached, so the check is a comparison with -1, not a test
  // for nonzero.
  for (orvana::VARIANT_BOOL withSrc : {orvana::VARIANT_BOOL(-1), orvana::VARIANT_BOOL(0),
                                       orvana::VARIANT_BOOL(1), orvana::VARIANT_BOOL(2)}) {
    SCOPED_TRACE(withSrc);
    std::u16string result;
    ASSERT_EQ(agent_.SignMsgPKCS7(u"with or without", u"SHA-256", withSrc, result), VENK_OK);
    ExpectRsaStructure(venk::test::FromBase64(result), certDer_, kSha256,
                       withSrc == -1 ? &message : nullptr);
  }
}

// Invalid inputs: result codes, an empty result and the agent's last error.
TEST_F(RsaSigning, RefusedInputs) {
  // 31 bytes is one short of a SHA-256 digest.
  const std::u16string shortDigest = venk::test::ToBase64(Bytes(31, 0x5A));
  // 20 bytes is a valid SHA-1 size, so the hash-name cases that use it fail only on the name.
  const std::u16string sha1SizedDigest = venk::test::ToBase64(Bytes(20, 0x5A));
  struct Case {
    const char* name;
    bool hashPath;  // SignHashMsgPKCS7Detached, else SignMsgPKCS7
    const char16_t* input;
    const char16_t* hashAlg;
    HRESULT expected;
  } cases[] = {
      {"null message", false, nullptr, u"SHA-256", E_INVALIDARG},
      {"empty message", false, u"", u"SHA-256", E_INVALIDARG},
      {"null hash name", false, u"text", nullptr, E_INVALIDARG},
      {"empty hash name", false, u"text", u"", E_INVALIDARG},
      {"SHA256 without hyphen", false, u"text", u"SHA256", kInvalidHashAlg},
      {"SHA1 without hyphen", false, u"text", u"SHA1", kInvalidHashAlg},
      {"MD5", false, u"text", u"MD5", kInvalidHashAlg},
      {"SHA-384 not offered", false, u"text", u"SHA-384", kInvalidHashAlg},
      {"null hash text", true, nullptr, u"SHA-256", E_INVALIDARG},
      {"empty hash text", true, u"", u"SHA-256", E_INVALIDARG},
      {"empty hash name (hash)", true, sha1SizedDigest.c_str(), u"", kInvalidHashAlg},
      {"null hash name (hash)", true, sha1SizedDigest.c_str(), nullptr, kInvalidHashAlg},
      {"unknown hash name (hash)", true, sha1SizedDigest.c_str(), u"SHA1", kInvalidHashAlg},
      {"text that decodes to nothing", true, u"!!!!", u"SHA-256", E_INVALIDARG},
      {"digest one byte short", true, shortDigest.c_str(), u"SHA-256", E_INVALIDARG},
      {"SHA-1 sized digest for SHA-256", true, sha1SizedDigest.c_str(), u"SHA-256", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset so that EXPECT_TRUE(result.empty()) shows a failing call clears the output rather
    // than leaving it untouched.
    std::u16string result = u"stale";
    const HRESULT hr = c.hashPath
                           ? agent_.SignHashMsgPKCS7Detached(c.input, c.hashAlg, result)
                           : agent_.SignMsgPKCS7(c.input, c.hashAlg, orvana::VARIANT_TRUE, result);
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(CCryptoAgentTestAccess::LastError(agent_), c.expected);
    EXPECT_TRUE(result.empty());
  }
}

// The UTF-8 entry signs exactly what the UTF-16 entry signs for the same text
// (RSA signatures are deterministic, so the outputs are equal), ill-formed
// sequences included, and refuses what it refuses.
TEST_F(RsaSigning, Utf8EntryMatchesTheWideEntry) {
  struct Case {
    const char* name;
    const char* message;
    const char* hashAlg;
  } cases[] = {
      {"ascii", "plain text", "SHA-256"},
      {"non-ascii", "\xE7\xAD\xBE\xE5\x90\x8D \xF0\x9D\x84\x9E", "sha-1"},
      {"ill-formed bytes", "bad\xFF\xC0\xAF tail \xE2\x82", "SHA-256"},
      {"encoded surrogate", "\xED\xA0\x80", "SHA-256"},
      {"empty message", "", "SHA-256"},
      {"null message", nullptr, "SHA-256"},
      {"empty hash name", "text", ""},
      {"null hash name", "text", nullptr},
      {"unknown hash name", "text", "SHA-384"},
      {"non-ascii hash name", "text", "SHA-256\xC3\xA9"},
  };
  // A null text stays null, so both entries see the same null argument. Otherwise the bytes go
  // through UTF8ToUTF16, whose output the wide entry then signs.
  auto widen = [](const char* text, std::u16string& wide) -> const char16_t* {
    if (!text) return nullptr;
    int32_t len = 0;
    EXPECT_EQ(UTF8ToUTF16(text, wide, len), S_OK);
    return wide.c_str();
  };
  for (const Case& c : cases) {
    for (orvana::VARIANT_BOOL withSrc : {orvana::VARIANT_TRUE, orvana::VARIANT_FALSE}) {
      SCOPED_TRACE(::testing::Message() << c.name << (withSrc ? ", attached" : ", detached"));
      std::u16string message, hashAlg, wideResult;
      const HRESULT wideHr = agent_.SignMsgPKCS7(widen(c.message, message),
                                                 widen(c.hashAlg, hashAlg), withSrc, wideResult);
      std::string result = "stale";
      const HRESULT hr = agent_.SignMsgPKCS7(c.message, c.hashAlg, withSrc, result);
      EXPECT_EQ(hr, wideHr);
      EXPECT_EQ(CCryptoAgentTestAccess::LastError(agent_), wideHr);
      // Base64 is ASCII, so widening each char of the UTF-8 result gives exactly the wide result
      // when both calls produced the same signature.
      EXPECT_EQ(std::u16string(result.begin(), result.end()), wideResult);
      if (FAILED(hr)) {
        EXPECT_TRUE(result.empty());
      }
    }
  }
  // The signed text is the repaired one: U+FFFD where the bytes were ill-formed.
  std::string result;
  ASSERT_EQ(agent_.SignMsgPKCS7("a\xFF", "SHA-256", orvana::VARIANT_FALSE, result), VENK_OK);
  const std::string signedText = "a\xEF\xBF\xBD";
  const Bytes der = venk::test::FromBase64(std::u16string(result.begin(), result.end()));
  EXPECT_TRUE(venk::test::OpensslCmsVerifies(Dir(), der, &signedText, signedText));
}

// A longer digest is cut to the algorithm's size by the CSP.
TEST_F(RsaSigning, LongerDigestIsCutToTheHashSize) {
  const std::string message = "cut";
  // The buffer holds 32 bytes but SHA-1 fills only the first 20, leaving 12 zero bytes.
  // Verification against the message therefore shows only the first 20 were signed.
  Bytes digest(32);
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_sha1(), nullptr),
            1);
  std::u16string result;
  ASSERT_EQ(agent_.SignHashMsgPKCS7Detached(venk::test::ToBase64(digest).c_str(), u"SHA-1", result),
            VENK_OK);
  EXPECT_TRUE(
      venk::test::OpensslCmsVerifies(Dir(), venk::test::FromBase64(result), &message, message));
}

// The key spec comes with the certificate: an exchange key signs as well.
TEST_F(RsaSigning, ExchangeKeySigns) {
  // No issuer is set, and serial 0x42 keeps it distinct from the fixture's certificate.
  CertSpec spec;
  spec.subject = {{{"CN", "Exchange Signer"}}};
  spec.serial = {0x42};
  spec.keyUsage = "digitalSignature";
  const Bytes der = venk::test::MakeCertificate(spec);
  // AT_KEYEXCHANGE: the agent must take the key spec from the certificate's provider record rather
  // than assume AT_SIGNATURE.
  ASSERT_NO_FATAL_FAILURE(Import(venk::test::kSoftwareCsp, der, "rsa-exchange", AT_KEYEXCHANGE));
  UniqueCertContext cert = FromMyStore(der);
  ASSERT_TRUE(cert);
  CCryptoAgentTestAccess::SelectStoreCertificate(agent_, cert.get());
  const std::string message = "exchange";
  std::u16string result;
  ASSERT_EQ(agent_.SignMsgPKCS7(u"exchange", u"SHA-256", orvana::VARIANT_FALSE, result), VENK_OK);
  const Bytes out = venk::test::FromBase64(result);
  ExpectRsaStructure(out, der, kSha256, nullptr);
  EXPECT_TRUE(venk::test::OpensslCmsVerifies(Dir(), out, &message, message));
}

TEST_F(RsaSigning, KeyThatIsNotTheCertificatesIsRefused) {
  // The container keeps its name but gets a new key, which no longer matches the selected
  // certificate's public key.
  ASSERT_NO_FATAL_FAILURE(
      venk::test::ReplaceSlotKey(venk::test::kSoftwareCsp, u"rsa-sign", AT_SIGNATURE));
  venk::test::ExpectKeyMismatchRefused(agent_);
}

TEST_F(RsaSigning, CertificateWithoutPrivateKeyGivesThePlatformError) {
  // A context made from the DER alone has no key-provider property, so the platform's own
  // CRYPT_E_NO_KEY_PROPERTY comes back unchanged.
  UniqueCertContext bare = venk::test::ContextOf(certDer_);
  CCryptoAgentTestAccess::SelectStoreCertificate(agent_, bare.get());
  std::u16string result;
  EXPECT_EQ(agent_.SignMsgPKCS7(u"text", u"SHA-256", orvana::VARIANT_TRUE, result),
            CRYPT_E_NO_KEY_PROPERTY);
  EXPECT_TRUE(result.empty());
}

// A front end with bounded messages: an attached signature whose answer
// cannot fit fails with its own code, before the key is touched when the
// content and certificate alone are too long; detached signatures never are.
TEST_F(RsaSigning, ResultLimit) {
  constexpr HRESULT kDataExceedsLimit = MakeHr(0xA0072024);
  constexpr size_t kLimit = 8000;
  const size_t cert = certDer_.size();
  // kLimit/4*3 = 6000 raw bytes encode to exactly 8000 Base64 characters. This assertion keeps the
  // 1000-byte case below that and keeps boundTooLong positive.
  ASSERT_LT(cert + 1000, kLimit / 4 * 3);
  // Content plus certificate comes to 6001 bytes, and ceil(6001/3)*4 = 8004 characters, four over
  // the limit.
  const size_t boundTooLong = kLimit / 4 * 3 - cert + 1;  // Base64 of both: kLimit + 4
  agent_.SetResultLimit(kLimit);
  struct Case {
    const char* name;
    size_t length;
    orvana::VARIANT_BOOL withSrc;
    HRESULT hr;
  } cases[] = {
      {"content and certificate alone too long", boundTooLong, orvana::VARIANT_TRUE,
       kDataExceedsLimit},
      {"only the whole structure too long", boundTooLong - 12, orvana::VARIANT_TRUE,
       kDataExceedsLimit},
      {"attached that fits", 1000, orvana::VARIANT_TRUE, VENK_OK},
      {"detached of a long text", 4 * kLimit, orvana::VARIANT_FALSE, VENK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string result;
    EXPECT_EQ(agent_.SignMsgPKCS7(AsciiText(c.length).c_str(), u"SHA-256", c.withSrc, result),
              c.hr);
    EXPECT_EQ(CCryptoAgentTestAccess::LastError(agent_), c.hr);
    // Only a successful call leaves a result, and no result in any case exceeds kLimit.
    EXPECT_EQ(c.hr == VENK_OK, !result.empty());
    EXPECT_LE(result.size(), kLimit);
  }

  // Without its key the agent still refuses first: nothing was signed.
  const std::string csp = venk::test::kSoftwareCsp;
  HCRYPTPROV gone = 0;
  // CRYPT_DELETEKEYSET removes the "rsa-sign" container, so from here on any attempt to sign fails
  // for lack of a key.
  ASSERT_TRUE(CryptAcquireContextW(&gone, u"rsa-sign",
                                   std::u16string(csp.begin(), csp.end()).c_str(), PROV_RSA_FULL,
                                   CRYPT_DELETEKEYSET));
  std::u16string result;
  EXPECT_EQ(agent_.SignMsgPKCS7(AsciiText(boundTooLong).c_str(), u"SHA-256", orvana::VARIANT_TRUE,
                                result),
            kDataExceedsLimit);
  // A short message does reach the missing key and fails with some other code, which shows the
  // earlier refusal came before the key was used.
  EXPECT_NE(agent_.SignMsgPKCS7(AsciiText(10).c_str(), u"SHA-256", orvana::VARIANT_TRUE, result),
            kDataExceedsLimit);
  // No bound: the plug-in's case.
  agent_.SetResultLimit(0);
  // With limit 0 the same long content is no longer refused for size; it fails later, at the
  // missing key.
  EXPECT_NE(agent_.SignMsgPKCS7(AsciiText(boundTooLong).c_str(), u"SHA-256", orvana::VARIANT_TRUE,
                                result),
            kDataExceedsLimit);
}

class NoSelection : public ::testing::Test {
 protected:
  // The address of a function-local static locates the module this test is built into. Registering
  // that module's resources lets GetLastErrorDesc find its message text.
  static void SetUpTestSuite() {
    static const int anchor = 0;
    RegisterModuleResourcesAs(GetModuleHandleFromAddress(&anchor),
                              &venk::res::OrvanaHostResources());
  }
  void SetUp() override {
    // Clearing LC_ALL and LC_MESSAGES and setting an English LANG makes the description text
    // predictable for the exact comparison below.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "en_US.UTF-8", 1);
  }
  CCryptoAgent agent_;
};

// Without a selection both methods stop before looking at the texts.
TEST_F(NoSelection, SigningNeedsACertificate) {
  std::u16string result;
  // An empty hash name and the undecodable "!!!!" would be refused on their own; getting
  // kCertNotReady shows the selection is checked first.
  EXPECT_EQ(agent_.SignMsgPKCS7(u"text", u"", orvana::VARIANT_TRUE, result), kCertNotReady);
  EXPECT_EQ(agent_.SignHashMsgPKCS7Detached(u"!!!!", u"nonsense", result), kCertNotReady);
  EXPECT_TRUE(result.empty());
  std::u16string description;
  EXPECT_EQ(agent_.GetLastErrorDesc(description), VENK_OK);
  // The description is the message text, a newline and the code in lower-case hex.
  EXPECT_EQ(description, u"Certificate is not ready.\n(0xa0072001)");
  EXPECT_EQ(CCryptoAgentTestAccess::LastError(agent_), kCertNotReady);
}

TEST_F(NoSelection, VersionLeavesOutputAndLastErrorAlone) {
  std::u16string result, version = u"front end's";
  // The result is ignored; the call only sets the last error to kCertNotReady, so the test can
  // check that GetVersion leaves it alone.
  agent_.SignMsgPKCS7(u"text", u"SHA-256", orvana::VARIANT_TRUE, result);
  EXPECT_EQ(agent_.GetVersion(version), VENK_OK);
  EXPECT_EQ(version, u"front end's");
  EXPECT_EQ(CCryptoAgentTestAccess::LastError(agent_), kCertNotReady);
}

TEST(HashAlgorithms, NamesAndIdentifiers) {
  struct NameCase {
    const char16_t* name;
    ALG_ID expected;
  } names[] = {{u"SHA-1", CALG_SHA1},
               {u"sha-1", CALG_SHA1},
               {u"SHA-256", CALG_SHA_256},
               {u"sHa-256", CALG_SHA_256},
               {u"SHA256", 0},
               {u"MD5", 0},
               {u"SHA-1 ", 0},
               {u"", 0},
               {nullptr, 0}};
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.name ? venk::test::Utf8(c.name) : "null");
    EXPECT_EQ(orvana::GetHashAlgorithmIDByName(c.name), c.expected);
  }
  struct OidCase {
    ALG_ID alg;
    const char* digest;
    const char* signature;
  } oids[] = {
      {CALG_MD5, "1.2.840.113549.2.5", "1.2.840.113549.1.1.4"},
      {CALG_SHA1, "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
      {CALG_SHA_256, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
      {CALG_SHA_384, "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
      {CALG_SHA_512, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
      {CALG_SM3, "1.2.156.10197.1.401", "1.2.156.10197.1.301.1"},
  };
  for (const OidCase& c : oids) {
    SCOPED_TRACE(c.alg);
    std::string signature, digest;
    ASSERT_TRUE(orvana::GetAlgorithmIdentifiers(signature, digest, c.alg));
    EXPECT_EQ(digest, c.digest);
    EXPECT_EQ(signature, c.signature);
  }
  std::string signature, digest;
  // CALG_RSA_SIGN is not a hash, so no identifiers exist for it.
  EXPECT_FALSE(orvana::GetAlgorithmIdentifiers(signature, digest, CALG_RSA_SIGN));
}

// SEQUENCE { OID, NULL } made from the attribute encoding.
TEST(AlgorithmIdentifier, OidFollowedByNull) {
  std::vector<uint8_t> encoded;
  DWORD length = 0;
  ASSERT_EQ(orvana::SM2EncodeOID("1.3.14.3.2.26", encoded, length), VENK_OK);
  // Only the first length bytes are compared, since the vector may be longer. The 11 bytes are a
  // SEQUENCE header, the OID's 7-byte TLV and a 2-byte NULL.
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + length),
            (Bytes{0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00}));
}

// An EC key's r and s (least significant byte first from the CSP) become the
// DER ECDSA-Sig-Value strict verifiers insist on: OpenSSL reads it back and
// encodes it again to the same bytes.
TEST(EcdsaSignatureValue, MinimalIntegersInStrictDer) {
  // Builds a 32-byte big-endian value of 0x11 bytes that starts with the given head, then reverses
  // it into the little-endian order the CSP uses.
  auto half = [](std::initializer_list<uint8_t> bigEndianHead) {
    Bytes be(32, 0x11);
    std::copy(bigEndianHead.begin(), bigEndianHead.end(), be.begin());
    return Bytes(be.rbegin(), be.rend());
  };
  struct Case {
    const char* name;
    Bytes r, s;  // as the CSP gives them
  } cases[] = {
      {"top bit set needs a zero octet", half({0x80}), half({0xFF})},
      {"leading zeros are dropped", half({0x00, 0x00, 0x7F}), half({0x00, 0x80})},
      {"a P-521 half of 66 bytes", Bytes(66, 0x01), Bytes(66, 0x02)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw signature is r followed by s, each in CSP byte order. BN_lebin2bn below reads them
    // the same way for comparison.
    Bytes raw = c.r;
    raw.insert(raw.end(), c.s.begin(), c.s.end());
    Bytes der;
    ASSERT_EQ(orvana::EcdsaSignatureValue(raw, der), S_OK);
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, OsslDeleter<ECDSA_SIG, ECDSA_SIG_free>> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    unsigned char* again = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &again);
    EXPECT_EQ(Bytes(again, again + len), der);
    OPENSSL_free(again);
    UniqueBignum r(BN_lebin2bn(c.r.data(), static_cast<int>(c.r.size()), nullptr));
    UniqueBignum s(BN_lebin2bn(c.s.data(), static_cast<int>(c.s.size()), nullptr));
    EXPECT_EQ(BN_cmp(ECDSA_SIG_get0_r(sig.get()), r.get()), 0);
    EXPECT_EQ(BN_cmp(ECDSA_SIG_get0_s(sig.get()), s.get()), 0);
  }
  Bytes der;
  // An odd total length cannot split into equal halves, and an empty input has no halves; both are
  // refused with the same code.
  EXPECT_EQ(orvana::EcdsaSignatureValue(Bytes(63, 1), der), MakeHr(0x8007000D));
  EXPECT_EQ(orvana::EcdsaSignatureValue(Bytes(), der), MakeHr(0x8007000D));
}

}  // namespace
