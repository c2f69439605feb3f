// Certificate requests from the agent, in the CSPs a user has: every request
// is checked with OpenSSL (its command-line verifier and its DER reader), and
// the key containers with venkctl.
#include "Daviro/CertificateRequisition.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "Daviro/ChallengePassword.h"
#include "Daviro/CryptoAgent.h"
#include "Daviro/EnrollTesting.h"
#include "certificates/CertTesting.h"
#include "platform/registry.h"
#include "resources/Resources.h"

namespace {

using daviro::CCryptoAgent;
using daviro::CCryptoAgentTestAccess;
using venk::test::Bytes;
using venk::test::ContainerKeys;
using venk::test::Element;
using venk::test::Elements;
using venk::test::Tlv;

constexpr char kMicrosoft[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char kAes[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char kRsaToken[] = "Quilm RSA Token Cryptographic Service Provider";
constexpr char kSm2Token[] = "Quilm SM2 Token Cryptographic Service Provider";
// The items of this subject are expected in the request in reverse order, with the e-mail item
// first.
constexpr char16_t kDn[] = u"CN=Alice Zhang,OU=Unit,O=Org,C=CN,E=alice@example.org";

// Keeps the low byte of each UTF-16 unit. It is used only on Base64 text and GUID container names,
// which are ASCII.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class Requests : public venk::test::CertFixture {
 protected:
  void SetUp() override {
    venk::res::RegisterDaviroHostResources();
    setenv("LANG", "en_US.UTF-8", 1);
  }
  void TearDown() override { unsetenv("LANG"); }

  // Chooses the CSP, length and algorithm on the agent.
  static void Configure(CCryptoAgent& agent, const std::string& csp, LONG length,
                        const char16_t* algorithm) {
    // The CSP and length are set before the algorithm, and both calls must succeed for a case to
    // go on.
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(agent.VENK_SetCSPInfo(length, venk::test::U16(csp).c_str(), ok), S_OK);
    ASSERT_EQ(agent.VENK_SetKeyAlgorithm(algorithm, ok), S_OK);
  }
};

// The certificationRequestInfo's elements, the signature algorithm and the
// signature, after checking the request's outer layout.
struct Parsed {
  // Elements of certificationRequestInfo: version, subject, subject public key info and, in the
  // double form only, the [0] attributes.
  std::vector<Tlv> info;
  Tlv algorithm;
  Tlv signature;
};
// A request must be a SEQUENCE of exactly three elements. Anything else records a failure and
// returns an empty Parsed, whose empty info then fails the callers' size checks.
Parsed Parse(const Bytes& der) {
  Parsed p;
  std::vector<Tlv> top = Elements(Element(der).content);
  EXPECT_EQ(top.size(), 3u);
  if (top.size() != 3) return p;
  p.info = Elements(top[0].content);
  p.algorithm = top[1];
  p.signature = top[2];
  return p;
}

// Every line but the last must be exactly 64 characters and end in CRLF; the last must hold 1 to
// 64 characters with no line break after it. For example, 100 Base64 characters must come as 64,
// CRLF, 36. A trailing CRLF fails, because it leaves an empty last line.
void ExpectLinesOf64(const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    if (end == std::string::npos) {
      EXPECT_GT(line.size(), 0u);
      EXPECT_LE(line.size(), 64u);
      return;
    }
    EXPECT_EQ(line.size(), 64u);
    start = end + 2;
  }
}

// Single and double requests in each CSP, with SHA-1 or MD5 for RSA and SM3 for SM2. Each is
// checked for line layout, signature, structure, subject, key, signature algorithm and the
// container's contents.
TEST_F(Requests, VerifiedByOpenssl) {
  struct Case {
    const char* name;
    const char* csp;
    LONG length;
    bool sm2;
    int type;
    bool md5;
  } cases[] = {
      {"Microsoft SHA-1 single", kMicrosoft, 1024, false, 1, false},
      {"Microsoft SHA-1 double", kMicrosoft, 2048, false, 2, false},
      {"Microsoft MD5 single", kMicrosoft, 2048, false, 1, true},
      {"Microsoft MD5 double", kMicrosoft, 1024, false, 2, true},
      {"AES provider SHA-1 single", kAes, 2048, false, 1, false},
      {"AES provider SHA-1 double", kAes, 1024, false, 2, false},
      {"AES provider MD5 single", kAes, 1024, false, 1, true},
      {"AES provider MD5 double", kAes, 2048, false, 2, true},
      {"RSA token SHA-1 single", kRsaToken, 1024, false, 1, false},
      {"RSA token SHA-1 double", kRsaToken, 1536, false, 2, false},
      {"RSA token MD5 single", kRsaToken, 1024, false, 1, true},
      {"RSA token MD5 double", kRsaToken, 1024, false, 2, true},
      {"SM2 single", kSm2Token, 256, true, 1, false},
      {"SM2 double", kSm2Token, 256, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCryptoAgent agent;
    Configure(agent, c.csp, c.length, c.sm2 ? u"SM2" : u"rsa");
    std::u16string request;
    const HRESULT hr = c.md5 ? agent.VENK_PKCS10CertRequisitionwithMD5(kDn, c.type, 0, request)
                             : agent.VENK_PKCS10CertRequisition(kDn, c.type, 0, request);
    ASSERT_EQ(hr, S_OK) << std::hex << hr;
    const std::string text = Narrow(request);
    ExpectLinesOf64(text);

    // The Base64 text is decoded to DER for the signature and structure checks.
    const Bytes der = venk::test::DerOfBase64(text);
    // Only single requests go through the command-line request verifier; the double form is
    // covered by the signature check below.
    if (c.type == 1) {
      const auto verified = venk::test::OpensslVerifyRequest(state_.root(), text, c.sm2);
      EXPECT_EQ(verified.status, 0) << verified.output;
      EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
    }
    // Both forms: the signature over the request info, with the request's key.
    const auto signature = venk::test::OpensslVerifyRequestSignature(state_.root(), der,
                                                                     c.sm2   ? "sm3"
                                                                     : c.md5 ? "md5"
                                                                             : "sha1");
    EXPECT_EQ(signature.status, 0) << signature.output;
    EXPECT_NE(signature.output.find("Verified OK"), std::string::npos) << signature.output;

    Parsed p = Parse(der);
    ASSERT_EQ(p.info.size(), c.type == 1 ? 3u : 4u) << "attributes only in the double form";
    // The version must be INTEGER 0, encoded as 02 01 00.
    EXPECT_EQ(p.info[0].whole, (Bytes{0x02, 0x01, 0x00}));

    // Subject: the text's last item first, each in its string type.
    const unsigned char* q = p.info[1].whole.data();
    // The subject is parsed with OpenSSL and printed in stored order, so the DN text's last item,
    // the e-mail address, comes first.
    X509_NAME* name = d2i_X509_NAME(nullptr, &q, long(p.info[1].whole.size()));
    ASSERT_NE(name, nullptr);
    char line[256] = {};
    X509_NAME_oneline(name, line, sizeof(line));
    EXPECT_STREQ(line, "/emailAddress=alice@example.org/C=CN/O=Org/OU=Unit/CN=Alice Zhang");
    // Expected string types in stored order: IA5String for the e-mail, PrintableString for the
    // country, and UTF8String for O, OU and CN.
    const int expectedTypes[] = {V_ASN1_IA5STRING, V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING,
                                 V_ASN1_UTF8STRING, V_ASN1_UTF8STRING};
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))),
                expectedTypes[i]);
    X509_NAME_free(name);

    // The certified key: the one the CSP holds in the request's key slot.
    q = p.info[2].whole.data();
    // The subject public key info must parse. RSA keys must have the configured bit count; SM2
    // keys must be in the SM2 group.
    EVP_PKEY* certified = d2i_PUBKEY(nullptr, &q, long(p.info[2].whole.size()));
    ASSERT_NE(certified, nullptr);
    if (c.sm2) {
      char group[16] = {};
      size_t len = 0;
      EVP_PKEY_get_group_name(certified, group, sizeof(group), &len);
      EXPECT_STREQ(group, "SM2");
    } else {
      EXPECT_EQ(EVP_PKEY_get_bits(certified), c.length);
    }
    EVP_PKEY_free(certified);
    // One dotted OID for each case kind, in the order SM2, MD5 and SHA-1, matching the hash name
    // given to the signature check above.
    const char* hash = c.sm2   ? "1.2.156.10197.1.501"
                       : c.md5 ? "1.2.840.113549.1.1.4"
                               : "1.2.840.113549.1.1.5";
    ASN1_OBJECT* expectedOid = OBJ_txt2obj(hash, 1);
    unsigned char* oidDer = nullptr;
    const int oidLen = i2d_ASN1_OBJECT(expectedOid, &oidDer);
    Bytes algorithm(oidDer, oidDer + oidLen);
    // The algorithm's content is the OID's DER followed by an explicit NULL parameter (05 00), for
    // SM2 as well as RSA.
    algorithm.insert(algorithm.end(), {0x05, 0x00});
    EXPECT_EQ(p.algorithm.content, algorithm);
    OPENSSL_free(oidDer);
    ASN1_OBJECT_free(expectedOid);

    std::u16string container;
    ASSERT_EQ(agent.VENK_GetContainer(container), S_OK);
    // A GUID in braces is 38 characters: 32 hex digits, four hyphens and two braces.
    ASSERT_EQ(container.size(), 38u);
    EXPECT_EQ(container.front(), u'{');
    EXPECT_EQ(container.back(), u'}');
    const std::string bits = c.sm2 ? "SM2-256" : "RSA-" + std::to_string(c.length);
    // The expected ContainerKeys line is the name followed by tab-separated slots and a newline.
    // Single requests hold their one key in the exchange slot, with the configured size. Double
    // requests have a fixed-size exchange key (RSA-1024 or SM2-256) and the certified key in the
    // signature slot.
    const std::string slots =
        c.type == 1
            ? "\texchange:" + bits
            : std::string("\texchange:") + (c.sm2 ? "SM2-256" : "RSA-1024") + "\tsignature:" + bits;
    EXPECT_NE(ContainerKeys(c.csp).find(Narrow(container) + slots + "\n"), std::string::npos)
        << ContainerKeys(c.csp);

    if (c.type == 2) {
      // [0] { challengePassword, exchange key }, each value without a SET.
      ASSERT_EQ(p.info[3].tagOctet, 0xA0);
      std::vector<Tlv> attrs = Elements(p.info[3].content);
      ASSERT_EQ(attrs.size(), 2u);
      std::vector<Tlv> challenge = Elements(attrs[0].content);
      ASSERT_EQ(challenge.size(), 2u);
      EXPECT_EQ(challenge[0].content,
                (Bytes{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07}));
      // The challenge password is a PrintableString (tag 13), and the test expects its value to be
      // 572946 here.
      EXPECT_EQ(challenge[1].tagOctet, 0x13);
      EXPECT_EQ(std::string(challenge[1].content.begin(), challenge[1].content.end()), "572946");
      std::vector<Tlv> exchange = Elements(attrs[1].content);
      ASSERT_EQ(exchange.size(), 2u);
      EXPECT_EQ(exchange[0].content, (Bytes{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x3F}));
      // The second attribute's value is an OCTET STRING wrapping a SEQUENCE of INTEGER 1 and an
      // OCTET STRING that holds the exchange key.
      ASSERT_EQ(exchange[1].tagOctet, 0x04);
      std::vector<Tlv> inner = Elements(Element(exchange[1].content).content);
      ASSERT_EQ(inner.size(), 2u);
      EXPECT_EQ(inner[0].whole, (Bytes{0x02, 0x01, 0x01}));
      ASSERT_EQ(inner[1].tagOctet, 0x04);
      const Bytes& key = inner[1].content;
      // An SM2 key is 136 bytes and begins with a fixed eight-byte header. An RSA key parses as a
      // PKCS#1 RSAPublicKey of 1024 bits, the fixed exchange size.
      if (c.sm2) {
        ASSERT_EQ(key.size(), 136u);
        EXPECT_EQ(Bytes(key.begin(), key.begin() + 8),
                  (Bytes{0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
      } else {
        const unsigned char* k = key.data();
        EVP_PKEY* rsa = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &k, long(key.size()));
        ASSERT_NE(rsa, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(rsa), 1024);
        EVP_PKEY_free(rsa);
      }
    }
  }
}

// The caller's generation flags reach the certified key: CRYPT_EXPORTABLE
// lets its private key blob out, without it the key stays in its container.
TEST_F(Requests, GenerationFlagsReachTheCertifiedKey) {
  // Flags 0 and 1 (CRYPT_EXPORTABLE) on a double request, so both key slots exist afterwards.
  for (LONG flags : {0, 1}) {
    SCOPED_TRACE(flags);
    CCryptoAgent agent;
    Configure(agent, kRsaToken, 1024, u"RSA");
    std::u16string request, container;
    ASSERT_EQ(agent.VENK_PKCS10CertRequisition(u"CN=x", 2, flags, request), S_OK);
    ASSERT_EQ(agent.VENK_GetContainer(container), S_OK);
    UniqueHCryptProv prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.put(), container.c_str(),
                                     venk::test::U16(kRsaToken).c_str(), PROV_RSA_FULL, 0));
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
      UniqueHCryptKey key;
      ASSERT_TRUE(CryptGetUserKey(prov.get(), spec, key.put()));
      DWORD size = 0;
      // Only the certified signature key follows the caller's flags. The exchange key is generated
      // with flags 0 and never exports, in either run.
      const bool exportable = spec == AT_SIGNATURE && flags == 1;
      EXPECT_EQ(bool(CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size)), exportable)
          << spec;
    }
  }
}

// A key the CSP cannot generate fails with the CSP's code, and the request
// leaves no container behind.
TEST_F(Requests, UngenerableKeysLeaveNoContainer) {
  // Every case must fail with its code, clear the request, record the code as the agent's last
  // error, report no container and leave both tokens without containers.
  struct Case {
    const char* name;
    const char* csp;
    LONG length;
    const char16_t* algorithm;
    int type;
    uint32_t code;
    // Generation flags passed to the request; -1 sets every bit, including the length field, and
    // is refused before any container is made.
    LONG flags = 0;
  } cases[] = {
      {"length 0", kRsaToken, 0, u"RSA", 1, 0x80090009},
      {"negative length", kRsaToken, -2048, u"RSA", 1, 0x80090009},
      {"odd length", kRsaToken, 1025, u"RSA", 1, 0x80090009},
      {"larger than 16384", kRsaToken, 16392, u"RSA", 1, 0x80090009},
      {"beyond 16 bits, low bits 2048", kRsaToken, 0x10800, u"RSA", 1, 0x80090009},
      {"double, odd certified length", kRsaToken, 1025, u"RSA", 2, 0x80090009},
      {"SM2 of 1024 bits", kSm2Token, 1024, u"SM2", 1, 0x80090009},
      {"SM2 double of 512 bits", kSm2Token, 512, u"SM2", 2, 0x80090009},
      {"CSP not installed", "No Such CSP", 1024, u"RSA", 1, 0x80090019},
      // 2048 | flags 0x04000000 would make a 3072-bit key.
      {"flags in the length field", kRsaToken, 2048, u"RSA", 1, 0x80090009, 0x04000000},
      {"negative flags, double", kRsaToken, 1024, u"RSA", 2, 0x80090009, -1},
  };
  // Lengths 0, negative and over 65535 fail the range check before any container exists. The odd,
  // oversized and non-256 SM2 lengths pass that check, and the double case with an odd length has
  // already made its exchange key. Even so, no container may stay behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCryptoAgent agent;
    Configure(agent, c.csp, c.length, c.algorithm);
    // The outputs start as stale text, to show that a failure clears them.
    std::u16string request = u"stale", container = u"stale";
    EXPECT_EQ(uint32_t(agent.VENK_PKCS10CertRequisition(kDn, c.type, c.flags, request)), c.code);
    EXPECT_EQ(request, u"");
    EXPECT_EQ(uint32_t(CCryptoAgentTestAccess::LastError(agent)), c.code);
    EXPECT_EQ(agent.VENK_GetContainer(container), S_OK);
    EXPECT_EQ(container, u"");
    // Neither token may keep a container, including one a double request made for its exchange
    // key.
    EXPECT_EQ(ContainerKeys(kRsaToken) + ContainerKeys(kSm2Token), "");
  }
}

// The entry points check in different orders. The plain request refuses an empty DN even with no
// algorithm set. The MD5 request reports the algorithm code before looking at the DN, as the
// empty-DN SM2 case shows.
TEST_F(Requests, RefusedArguments) {
  struct Case {
    const char* name;
    const char16_t* algorithm;  // null: never set
    const char16_t* dn;
    LONG type;
    bool md5;
    uint32_t code;
  } cases[] = {
      {"type 3", u"RSA", kDn, 3, false, 0x80070057},
      {"type 0, MD5", u"RSA", kDn, 0, true, 0x80070057},
      {"empty DN whatever the algorithm", nullptr, u"", 1, false, 0x80070057},
      {"null DN", u"SM2", nullptr, 1, false, 0x80070057},
      {"MD5 with SM2 before the DN", u"SM2", u"", 1, true, 0xA0072401},
      {"MD5 without an algorithm", nullptr, kDn, 1, true, 0xA0072401},
      {"no algorithm", nullptr, kDn, 1, false, 0xA0072401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCryptoAgent agent;
    VARIANT_BOOL ok;
    ASSERT_EQ(agent.VENK_SetCSPInfo(1024, u"Quilm RSA Token Cryptographic Service Provider", ok),
              S_OK);
    if (c.algorithm) {
      ASSERT_EQ(agent.VENK_SetKeyAlgorithm(c.algorithm, ok), S_OK);
    }
    std::u16string request = u"stale";
    const HRESULT hr = c.md5 ? agent.VENK_PKCS10CertRequisitionwithMD5(c.dn, c.type, 0, request)
                             : agent.VENK_PKCS10CertRequisition(c.dn, c.type, 0, request);
    EXPECT_EQ(uint32_t(hr), c.code);
    EXPECT_EQ(request, u"");
    EXPECT_EQ(uint32_t(CCryptoAgentTestAccess::LastError(agent)), c.code);
  }
  // No refused request may create a container in the token.
  EXPECT_EQ(ContainerKeys(kRsaToken), "");
}

// A DN the encoder refuses comes back with its code; the container name of
// the previous request stays the agent's.
TEST_F(Requests, MalformedSubjectKeepsThePreviousContainer) {
  // A successful request runs first, so there is a container name to keep.
  CCryptoAgent agent;
  Configure(agent, kRsaToken, 1024, u"RSA");
  std::u16string request, first, after;
  ASSERT_EQ(agent.VENK_PKCS10CertRequisition(u"CN=first", 1, 0, request), S_OK);
  ASSERT_EQ(agent.VENK_GetContainer(first), S_OK);
  struct Case {
    const char16_t* dn;
    uint32_t code;
  } cases[] = {{u"CN=a=b", 0x80090005},
               {u"CN=a,", 0x80090005},
               {u"Nick=a", 0x80070057},
               {u"C=中国", 0x80092023}};
  // Each DN is refused with its own code and the request text is cleared, yet the agent's
  // container name stays the one from the first request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(uint32_t(agent.VENK_PKCS10CertRequisition(c.dn, 1, 0, request)), c.code);
    EXPECT_EQ(request, u"");
    ASSERT_EQ(agent.VENK_GetContainer(after), S_OK);
    EXPECT_EQ(after, first);
  }
}

TEST_F(Requests, ChallengePasswordSetting) {
  // Returns the challenge password of a double request, the second element of the first attribute.
  // Single requests have only three info elements and give "no attributes".
  auto challengeOf = [&](const std::u16string& request) {
    Parsed p = Parse(venk::test::DerOfBase64(Narrow(request)));
    if (p.info.size() != 4) return std::string("no attributes");
    Tlv value = Elements(Elements(p.info[3].content)[0].content)[1];
    return std::string(value.content.begin(), value.content.end());
  };
  CCryptoAgent agent;
  Configure(agent, kSm2Token, 256, u"SM2");
  std::u16string request;

  // A value set through venkctl appears in the next double request. The accepted value has six
  // characters, all in PrintableString's set: letters, a digit, a space, a plus and a question
  // mark.
  ASSERT_EQ(venk::test::Venkctl("challenge set 'Ab1 +?'"), 0);
  ASSERT_EQ(agent.VENK_PKCS10CertRequisition(u"CN=x", 2, 0, request), S_OK);
  EXPECT_EQ(challengeOf(request), "Ab1 +?");

  // Refused settings: lengths five and seven, an ampersand, a backslash and non-ASCII characters.
  // Each refusal must leave the earlier value in force.
  for (const char* refused : {"12345", "1234567", "abc&12", "abc\\12", "密码1234"}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(venk::test::Venkctl(std::string("challenge set '") + refused + "'"), 0);
  }
  ASSERT_EQ(agent.VENK_PKCS10CertRequisition(u"CN=x", 2, 0, request), S_OK);
  EXPECT_EQ(challengeOf(request), "Ab1 +?");

  // A value written past venkctl is refused, not replaced by the default.
  HKEY key = nullptr;
  // Writes a seven-character value, which venkctl refuses, straight into the settings key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, daviro::kEnrollmentSettingsKey, 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char16_t bad[] = u"1234567";
  ASSERT_EQ(RegSetValueExW(key, daviro::kChallengePasswordValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(bad), sizeof(bad)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // A double request then fails with this code instead of falling back to a default password.
  EXPECT_EQ(uint32_t(agent.VENK_PKCS10CertRequisition(u"CN=x", 2, 0, request)), 0x8007000D);
  // Single requests carry no password and do not read it.
  EXPECT_EQ(agent.VENK_PKCS10CertRequisition(u"CN=x", 1, 0, request), S_OK);
  EXPECT_EQ(challengeOf(request), "no attributes");
}

}  // namespace
