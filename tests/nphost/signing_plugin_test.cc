// A page's session with the signing plug-in in our NPAPI browser: argument
// checks and the codes a page reads back, then selections and signatures
// that OpenSSL verifies.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "Orvana/SignTesting.h"
#include "tests/nphost/PluginSession.h"

namespace {

using namespace venk::nphost;
using venk::test::Bytes;
using venk::test::MakeCertificate;
using venk::test::Signing;

// The description a page reads back after any failed argument check; ArgumentChecks compares it
// after every case.
constexpr char kBadArgument[] = "The parameter is incorrect.\r\n\n(0x80070057)";

class SigningPlugin : public venk::test::CertFixture {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The locale picks the language of the error descriptions: under this English locale they read
    // as below, and VersionAndDescriptionCalls switches LANG to get them in Chinese.
    setenv("LANG", "en_US.UTF-8", 1);
    session_ = std::make_unique<PluginSession>(SIGNING_PLUGIN);
    // An ASSERT in SetUp ends the test before object_ is set when the plug-in did not load.
    ASSERT_TRUE(session_->ok());
    object_ = session_->object();
  }
  void TearDown() override {
    // The session goes first so that everything it holds is released before counts_ checks the
    // balance against the counts taken at construction.
    session_.reset();
    unsetenv("LANG");
    counts_.ExpectBalanced();
  }

  bool Call(const std::string& method, Args args, Value& result) {
    return session_->Call(method, std::move(args), result);
  }
  std::string LastErrorDesc() { return session_->Text("GetLastErrorDesc"); }

  CountsAtStart counts_;
  std::unique_ptr<PluginSession> session_;
  NPObject* object_ = nullptr;
};

// Each case has a wrong count or type of arguments: SelectCertificate wants four texts, the sign
// methods a text, a hash name and a boolean, GetKeyID a key type. Every case must fail, leave a
// false or null result and set kBadArgument.
TEST_F(SigningPlugin, ArgumentChecks) {
  EXPECT_EQ(LastErrorDesc(), "The operation completed successfully.\r\n\n(0x00000000)");
  struct Case {
    const char* name;
    const char* method;
    Args args;
    NPVariantType resultType;
  } cases[] = {
      {"three filters", "SelectCertificate", Args().Str("").Str("").Str(""), NPVariantType_Bool},
      {"number as CSP list", "SelectCertificate", Args().Str("").Str("").Str("").Int(4),
       NPVariantType_Bool},
      {"five filters", "SelectCertificate", Args().Str("").Str("").Str("").Str("").Str(""),
       NPVariantType_Bool},
      {"info without type", "GetSignCertInfo", Args(), NPVariantType_Null},
      {"info type as number", "GetSignCertInfo", Args().Int(1), NPVariantType_Null},
      {"flag as the string true", "SignMsgPKCS7", Args().Str("a").Str("SHA-1").Str("true"),
       NPVariantType_Null},
      {"flag as a number", "SignMsgPKCS7", Args().Str("a").Str("SHA-1").Int(1), NPVariantType_Null},
      {"two arguments", "SignMsgPKCS7", Args().Str("a").Str("SHA-1"), NPVariantType_Null},
      {"hash without algorithm", "SignHashMsgPKCS7Detached", Args().Str("AAAA"),
       NPVariantType_Null},
      {"algorithm as boolean", "SignHashMsgPKCS7Detached", Args().Str("AAAA").Bool(true),
       NPVariantType_Null},
      {"key type as null", "GetKeyID", Args().Null(), NPVariantType_Null},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value result;
    // Invoke goes straight to object_ rather than through Call, so the arguments reach the plug-in
    // exactly as listed.
    EXPECT_FALSE(Invoke(object_, c.method, c.args, result));
    EXPECT_EQ(result.type(), c.resultType);
    EXPECT_FALSE(result.flag());
    EXPECT_EQ(LastErrorDesc(), kBadArgument);
  }
}

TEST_F(SigningPlugin, VersionAndDescriptionCalls) {
  Value v;
  EXPECT_TRUE(Call("GetVersion", Args(), v));
  EXPECT_EQ(v.text(), "3.4.0.4");

  // A failure the agent reports, then calls that leave its code alone.
  Value info;
  EXPECT_FALSE(Call("GetSignCertInfo", Args().Str("SubjectDN"), info));
  EXPECT_EQ(info.type(), NPVariantType_Null);
  const std::string notReady = "Certificate is not ready.\n(0xa0072001)";
  EXPECT_EQ(LastErrorDesc(), notReady);
  Value version;
  EXPECT_FALSE(Call("GetVersion", Args().Int(1), version));
  EXPECT_EQ(version.type(), NPVariantType_Null);
  Value description;
  EXPECT_FALSE(Call("GetLastErrorDesc", Args().Str("x"), description));
  EXPECT_EQ(description.type(), NPVariantType_Null);
  EXPECT_EQ(LastErrorDesc(), notReady);

  // "GetLastErrorDesc" answers the hand-over's outcome; a text method still
  // answers true and leaves the browser's value.
  Value lost;
  SetAllocationsFail(true);
  EXPECT_FALSE(Call("GetLastErrorDesc", Args(), lost));
  EXPECT_EQ(lost.type(), NPVariantType_Null);
  // With allocations failing, GetVersion still answers true, but the browser's value stays Null,
  // checked once allocations work again.
  EXPECT_TRUE(Call("GetVersion", Args(), lost));
  SetAllocationsFail(false);
  EXPECT_EQ(lost.type(), NPVariantType_Null);

  // LANG is read at call time, so changing it within the session changes the language of the next
  // description.
  setenv("LANG", "zh_CN.UTF-8", 1);
  Value select;
  EXPECT_FALSE(Call("SelectCertificate", Args().Str("CN=Nobody").Str("").Str("").Str(""), select));
  EXPECT_EQ(LastErrorDesc(), "证书库中没有可用的证书\n(0xa0071001)");
}

TEST_F(SigningPlugin, PageSession) {
  // Alice's RSA certificate sits in the software CSP and Bob's SM2 one in the token; empty filters
  // below pick Alice.
  const Bytes rsa = MakeCertificate(Signing("Alice", {0x0A, 0x1B, 0x2C}));
  Import(venk::test::kSoftwareCsp, rsa, "alice", 2);
  const Bytes sm2 = MakeCertificate(Signing("Bob", {0x42}, true));
  Import(venk::test::kSm2Token, sm2, "bob", 1, true);

  Value selected;
  ASSERT_TRUE(Call("SelectCertificate", Args().Str("").Str("").Str("").Str(""), selected));
  EXPECT_EQ(selected.type(), NPVariantType_Bool);
  EXPECT_TRUE(selected.flag());
  Value cn;
  ASSERT_TRUE(Call("GetSignCertInfo", Args().Str("SubjectCN"), cn));
  EXPECT_EQ(cn.text(), "Alice");

  // The page lets go of its reference; the instance's keeps the selection.
  NPObject*& held = session_->object();
  ReleaseObject(held);
  // held is a reference to the session's own pointer, so TearDown releases the fresh scriptable
  // object rather than the one already let go.
  held = session_->instance().Scriptable();
  ASSERT_NE(held, nullptr);
  object_ = held;

  // The message mixes ASCII with multi-byte UTF-8, so signing must keep the exact bytes for
  // OpenSSL to verify.
  const std::string message = "Zahlung \xe4\xb8\xad\xe6\x96\x87 100";
  struct Sig {
    const char* hash;
    bool attached;
  } sigs[] = {{"SHA-256", true}, {"SHA-1", false}};
  for (const Sig& s : sigs) {
    SCOPED_TRACE(s.hash);
    Value signature;
    ASSERT_TRUE(Call("SignMsgPKCS7", Args().Str(message).Str(s.hash).Bool(s.attached), signature));
    const Bytes der = venk::test::FromBase64(venk::test::U16(signature.text()));
    // An attached signature carries the content, so no detached content is passed; a detached one
    // is checked against the message.
    EXPECT_TRUE(venk::test::OpensslCmsVerifies(state_.root(), der, s.attached ? nullptr : &message,
                                               message));
  }
  // SHA-256 yields 32 bytes; EVP_Digest sets n to 32, which sizes the Bytes handed to ToBase64.
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), digest, &n, EVP_sha256(), nullptr);
  Value hashed;
  // The page hands over only the base64 hash, yet the detached signature must verify against the
  // whole message.
  ASSERT_TRUE(Call(
      "SignHashMsgPKCS7Detached",
      Args().Str(venk::test::Utf8(venk::test::ToBase64(Bytes(digest, digest + n)))).Str("SHA-256"),
      hashed));
  EXPECT_TRUE(venk::test::OpensslCmsVerifies(
      state_.root(), venk::test::FromBase64(venk::test::U16(hashed.text())), &message, message));

  // The SM2 certificate kept in the token.
  ASSERT_TRUE(Call("SelectCertificate",
                   Args().Str("CN=Bob").Str("").Str("").Str(venk::test::kSm2Token), selected));
  Value type;
  ASSERT_TRUE(Call("GetSignCertInfo", Args().Str("certtype"), type));
  EXPECT_EQ(type.text(), "SM2");
  Value sm2sig;
  ASSERT_TRUE(Call("SignMsgPKCS7", Args().Str(message).Str("SHA-1").Bool(false), sm2sig));
  // The raw SM2 signature is taken out of the CMS structure; appending one byte to the message
  // must make it fail.
  const Bytes signature = Sm2Signature(venk::test::FromBase64(venk::test::U16(sm2sig.text())));
  ASSERT_FALSE(signature.empty());
  EXPECT_TRUE(Sm2Verifies(sm2, signature, message));
  EXPECT_FALSE(Sm2Verifies(sm2, signature, message + "x"));
  EXPECT_EQ(LastErrorDesc(), "The operation completed successfully.\r\n\n(0x00000000)");
}

// No certificate is imported here, so the selection cannot succeed.
TEST_F(SigningPlugin, EmptyFiltersReachTheAgent) {
  // No certificate at all: four empty texts reach the agent, which says so.
  Value selected;
  EXPECT_FALSE(Call("SelectCertificate", Args().Str("").Str("").Str("").Str(""), selected));
  EXPECT_EQ(selected.type(), NPVariantType_Bool);
  EXPECT_FALSE(selected.flag());
  // Only the code is compared, not the locale-dependent text; the full description is printed on
  // failure.
  EXPECT_EQ(LastErrorDesc().find("(0xa0071001)") != std::string::npos, true) << LastErrorDesc();
}

}  // namespace
