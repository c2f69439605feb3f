// The certificate inventory: which certificates the agent lists, in which
// order and form; every field checked against what OpenSSL reads from the
// certificate, on a machine at UTC+8.
#include "Daviro/CertificateInventory.h"

#include <gtest/gtest.h>

#include "Daviro/CryptoAgent.h"
#include "certificates/CertTesting.h"
#include "foundation/Misc.h"
#include "platform/ossl.h"
#include "resources/Resources.h"

namespace {

using daviro::CCryptoAgent;
using venk::test::Bytes;
using venk::test::CertSpec;
using venk::test::MakeCertificate;
using venk::test::U16;

constexpr char kRsaToken[] = "Quilm RSA Token Cryptographic Service Provider";
constexpr time_t k20210304 = 1614816000;  // 2021-03-04 00:00:00 UTC
constexpr time_t k20230304 = 1677888000;

// "subject;serial;from;to;" as OpenSSL reads the certificate, times at UTC+8.
std::string OpensslFields(const Bytes& der) {
  // Builds the expected prefix independently of the code under test. The subject is printed last
  // RDN first, with ", " between items and strings converted to UTF-8, which is the form the
  // agent's entries are expected to take.
  const unsigned char* p = der.data();
  UniqueX509 x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  UniqueBio bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(x.get()), 0,
                     XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | ASN1_STRFLGS_UTF8_CONVERT);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(n));
  // The serial's content octets as DER has them (a sign octet included).
  unsigned char* integer = nullptr;
  // i2d_ASN1_INTEGER yields tag, length and content. Starting at index 2 skips the tag and a
  // one-octet length, which holds for the short serials used here. Serial 0A 1B encodes as 02 02
  // 0A 1B and gives 0a1b; serial 00 80 06 keeps its leading 00 and gives 008006.
  const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &integer);
  std::string serialText;
  for (int i = 2; i < length; ++i) {
    serialText.push_back("0123456789abcdef"[integer[i] >> 4]);
    serialText.push_back("0123456789abcdef"[integer[i] & 15]);
  }
  OPENSSL_free(integer);
  out += ";" + serialText + ";";
  for (const ASN1_TIME* t : {X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())}) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    // The eight-hour shift is applied by hand and the result formatted with gmtime_r, so the
    // expectation does not depend on the TZ the fixture sets. Midnight UTC becomes 08:00:00.
    const time_t local = timegm(&tm) + 8 * 3600;
    gmtime_r(&local, &tm);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
    out += std::string(text) + ";";
  }
  return out;
}

// A signing certificate with a fixed validity window, so the formatted times are known in advance.
CertSpec Person(const std::string& cn, std::vector<uint8_t> serial, bool sm2 = false) {
  CertSpec spec = venk::test::Signing(cn, std::move(serial), sm2);
  spec.notBefore = k20210304;
  spec.notAfter = k20230304;
  return spec;
}

class Inventory : public venk::test::CertFixture {
 protected:
  // TZ is set to a POSIX zone eight hours east of UTC, so the agent's UTC-to-local conversion
  // matches OpensslFields. The previous value is saved and restored in TearDown, or TZ is unset if
  // there was none.
  void SetUp() override {
    venk::res::RegisterDaviroHostResources();
    const char* tz = getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "CST-8", 1);
  }
  void TearDown() override {
    if (savedTz_)
      setenv("TZ", savedTz_->c_str(), 1);
    else
      unsetenv("TZ");
  }

  std::optional<std::string> savedTz_;
};

// One store certificate with provider P. The subject given as C, O, CN is listed CN first, the
// serial as hex, both bounds shifted eight hours, and the provider name last with no trailing
// separator. The list starts non-empty to show that the call replaces it.
TEST_F(Inventory, ExampleAtUtcPlus8) {
  CertSpec spec = Person("Alice", {0x0A, 0x1B});
  spec.subject = {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "Alice"}}};
  venk::test::AddToPersonalStore(MakeCertificate(spec), u"P");
  CCryptoAgent agent;
  std::u16string list = u"untouched";
  ASSERT_EQ(agent.VENK_GetAllCertInfo(u"", list), 0);
  EXPECT_EQ(list, u"CN=Alice, O=Org, C=CN;0a1b;2021-03-04 08:00:00;2023-03-04 08:00:00;P");
}

// Which certificates are listed, and how the parts are joined.
TEST_F(Inventory, StoreAndContainerEntries) {
  const Bytes bob = MakeCertificate(Person("Bob", {0x01, 0x02, 0x03}));
  // A subject holding ';' and '||' is expected in its entry unchanged.
  const Bytes carol = MakeCertificate(Person("Carol;x||y", {0x7F}));
  const Bytes noKey = MakeCertificate(Person("No Key", {0x04}));
  const Bytes sm2InStore = MakeCertificate(Person("SM2 Registered", {0x05}, true));
  const Bytes sm2InContainer = MakeCertificate(Person("SM2 Token", {0x00, 0x80, 0x06}, true));
  const Bytes rsaInToken = MakeCertificate(Person("RSA Token", {0x07}));
  // Expected entries are built from OpenSSL's reading of the certificate plus the provider the
  // certificate was stored or imported with.
  const std::string bobEntry = OpensslFields(bob) + "Vendor CSP";
  const std::string carolEntry = OpensslFields(carol) + "Other CSP";
  const std::string tokenEntry = OpensslFields(sm2InContainer) + venk::test::kSm2Token;
  const std::u16string sm2Token = U16(venk::test::kSm2Token);
  struct Case {
    const char* name;
    bool store, container;
    std::u16string csps;
    std::string expected;
  } cases[] = {
      {"empty store, no CSP", false, false, u"", ""},
      {"store only: without key, empty provider and SM2-signed left out", true, false, u"",
       bobEntry + "||" + carolEntry},
      {"store then container", true, true, sm2Token,
       bobEntry + "||" + carolEntry + "||" + tokenEntry},
      {"container only, no leading separator", false, true, sm2Token, tokenEntry},
      {"a Microsoft CSP is not searched", true, true,
       u"Microsoft Enhanced Cryptographic Provider v1.0", bobEntry + "||" + carolEntry},
      {"a CSP list, the unknown one skipped", true, true,
       u"Nobody||" + U16(kRsaToken) + u"||" + sm2Token,
       bobEntry + "||" + carolEntry + "||" + tokenEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own temporary state, so stores and containers from one case do not leak
    // into the next.
    venk::test::TempState state;
    if (c.store) {
      // Five certificates are stored, but only two are expected in the list, in store order. The
      // one with no provider property, the one with an empty provider name and the SM2-signed one
      // are all left out.
      venk::test::AddToPersonalStore(bob, u"Vendor CSP");
      venk::test::AddToPersonalStore(noKey, nullptr);
      venk::test::AddToPersonalStore(MakeCertificate(Person("Empty Provider", {0x08})), u"");
      venk::test::AddToPersonalStore(sm2InStore, u"Vendor CSP");
      venk::test::AddToPersonalStore(carol, u"Other CSP");
    }
    if (c.container) {
      // The SM2 token's certificate is the only container entry expected, and it comes after every
      // store entry. The RSA token's certificate is imported but never appears.
      Import(venk::test::kSm2Token, sm2InContainer, "sm2 container", AT_SIGNATURE, true);
      // An RSA certificate in a token is no SM2 certificate: not listed.
      Import(kRsaToken, rsaInToken, "rsa container", AT_SIGNATURE, false);
    }
    CCryptoAgent agent;
    std::u16string list;
    // The CSP argument is a '||'-separated list. An empty list searches no containers. The cases
    // expect an unknown name to be skipped, and a list naming only the enhanced RSA provider to
    // add no container entries.
    ASSERT_EQ(agent.VENK_GetAllCertInfo(c.csps.c_str(), list), 0);
    std::string utf8;
    int32_t len = 0;
    // The agent's UTF-16 list is converted to UTF-8 and compared with the expected text.
    UTF16ToUTF8(list.c_str(), utf8, len);
    EXPECT_EQ(utf8, c.expected);
  }
}

TEST_F(Inventory, InvalidArguments) {
  // Each call in the table runs while the array is initialized, before the loop checks the codes.
  // All five calls must return E_INVALIDARG.
  UnregisteredCertList none;
  std::u16string text = u"kept";
  UNREGISTERED_CERT_CONTEXT empty{};
  struct Case {
    const char* name;
    HRESULT code;
  } cases[] = {
      {"no store", daviro::GetAllRSACertificatesInfoinStore(nullptr, text)},
      {"no container records", daviro::GetAllCertificatesInfoUnregisteredCertSet(none, text)},
      {"no certificate", daviro::GetCertificateInfo(nullptr, text)},
      {"no record", daviro::GetUnregisteredCertificateInfo(nullptr, text)},
      {"a record without certificate", daviro::GetUnregisteredCertificateInfo(&empty, text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uint32_t(c.code), 0x80070057u);
  }
  // None of the failing calls may write to the output string.
  EXPECT_EQ(text, u"kept");
}

}  // namespace
