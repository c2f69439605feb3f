// The enrollment agent's settings and queries: what each operation stores,
// refuses and records as the last error.
#include "Daviro/CryptoAgent.h"

#include <gtest/gtest.h>

#include "certificates/CertTesting.h"
#include "resources/Resources.h"

namespace {

using daviro::CCryptoAgent;
using daviro::CCryptoAgentTestAccess;
using Access = CCryptoAgentTestAccess;

// SetUp registers the host's resources and fixes LANG to English, which the description checks
// below compare against. TearDown removes LANG so it does not carry over.
class AgentSettings : public venk::test::CertFixture {
 protected:
  void SetUp() override {
    venk::res::RegisterDaviroHostResources();
    setenv("LANG", "en_US.UTF-8", 1);
  }
  void TearDown() override { unsetenv("LANG"); }
};

TEST_F(AgentSettings, CspNameAndKeyLength) {
  struct Case {
    const char* name;
    LONG length;
    const char16_t* csp;
    uint32_t code;
    const char16_t* stored;  // the name kept afterwards
  } cases[] = {
      {"base refuses 2048", 2048, u"Microsoft Base Cryptographic Provider v1.0", 0xA0072400,
       u"Previous"},
      {"base takes 1024", 1024, u"Microsoft Base Cryptographic Provider v1.0", 0,
       u"Microsoft Base Cryptographic Provider v1.0"},
      {"base takes 512", 512, u"Microsoft Base Cryptographic Provider v1.0", 0,
       u"Microsoft Base Cryptographic Provider v1.0"},
      {"non-base takes 4096", 4096, u"Microsoft Enhanced Cryptographic Provider v1.0", 0,
       u"Microsoft Enhanced Cryptographic Provider v1.0"},
      {"non-base refuses 3072", 3072, u"Microsoft Enhanced Cryptographic Provider v1.0", 0xA0072400,
       u"Previous"},
      {"non-base refuses 0", 0, u"Microsoft Strong Cryptographic Provider", 0xA0072400,
       u"Previous"},
      {"lower-case microsoft is a vendor", 3072, u"microsoft base", 0, u"microsoft base"},
      {"vendor takes 0", 0, u"Vendor CSP", 0, u"Vendor CSP"},
      {"vendor takes a negative length", -7, u"Vendor CSP", 0, u"Vendor CSP"},
      {"trimmed, tab kept", 0, u"  \tVendor  ", 0, u"\tVendor"},
      {"first &amp; only", 0, u"A &amp; B &amp; C", 0, u"A & B &amp; C"},
      {"spaces alone", 1024, u"   ", 0x80070057, u"Previous"},
      {"empty", 1024, u"", 0x80070057, u"Previous"},
      {"absent", 1024, nullptr, 0x80070057, u"Previous"},
  };
  // Each case starts from a fresh agent preset to "Previous" with length 256, so a refused call
  // can be seen to leave both untouched. ok is reset so only a successful call can set it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCryptoAgent agent;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(agent.VENK_SetCSPInfo(256, u"Previous", ok), S_OK);
    ok = VARIANT_FALSE;
    EXPECT_EQ(uint32_t(agent.VENK_SetCSPInfo(c.length, c.csp, ok)), c.code);
    EXPECT_EQ(ok, c.code == 0 ? VARIANT_TRUE : VARIANT_FALSE);
    EXPECT_EQ(uint32_t(Access::LastError(agent)), c.code);
    EXPECT_EQ(Access::CSPName(agent), c.stored);
    // On success the case's own length is kept, even 0 or -7; otherwise the preset 256 remains.
    EXPECT_EQ(Access::KeyLength(agent), c.code == 0 ? c.length : 256);
  }
}

TEST_F(AgentSettings, KeyAlgorithm) {
  struct Case {
    const char16_t* algorithm;
    uint32_t code;
    const char16_t* stored;
  } cases[] = {
      {u"  SM2  ", 0, u"SM2"},
      {u"rsa", 0, u"rsa"},
      {u"RSA", 0, u"RSA"},
      {u"   ", 0xA0072401, u"SM2"},
      {u"DSA", 0xA0072401, u"SM2"},
      {u"RSA2048", 0xA0072401, u"SM2"},
      {u"\tRSA", 0xA0072401, u"SM2"},
      {u"", 0x80070057, u"SM2"},
      {nullptr, 0x80070057, u"SM2"},
  };
  // Every case first sets "SM2", which a refused algorithm must leave in place.
  for (const Case& c : cases) {
    // The UTF-16 case text is narrowed unit by unit into the trace label, which holds for these
    // ASCII-only inputs.
    SCOPED_TRACE(c.algorithm
                     ? std::string(c.algorithm,
                                   c.algorithm + std::char_traits<char16_t>::length(c.algorithm))
                     : "null");
    CCryptoAgent agent;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(agent.VENK_SetKeyAlgorithm(u"SM2", ok), S_OK);
    ok = VARIANT_FALSE;
    EXPECT_EQ(uint32_t(agent.VENK_SetKeyAlgorithm(c.algorithm, ok)), c.code);
    EXPECT_EQ(ok, c.code == 0 ? VARIANT_TRUE : VARIANT_FALSE);
    EXPECT_EQ(uint32_t(Access::LastError(agent)), c.code);
    EXPECT_EQ(Access::KeyAlgorithm(agent), c.stored);
  }
}

TEST_F(AgentSettings, LastErrorAcrossQueries) {
  CCryptoAgent agent;
  std::u16string text = u"stale";
  // A fresh agent has no container, so the caller's "stale" is replaced by empty text.
  EXPECT_EQ(agent.VENK_GetContainer(text), S_OK);
  EXPECT_EQ(text, u"");

  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(uint32_t(agent.VENK_SetKeyAlgorithm(u"DSA", ok)), 0xA0072401);
  // The version leaves the last error alone, so the description still tells it.
  text = u"untouched";
  EXPECT_EQ(agent.VENK_GetVersion(text), S_OK);
  EXPECT_EQ(text, u"untouched");
  EXPECT_EQ(agent.GetLastErrorDesc(text), S_OK);
  // The description is the message for the last error, a newline, then the code in lower-case hex
  // within parentheses.
  EXPECT_EQ(text, u"Invalid key algorithm.\n(0xa0072401)");
  EXPECT_EQ(agent.GetLastErrorDesc(text), S_OK);
  EXPECT_EQ(uint32_t(Access::LastError(agent)), 0xA0072401);

  // A "Microsoft" name without "Base" refuses 3072, so this code replaces the key algorithm error
  // as the last error.
  ASSERT_EQ(uint32_t(agent.VENK_SetCSPInfo(3072, u"Microsoft Enhanced", ok)), 0xA0072400);
  EXPECT_EQ(agent.GetLastErrorDesc(text), S_OK);
  EXPECT_EQ(text, u"Key length is not supported.\n(0xa0072400)");
  // Reading the container clears it.
  EXPECT_EQ(agent.VENK_GetContainer(text), S_OK);
  EXPECT_EQ(Access::LastError(agent), S_OK);

  // With LANG switched to Chinese, the same code is described by the Chinese message with the same
  // hex suffix.
  setenv("LANG", "zh_CN.UTF-8", 1);
  ASSERT_EQ(uint32_t(agent.VENK_SetCSPInfo(3072, u"Microsoft Enhanced", ok)), 0xA0072400);
  EXPECT_EQ(agent.GetLastErrorDesc(text), S_OK);
  EXPECT_EQ(text, u"密钥长度不支持\n(0xa0072400)");
}

TEST_F(AgentSettings, InstalledProviders) {
  AddCsp("Zeta Token", "rsa-token");
  CCryptoAgent agent;
  std::u16string list;
  ASSERT_EQ(agent.VENK_GetCSPInfo(list), S_OK);
  // The list is one "||"-separated string: rfind at 0 checks that it begins with the base
  // provider, and the last 12 units are "||Zeta Token" (2 + 10).
  EXPECT_EQ(list.rfind(u"Microsoft Base Cryptographic Provider v1.0||", 0), 0u);
  EXPECT_NE(list.find(u"||Quilm SM2 Token Cryptographic Service Provider||"), std::u16string::npos);
  EXPECT_EQ(list.substr(list.size() - 12), u"||Zeta Token");
  EXPECT_EQ(Access::LastError(agent), S_OK);
}

}  // namespace
