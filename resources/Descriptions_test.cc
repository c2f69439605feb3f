// Result-code descriptions as each deliverable gives them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/ResultCodes.h"
#include "resources/Resources.h"

namespace {

// Distinct handles so the four tables can live in one test program.
HMODULE Fake(uintptr_t n) { return reinterpret_cast<HMODULE>(n * 0x1000); }
// Distinct handles, one per deliverable, registered once for the whole suite.
const HMODULE kSigningHost = Fake(1), kSigningPlugin = Fake(2), kEnrollmentHost = Fake(3),
              kEnrollmentPlugin = Fake(4);

class Descriptions : public ::testing::Test {
 protected:
  // Runs once before any test, so every case can look up all four modules.
  static void SetUpTestSuite() {
    RegisterModuleResourcesAs(kSigningHost, &venk::res::OrvanaHostResources());
    RegisterModuleResourcesAs(kSigningPlugin, &venk::res::OrvanaPluginResources());
    RegisterModuleResourcesAs(kEnrollmentHost, &venk::res::DaviroHostResources());
    RegisterModuleResourcesAs(kEnrollmentPlugin, &venk::res::DaviroPluginResources());
  }
  // Reset before and after each test, so a language or LC_ALL set by one test never leaks into the
  // next.
  void SetUp() override { Language("en_US.UTF-8"); }
  void TearDown() override { Language("en_US.UTF-8"); }
  // LC_ALL and LC_MESSAGES are cleared because they outrank LANG for the message language; only
  // then does LANG decide.
  static void Language(const char* lang) {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", lang, 1);
  }
};

// Each text is the module's own message, then a newline and the code in eight lower-case hex
// digits. A code missing from the module's table gives the suffix alone, as 0xA0074005 does in the
// signing host but not in the signing plug-in.
TEST_F(Descriptions, OwnCodes) {
  struct Case {
    const char* name;
    HMODULE module;
    uint32_t code;
    const char16_t* expected;
  } cases[] = {
      {"signing text", kSigningHost, 0xA0072001, u"Certificate is not ready.\n(0xa0072001)"},
      {"code without text", kSigningHost, 0xA0073204, u"\n(0xa0073204)"},
      {"SKF code absent from signing host", kSigningHost, 0xA0074005, u"\n(0xa0074005)"},
      {"SKF code in signing plug-in", kSigningPlugin, 0xA0074005,
       u"Device not available.\n(0xa0074005)"},
      {"signing wording", kSigningHost, 0xA0071035, u"Special cert isn't exsit\n(0xa0071035)"},
      {"enrollment wording", kEnrollmentHost, 0xA0071035,
       u"Specified certificate is not found.\n(0xa0071035)"},
      {"enrollment-only id", kEnrollmentHost, 0xA0071403,
       u"Import encrypt certificate failed.\n(0xa0071403)"},
      {"enrollment id absent from signing", kSigningPlugin, 0xA0071403, u"\n(0xa0071403)"},
      {"signing id absent from enrollment", kEnrollmentPlugin, 0xA0071008, u"\n(0xa0071008)"},
      {"key not the certificate's, signing plug-in", kSigningPlugin, 0xA0071109,
       u"The private key does not match the certificate.\n(0xa0071109)"},
      {"enrollment plug-in only id", kEnrollmentPlugin, 0xA0072203,
       u"Initiate device failed.\n(0xa0072203)"},
      {"absent from enrollment host", kEnrollmentHost, 0xA0072203, u"\n(0xa0072203)"},
      {"customer bit alone picks the table", kSigningHost, 0x20001002,
       u"User canceled operation.\n(0x20001002)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, GetErrorDescription(MakeHr(c.code), c.module));
  }
}

// Switching LANG to zh_CN selects the Chinese texts, while the code suffix stays the same.
TEST_F(Descriptions, ChineseInterface) {
  Language("zh_CN.UTF-8");
  EXPECT_EQ(u"证书库中没有可用的证书\n(0xa0071001)",
            GetErrorDescription(MakeHr(0xA0071001), kSigningHost));
  EXPECT_EQ(u"没有找到指定证书\n(0xa0071035)",
            GetErrorDescription(MakeHr(0xA0071035), kEnrollmentHost));
  // LC_ALL outranks LANG.
  setenv("LC_ALL", "C", 1);
  // With LC_ALL set to C the English text returns, even though LANG still names zh_CN.
  EXPECT_EQ(u"There is no available certificate in store.\n(0xa0071001)",
            GetErrorDescription(MakeHr(0xA0071001), kSigningHost));
}

// Platform codes take the system's message, which ends in CR LF, before the usual suffix. The size
// check demands at least two characters ahead of the suffix.
TEST_F(Descriptions, PlatformCodes) {
  struct Case {
    uint32_t code;
    const char16_t* suffix;
  } cases[] = {{0, u"\r\n\n(0x00000000)"},
               {0x80070057, u"\r\n\n(0x80070057)"},
               {0x80092004, u"\r\n\n(0x80092004)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::u16string text = GetErrorDescription(MakeHr(c.code), kSigningHost);
    std::u16string suffix = c.suffix;
    ASSERT_GT(text.size(), suffix.size() + 1) << "system text expected";
    EXPECT_EQ(suffix, text.substr(text.size() - suffix.size()));
  }
  // A platform code without a system message has only the suffix.
  EXPECT_EQ(u"\n(0x8abcdef0)", GetErrorDescription(MakeHr(0x8ABCDEF0), kSigningHost));
}

// Zero and negative inputs keep their bits, so -5 becomes 0xFFFFFFFB. A positive input is folded
// into 0x80070000 with its low 16 bits, so 87 gives 0x80070057 and 0x12345 gives 0x80072345.
// 0x20001002 is mapped to 0xA0071002 instead.
TEST(ResultFromCode, Conversions) {
  struct Case {
    int32_t in;
    uint32_t out;
  } cases[] = {
      {0, 0},
      {-5, 0xFFFFFFFB},
      {static_cast<int32_t>(0x80070057), 0x80070057},
      {87, 0x80070057},
      {0x20001002, 0xA0071002},  // the dialog's cancel becomes the system's own code
      {0x12345, 0x80072345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, static_cast<uint32_t>(ResultFromCode(c.in)));
  }
}

}  // namespace
