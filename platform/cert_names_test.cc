/*
 * Tests CertNameToStrW and CertGetNameStringW on certificates built by the test CA. Each case
 * describes a subject as nested lists of attribute pairs, makes a context through CertHolder, and
 * compares the text returned by the two-call pattern. The cases cover reversal, quoting,
 * multi-valued RDNs, UTF-8 values, short X.500 keys, unknown OIDs and separators. Further tests
 * cover truncation into a short buffer and the display-name fallback order, including the issuer
 * flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "tests/support/TestCA.h"

namespace {

using venk::test::CertSpec;
using venk::test::TestName;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Both presets put the most specific RDN first and turn quoting off, so the expected strings need
// no escaping.
constexpr DWORD kFull =
    CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
constexpr DWORD kSimple =
    CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;

// CertHolder frees its context on scope exit. A failed creation leaves ctx null, which
// FormsOfTheSubject asserts against.
struct CertHolder {
  PCCERT_CONTEXT ctx;
  explicit CertHolder(const CertSpec& spec) {
    auto der = venk::test::MakeCertificate(spec);
    ctx = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  }
  ~CertHolder() { CertFreeCertificateContext(ctx); }
};

// The two-call pattern of the callers: size, then text; both counts agree.
std::u16string NameString(PCCERT_CONTEXT cert, DWORD type) {
  CERT_NAME_BLOB* name = &cert->pCertInfo->Subject;
  DWORD size = CertNameToStrW(kEncoding, name, type, nullptr, 0);
  // The size includes the terminator, so the buffer has room for it and the second call must
  // report the same count. The terminator is popped before comparing.
  std::u16string text(size, u'\0');
  DWORD written = CertNameToStrW(kEncoding, name, type, text.data(), size);
  EXPECT_EQ(written, size);
  EXPECT_EQ(text.back(), u'\0');
  text.pop_back();
  return text;
}

std::u16string DisplayName(PCCERT_CONTEXT cert, DWORD flags = 0) {
  // The same two-step pattern for the display name. The flags can select the issuer's name instead
  // of the subject's.
  DWORD size = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
  std::u16string text(size, u'\0');
  EXPECT_EQ(
      CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text.data(), size),
      size);
  text.pop_back();
  return text;
}

// Each case pairs a subject with a string type and the exact text expected. Most use kFull or
// kSimple; others drop the reverse flag, turn quoting on, or add the semicolon separator.
TEST(CertNames, FormsOfTheSubject) {
  const struct {
    const char* name;
    TestName subject;
    DWORD type;
    std::u16string expected;
  } kCases[] = {
      {"X.500 reversed",
       {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "Alice"}}},
       kFull,
       u"CN=Alice, O=Org, C=CN"},
      {"values only",
       {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "Alice"}}},
       kSimple,
       u"Alice, Org, CN"},
      {"encoded order without the reverse flag",
       {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "Alice"}}},
       CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG,
       u"C=CN, O=Org, CN=Alice"},
      {"multi-valued RDN",
       {{{"O", "Org"}}, {{"CN", "Bob"}, {"OU", "Dev"}}},
       kFull,
       u"CN=Bob + OU=Dev, O=Org"},
      {"UTF-8 values",
       {{{"C", "CN"}}, {{"ST", "北京"}}, {{"CN", "张三"}}},
       kFull,
       u"CN=张三, S=北京, C=CN"},
      {"short keys",
       {{{"L", "Town"}}, {{"emailAddress", "a@b.c"}}, {{"street", "Main 1"}}},
       kFull,
       u"STREET=Main 1, E=a@b.c, L=Town"},
      {"unknown attribute by OID", {{{"1.2.3.4", "x"}}}, kFull, u"1.2.3.4=x"},
      {"no quoting keeps separators", {{{"CN", "a, b"}}}, kFull, u"CN=a, b"},
      {"quoting on",
       {{{"O", "Org"}}, {{"CN", "a, \"b\""}}},
       CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
       u"CN=\"a, \"\"b\"\"\", O=Org"},
      {"semicolons",
       {{{"O", "Org"}}, {{"CN", "A"}}},
       kFull | CERT_NAME_STR_SEMICOLON_FLAG,
       u"CN=A; O=Org"},
  };
  for (const auto& c : kCases) {
    // SCOPED_TRACE labels any failure with the case name, because every case runs inside one test.
    SCOPED_TRACE(c.name);
    CertSpec spec;
    spec.subject = c.subject;
    CertHolder cert(spec);
    ASSERT_NE(cert.ctx, nullptr);
    EXPECT_EQ(NameString(cert.ctx, c.type), c.expected);
  }
}

TEST(CertNames, ShortBufferIsCutAndTerminated) {
  CertSpec spec;
  spec.subject = {{{"CN", "Alice"}}};
  CertHolder cert(spec);
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  // Four units hold "CN=" and a terminator. The return is the 4 units written, not the 9 that
  // "CN=Alice" needs.
  EXPECT_EQ(CertNameToStrW(kEncoding, &cert.ctx->pCertInfo->Subject, kFull, buffer, 4), 4u);
  EXPECT_EQ(std::u16string(buffer), u"CN=");
  // A three-byte blob that does not decode gives empty text: a count of 1 and a terminator in the
  // first unit.
  CERT_NAME_BLOB garbage{3, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("\x30\x05\x31"))};
  EXPECT_EQ(CertNameToStrW(kEncoding, &garbage, kFull, buffer, 4), 1u);
  EXPECT_EQ(buffer[0], u'\0');
}

// The cases follow the fallback order: CN, OU, O, the e-mail attribute, then the e-mail address in
// the alternative name. The final part checks that the issuer flag reads the issuer's name.
TEST(CertNames, SimpleDisplayNameFallsBackInOrder) {
  const struct {
    const char* name;
    TestName subject;
    std::string email;
    std::u16string expected;
  } kCases[] = {
      {"common name", {{{"O", "Org"}}, {{"CN", "Alice"}}}, "", u"Alice"},
      {"first common name", {{{"CN", "First"}}, {{"CN", "Second"}}}, "", u"First"},
      {"unit before organisation", {{{"O", "Org"}}, {{"OU", "Unit"}}}, "", u"Unit"},
      {"organisation", {{{"C", "CN"}}, {{"O", "Org"}}}, "", u"Org"},
      {"e-mail attribute", {{{"C", "CN"}}, {{"emailAddress", "a@b.c"}}}, "", u"a@b.c"},
      {"alternative name", {{{"C", "CN"}}}, "alt@b.c", u"alt@b.c"},
      {"nothing", {{{"C", "CN"}}}, "", u""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertSpec spec;
    spec.subject = c.subject;
    spec.email = c.email;
    CertHolder cert(spec);
    EXPECT_EQ(DisplayName(cert.ctx), c.expected);
  }
  // The subject and issuer differ here, so the result shows which name the issuer flag selected.
  CertSpec spec;
  spec.subject = {{{"CN", "Leaf"}}};
  spec.issuer = {{{"CN", "Issuing CA"}}};
  CertHolder cert(spec);
  EXPECT_EQ(DisplayName(cert.ctx, CERT_NAME_ISSUER_FLAG), u"Issuing CA");
}

}  // namespace
