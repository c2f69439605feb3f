/*
 * Tests the certificate card builder against the test dialog module's strings. It covers the name
 * and issuer taken from distinguished names, the serial text, and validity dates kept in UTC under
 * a UTC+8 zone in two UI languages. It also checks the seven viewer values, the failure codes, the
 * key flag for three providers, and the two text helpers on their edge cases. Certificates are
 * made from CertSpec through CertHolder, and each case builds a fresh card.
 */
#include "dialog/CertificateCard.h"

#include <gtest/gtest.h>

#include "dialog/DialogTesting.h"
#include "platform/advapi.h"
#include "tests/support/TempState.h"

namespace {
using venk::test::CertHolder;
using venk::test::CertSpec;
using venk::test::DialogModule;
using venk::test::SetUiLanguage;

class CertificateCardTest : public ::testing::Test {
 protected:
  // The expected strings are the English ones, so every test starts in that language.
  void SetUp() override { SetUiLanguage("en_US.UTF-8"); }
  // Restores the language and removes the UTC+8 zone that the validity test sets. tzset must
  // follow unsetenv for the C library to drop the zone it has already read.
  void TearDown() override {
    SetUiLanguage("en_US.UTF-8");
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(CertificateCardTest, NameAndIssuerFromTheDistinguishedNames) {
  struct Case {
    const char* name;
    // Each name is a list of attributes in the order the spec gives. The viewer test shows the
    // text form listing them last first, e.g. C, O, CN becomes "CN=Alice, O=Org, C=CN".
    venk::test::TestName subject, issuer;
    std::u16string cardName, issuerLine;
  } cases[] = {
      {"CN and issuer O",
       {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "Alice"}}},
       {{{"O", "Quilm CA"}}, {{"CN", "Root"}}},
       u"Alice",
       u"Issuer: Quilm CA"},
      {"no CN in the subject",
       {{{"O", "Org"}}, {{"OU", "Unit"}}},
       {{{"O", "Org"}}},
       u"",
       u"Issuer: Org"},
      {"issuer without O shows its CN",
       {{{"CN", "Bob"}}},
       {{{"OU", "Unit"}}, {{"CN", "Issuer CN"}}},
       u"Bob",
       u"Issuer: Issuer CN"},
      {"issuer with neither",
       {{{"CN", "Bob"}}},
       {{{"C", "CN"}}, {{"OU", "Unit"}}},
       u"Bob",
       u"Issuer: "},
      {"UTF-8 values", {{{"CN", "张三"}}}, {{{"O", "测试机构"}}}, u"张三", u"Issuer: 测试机构"},
      {"a comma ends the values",
       {{{"CN", "Smith, Alice"}}},
       {{{"O", "Org, Inc"}}},
       u"Smith",
       u"Issuer: Org"},
  };
  // The last case expects "Smith" and "Org" because NameAttribute stops at the first comma even
  // inside a value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertSpec spec;
    spec.subject = c.subject;
    spec.issuer = c.issuer;
    CertHolder cert(spec);
    CERT_CARD card;
    ASSERT_EQ(BuildCertificateCard(DialogModule(), cert.get(), card), S_OK);
    EXPECT_EQ(card.wstrName, c.cardName);
    EXPECT_EQ(card.wstrIssuer, c.issuerLine);
    EXPECT_EQ(card.pCertificate, cert.get());
    EXPECT_EQ(card.dwKeyFlag, 0u);  // no key-provider property
  }
}

TEST_F(CertificateCardTest, SerialMostSignificantByteFirst) {
  CertSpec spec;
  spec.serial = {0x0A, 0x1B, 0x2C};
  CertHolder cert(spec);
  CERT_CARD card;
  ASSERT_EQ(BuildCertificateCard(DialogModule(), cert.get(), card), S_OK);
  // "SN: " comes from string 206 in English; the bytes 0A 1B 2C appear in this order as lower-case
  // hex.
  EXPECT_EQ(card.wstrSerial, u"SN: 0a1b2c");
}

// notBefore 2021-03-04 23:30 UTC is already the 5th at UTC+8; the card keeps UTC.
TEST_F(CertificateCardTest, ValidityInUtcWhateverTheZone) {
  setenv("TZ", "CST-8", 1);  // UTC+8 without the zone database
  tzset();
  CertSpec spec;
  spec.notBefore = 1614900600;  // 2021-03-04 23:30:00 UTC
  spec.notAfter = 1909152000;   // 2030-07-01 00:00:00 UTC
  CertHolder cert(spec);
  struct Case {
    const char* lang;
    std::u16string validity;
  } cases[] = {
      {"en_US.UTF-8", u"Valid From: 2021/03/04 to 2030/07/01"},
      {"zh_CN.UTF-8", u"有效期: 2021/03/04 至 2030/07/01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    SetUiLanguage(c.lang);
    CERT_CARD card;
    ASSERT_EQ(BuildCertificateCard(DialogModule(), cert.get(), card), S_OK);
    EXPECT_EQ(card.wstrValidity, c.validity);
    // At least five values are required before index 3, the not-before time, is read. It must
    // still say the 4th at 23:30 UTC although the local date is the 5th.
    ASSERT_GE(card.details.size(), 5u);
    EXPECT_EQ(card.details[3], u"2021-03-04 23:30:00 UTC");
  }
}

TEST_F(CertificateCardTest, ViewerValuesDescribeTheCertificate) {
  CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "Alice"}}};
  spec.serial = {0x01, 0x02};
  CertHolder cert(spec);
  CERT_CARD card;
  ASSERT_EQ(BuildCertificateCard(DialogModule(), cert.get(), card), S_OK);
  ASSERT_EQ(card.details.size(), 7u);
  EXPECT_EQ(card.details[0], u"CN=Alice, O=Org, C=CN");
  EXPECT_EQ(card.details[2], u"0102");
  // The signature algorithm's identifier is passed through as its dotted text.
  EXPECT_EQ(card.details[5], u"1.2.840.113549.1.1.11");
  // Two characters for each of the 20 hash bytes.
  EXPECT_EQ(card.details[6].size(), 40u);
}

TEST_F(CertificateCardTest, FailuresGiveTheirCodes) {
  CertHolder cert(CertSpec{});
  CERT_CARD card;
  // Preset so the test can show that failing calls leave the card unchanged.
  card.wstrName = u"untouched";
  EXPECT_EQ(BuildCertificateCard(DialogModule(), nullptr, card), E_INVALIDARG);
  // A module without the card strings.
  EXPECT_EQ(BuildCertificateCard(nullptr, cert.get(), card), MakeHr(0x80070714));
  EXPECT_EQ(card.wstrName, u"untouched");
}

// The key flag comes from the implementation type of the provider that holds
// the certificate's key.
TEST_F(CertificateCardTest, KeyFlagFollowsTheProvidersImplementation) {
  venk::test::TempState state;
  struct Case {
    const char16_t* provider;
    DWORD keyFlag;
  } cases[] = {
      {u"Quilm RSA Token Cryptographic Service Provider", 1},
      {u"Microsoft Enhanced Cryptographic Provider v1.0", 0},
      {u"No Such Provider", 0},  // the key cannot be acquired
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.provider));
    // Each case gets its own container, "card-a", "card-b", "card-c", so CRYPT_NEWKEYSET never
    // meets one made by an earlier case.
    std::u16string container = u"card-" + std::u16string(1, static_cast<char16_t>(u'a' + n++));
    HCRYPTPROV prov = 0;
    // For the unknown provider this fails and no key is made. The property set below then points
    // at a key that cannot be acquired, so KeyFlag gives 0.
    if (CryptAcquireContextW(&prov, container.c_str(), c.provider, PROV_RSA_FULL,
                             CRYPT_NEWKEYSET)) {
      HCRYPTKEY key = 0;
      ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
      CryptDestroyKey(key);
      CryptReleaseContext(prov, 0);
    }
    CertHolder cert(CertSpec{});
    // Links the certificate to the container and provider just used. The fields are container,
    // provider, provider type, flags, parameter count, parameters and key spec.
    CRYPT_KEY_PROV_INFO info{
        container.data(), const_cast<char16_t*>(c.provider), PROV_RSA_FULL, 0, 0, nullptr,
        AT_SIGNATURE};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CERT_CARD card;
    ASSERT_EQ(BuildCertificateCard(DialogModule(), cert.get(), card), S_OK);
    EXPECT_EQ(card.dwKeyFlag, c.keyFlag);
  }
}

// 127 is the largest name kept; the 128 case shows the limit is a strict "longer than".
TEST(CardName, LongerThan127CharactersIsLeftEmpty) {
  struct Case {
    const char* name;
    std::u16string subject, expected;
  } cases[] = {
      {"127 kept", u"CN=" + std::u16string(127, u'y') + u", C=CN", std::u16string(127, u'y')},
      {"128 dropped", u"CN=" + std::u16string(128, u'y') + u", C=CN", u""},
      {"no CN", u"O=Org, C=CN", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CardName(c.subject), c.expected);
  }
}

TEST(NameAttribute, FirstOccurrenceUpToTheComma) {
  struct Case {
    std::u16string text, key, value;
    bool found;
  } cases[] = {
      {u"CN=Alice, O=Org", u"CN", u"Alice", true},
      {u"O=Org", u"O", u"Org", true},
      {u"CN=A, CN=B", u"CN", u"A", true},
      {u"OU=Unit, C=CN", u"O", u"", false},
      {u"OU=Unit, O=Org", u"O", u"Org", true},
      {u"CN=", u"CN", u"", true},
      {u"", u"CN", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // Starting from the opposite value proves the function writes found whether or not the key is
    // present.
    bool found = !c.found;
    EXPECT_EQ(NameAttribute(c.text, c.key, found), c.value);
    EXPECT_EQ(found, c.found);
  }
}

}  // namespace
