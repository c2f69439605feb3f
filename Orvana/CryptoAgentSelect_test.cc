// Selecting a certificate and reading its fields, with certificates and keys
// set up the way a user does it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "Orvana/CryptoAgent.h"
#include "Orvana/SignTesting.h"
#include "certificates/CertTesting.h"
#include "resources/Resources.h"

namespace {

using orvana::CCryptoAgent;
using orvana::VARIANT_BOOL;
using venk::test::Bytes;
using venk::test::CertSpec;
using venk::test::MakeCertificate;
using venk::test::Signing;

using venk::test::kSm2Token;

class SelectTest : public venk::test::CertFixture {
 protected:
  void SetUp() override {
    venk::res::RegisterOrvanaHostResources();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  HRESULT Select(const char16_t* subject, const char16_t* issuer, const char16_t* sn,
                 const char16_t* csps, VARIANT_BOOL& selected) {
    return agent_.SelectCertificate(subject, issuer, sn, csps, selected);
  }
  std::u16string Info(const char16_t* type, HRESULT expected = 0) {
    std::u16string text = u"stale";
    EXPECT_EQ(expected, agent_.GetSignCertInfo(type, text));
    if (expected != 0) {
      EXPECT_EQ(u"", text);
    }
    return text;
  }

  CCryptoAgent agent_;
};

TEST_F(SelectTest, NoCandidate) {
  // A personal certificate without its key is never offered.
  StoreAdd(MakeCertificate(Signing("Keyless", {1})));
  VARIANT_BOOL selected = -1;
  EXPECT_EQ(MakeHr(0xA0071001), Select(u"", u"", u"", u"", selected));
  EXPECT_EQ(0, selected);
  Info(u"SubjectDN", MakeHr(0xA0072001));
  std::u16string desc;
  EXPECT_EQ(0, agent_.GetLastErrorDesc(desc));
  EXPECT_EQ(u"Certificate is not ready.\n(0xa0072001)", desc);
}

TEST_F(SelectTest, SingleStoreCertificateAndItsFields) {
  CertSpec spec = Signing("Alice", {0x0A, 0x1B, 0x2C});
  spec.notAfter = 1909065600;  // 2030-06-30 16:00:00 UTC
  const Bytes der = MakeCertificate(spec);
  Import(venk::test::kSoftwareCsp, der, "alice", 2);
  VARIANT_BOOL selected = 0;
  ASSERT_EQ(0, Select(nullptr, nullptr, nullptr, nullptr, selected));
  EXPECT_EQ(-1, selected);

  setenv("TZ", "CST-8", 1);  // UTC+8 without daylight saving
  tzset();
  struct Case {
    const char16_t* type;
    const char16_t* text;
  } cases[] = {
      {u"SubjectDN", u"CN=Alice, O=Org, C=CN"},
      {u"subjectdn", u"CN=Alice, O=Org, C=CN"},
      {u"SUBJECTCN", u"Alice"},
      {u"IssuerDN", u"O=Test CA, C=CN"},
      {u"SerialNumber", u"0a1b2c"},
      {u"CertType", u"RSA"},
      {u"CSPName", u"Microsoft Enhanced Cryptographic Provider v1.0"},
      {u"CertTimeTo", u"2030-07-01 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(venk::test::Utf8(c.type));
    EXPECT_EQ(c.text, Info(c.type));
  }
  std::u16string content = Info(u"CertContent");
  EXPECT_EQ(std::u16string::npos, content.find(u'\n'));
  EXPECT_EQ(der, venk::test::FromBase64(content));

  // Bad types fail with an empty text and keep the selection.
  Info(u"Subject", E_INVALIDARG);
  Info(u"", E_INVALIDARG);
  Info(nullptr, E_INVALIDARG);
  EXPECT_EQ(u"Alice", Info(u"SubjectCN"));
}

TEST_F(SelectTest, SerialFilter) {
  Import(venk::test::kSoftwareCsp, MakeCertificate(Signing("First", {0x0A, 0x1B, 0x2C})), "one", 2);
  Import(venk::test::kSoftwareCsp, MakeCertificate(Signing("Second", {0x33})), "two", 2);
  VARIANT_BOOL selected = 0;
  ASSERT_EQ(0, Select(u"", u"", u"0A1B2C", u"", selected));
  EXPECT_EQ(u"First", Info(u"SubjectCN"));
  EXPECT_EQ(u"0a1b2c", Info(u"SerialNumber"));

  // Text that is not hexadecimal fails before anything is offered, and a
  // failed selection leaves none.
  EXPECT_EQ(E_INVALIDARG, Select(u"", u"", u"0a1g", u"", selected));
  EXPECT_EQ(0, selected);
  Info(u"SubjectCN", MakeHr(0xA0072001));
}

TEST_F(SelectTest, ContainerCertificateOfTheSm2Token) {
  const Bytes der = MakeCertificate(Signing("Sm2 User", {0x42}, true));
  Import(kSm2Token, der, "sm2-container", 1, true);
  VARIANT_BOOL selected = 0;
  // Without the CSP list the container is not searched.
  EXPECT_EQ(MakeHr(0xA0071001), Select(u"", u"", u"", u"", selected));
  const std::u16string list = venk::test::U16(std::string("P1||") + kSm2Token);
  ASSERT_EQ(0, Select(u"", u"", u"", list.c_str(), selected));
  EXPECT_EQ(-1, selected);
  EXPECT_EQ(u"SM2", Info(u"CertType"));
  EXPECT_EQ(venk::test::U16(kSm2Token), Info(u"CSPName"));
  EXPECT_EQ(der, venk::test::FromBase64(Info(u"CertContent")));
}

TEST_F(SelectTest, SeveralCandidatesNeedTheDialog) {
  Import(venk::test::kSoftwareCsp, MakeCertificate(Signing("First", {1})), "one", 2);
  Import(venk::test::kSoftwareCsp, MakeCertificate(Signing("Second", {2})), "two", 2);
  VARIANT_BOOL selected = -1;
  // No display: the window cannot be created, even on the retry.
  EXPECT_EQ(MakeHr(0x8007057E), Select(u"", u"", u"", u"", selected));
  EXPECT_EQ(0, selected);
  // A subject filter narrows the choice to one, taken without a dialog.
  ASSERT_EQ(0, Select(u"CN=Second", u"", u"", u"", selected));
  EXPECT_EQ(u"Second", Info(u"SubjectCN"));
}

}  // namespace
