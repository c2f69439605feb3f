// A page's session with the signing host: selection, fields, signatures and
// error descriptions, through the real program with state set up by venkctl.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>

#include <algorithm>

#include "Orvana/SignTesting.h"
#include "certificates/CertTesting.h"
#include "nmhost/JSONUtility.h"
#include "tests/integration/HostAnswer.h"
#include "tools/HostPipe.h"

namespace {

using venk::HostPipe;
using venk::test::Answer;
using venk::test::Ask;
using venk::test::Bytes;
using venk::test::CertSpec;
using venk::test::MakeCertificate;
using venk::test::Signing;

using venk::test::kSm2Token;

// Every test starts from one RSA signing certificate for Alice in the software CSP and one SM2
// certificate for Bob in the SM2 token, both imported before any host process is started.
class SigningHost : public venk::test::CertFixture {
 protected:
  // The display variables are cleared so that no dialog can find a window, and the English locale
  // fixes the language of the descriptions that the tests compare.
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("LANG", "en_US.UTF-8", 1);
    // The serial bytes 0A 1B 2C are what PageSession's serial filter "0A1B2C" matches and what
    // SerialNumber reads back as "0a1b2c".
    rsa_ = MakeCertificate(Signing("Alice", {0x0A, 0x1B, 0x2C}));
    Import(venk::test::kSoftwareCsp, rsa_, "alice", 2);
    // Bob goes into the SM2 token with key spec 1; PageSession reaches him only by naming the
    // token in the fourth filter of SelectCertificate.
    sm2_ = MakeCertificate(Signing("Bob", {0x42}, true));
    Import(kSm2Token, sm2_, "bob", 1, true);
  }
  // LANG is reset because SetUp and ChineseDescriptions change the process environment, which
  // later tests and their hosts would inherit.
  void TearDown() override { unsetenv("LANG"); }

  // These are the DER bytes as imported, compared byte for byte with what the host returns.
  Bytes rsa_, sm2_;
};

// The SM2 SignedData is well-formed DER that carries the signer's
// certificate; its signature is checked against OpenSSL by the agent's own
// tests, here only that the host delivers it.
bool Sm2SignedDataCarries(const Bytes& der, const Bytes& cert) {
  // d2i advances p past what it parsed, so comparing p with the end afterwards proves the buffer
  // is one complete SEQUENCE with no trailing bytes.
  const unsigned char* p = der.data();
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(der.size()));
  if (!seq) return false;
  // The parsed sequence is only needed for the length check, so it is freed at once.
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  // This is a plain byte search, so any place that embeds the exact certificate encoding counts.
  return p == der.data() + der.size() &&
         std::search(der.begin(), der.end(), cert.begin(), cert.end()) != der.end();
}

// One host serves every case in order, so a case sees the state the earlier ones left. The
// description case reads the error set by "info before any selection", whose -1610145791 is
// 0xA0072001 read as a signed int.
TEST_F(SigningHost, WrapperEdgeCases) {
  HostPipe host(SIGNING_HOST);
  struct Case {
    const char* name;
    const char* request;
    // A null answer only requires the call to fail with a negative errorcode; the exact code is
    // not fixed.
    const char* answer;
  } cases[] = {
      {"three filters", R"({"function":"SelectCertificate","params":["","",""]})",
       R"({"function":"SelectCertificate","errorcode":-1,"result":false})"},
      {"info before any selection", R"({"function":"GetSignCertInfo","params":["SubjectDN"]})",
       R"({"function":"GetSignCertInfo","errorcode":-1610145791,"result":false})"},
      {"description of it", R"({"function":"GetLastErrorDesc","params":[]})",
       "{\"function\":\"GetLastErrorDesc\",\"errorcode\":0,\"result\":\"Certificate is not "
       "ready.\\n(0xa0072001)\"}"},
      {"description with an element", R"({"function":"GetLastErrorDesc","params":[1]})",
       R"({"function":"GetLastErrorDesc","errorcode":-2147024809,"result":false})"},
      {"string where a boolean goes",
       R"({"function":"SignMsgPKCS7","params":["a","SHA-1","true"]})",
       R"({"function":"SignMsgPKCS7","errorcode":-1610141180,"result":false})"},
      {"number where a string goes", R"({"function":"GetKeyID","params":[5]})",
       R"({"function":"GetKeyID","errorcode":-1610141180,"result":false})"},
      {"hostile key type", R"({"function":"GetKeyID","params":["../x"]})",
       R"({"function":"GetKeyID","errorcode":-2147024809,"result":false})"},
      {"no SKF library", R"({"function":"GetKeyID","params":["NONE"]})", nullptr},
      {"four empty filters select the one RSA certificate",
       R"({"function":"SelectCertificate","params":["","","",""],"randomId":"9"})",
       R"({"function":"SelectCertificate","errorcode":0,"result":true,"randomId":"9"})"},
  };
  // Answers are compared as whole raw JSON texts, so the key order and the echoed randomId are
  // part of what is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Ask(host, c.request);
    if (c.answer)
      EXPECT_EQ(c.answer, a.raw);
    else
      EXPECT_LT(a.errorcode, 0) << a.raw;
  }
}

// Selection persists between calls: each GetSignCertInfo and each signature below uses whatever
// the last successful SelectCertificate picked.
TEST_F(SigningHost, PageSession) {
  HostPipe host(SIGNING_HOST);
  // Filters of each kind pick the RSA certificate.
  for (const char* request : {
           R"({"function":"SelectCertificate","params":["CN=Alice","","",""]})",
           R"({"function":"SelectCertificate","params":["","O=Test CA","",""]})",
           R"({"function":"SelectCertificate","params":["","","0A1B2C",""]})",
       }) {
    SCOPED_TRACE(request);
    // The filters are positional (subject, issuer, serial in hex, CSP), and each request here can
    // match only Alice.
    Answer a = Ask(host, request);
    EXPECT_EQ(0, a.errorcode);
    EXPECT_TRUE(a.flag);
  }
  struct Info {
    const char* type;
    const char* text;
  } infos[] = {{"SubjectDN", "CN=Alice, O=Org, C=CN"},
               {"SubjectCN", "Alice"},
               {"SerialNumber", "0a1b2c"},
               {"CertType", "RSA"},
               {"IssuerDN", "O=Test CA, C=CN"},
               {"CSPName", venk::test::kSoftwareCsp}};
  for (const Info& i : infos) {
    SCOPED_TRACE(i.type);
    Answer a =
        Ask(host, std::string(R"({"function":"GetSignCertInfo","params":[")") + i.type + R"("]})");
    EXPECT_EQ(0, a.errorcode);
    EXPECT_EQ(i.text, a.text);
  }
  // A field can also be passed as an object with a "param" key; CertContent comes back as base64
  // of the certificate's DER.
  Answer content =
      Ask(host, R"({"function":"GetSignCertInfo","params":[{"param":"CertContent"}]})");
  // Base64 is ASCII, so widening each byte of the UTF-8 answer to char16_t is enough for
  // FromBase64.
  EXPECT_EQ(rsa_, venk::test::FromBase64(std::u16string(content.text.begin(), content.text.end())));
  for (const char* field : {"CertTimeFrom", "CertTimeTo"}) {
    Answer a =
        Ask(host, std::string(R"({"function":"GetSignCertInfo","params":[")") + field + R"("]})");
    EXPECT_EQ(0, a.errorcode);
    // Their exact text depends on when the certificate was made, so only the length, 19
    // characters, is fixed.
    EXPECT_EQ(19u, a.text.size()) << a.text;
  }

  // OpenSSL verifies against these exact UTF-8 bytes, so any re-encoding of the non-ASCII part by
  // the host would fail verification.
  const std::string message = "Zahlung \xe4\xb8\xad\xe6\x96\x87 100";
  // There are four combinations, SHA-1 and SHA-256, each attached and detached; here the attached
  // flag is passed wrapped as {"param":...}.
  for (const char* hash : {"SHA-1", "SHA-256"}) {
    for (bool attached : {true, false}) {
      SCOPED_TRACE(std::string(hash) + (attached ? " attached" : " detached"));
      Answer a =
          Ask(host, std::string(R"({"function":"SignMsgPKCS7","params":[")") + message + R"(",")" +
                        hash + R"(",{"param":)" + (attached ? "true" : "false") + "}]}");
      ASSERT_EQ(0, a.errorcode) << a.raw;
      Bytes der = venk::test::FromBase64(std::u16string(a.text.begin(), a.text.end()));
      // A detached signature needs the message supplied for verification; an attached one carries
      // it, hence the null content.
      EXPECT_TRUE(venk::test::OpensslCmsVerifies(state_.root(), der, attached ? nullptr : &message,
                                                 message));
    }
  }
  // A hash computed by the page, signed detached.
  unsigned char digest[32];
  // n receives the digest length, which is 32 for SHA-256.
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), digest, &n, EVP_sha256(), nullptr);
  // The page sends the digest as base64, and the result must still verify as a detached signature
  // over the original message.
  std::u16string digest64 = venk::test::ToBase64(Bytes(digest, digest + n));
  Answer hashed = Ask(host, R"({"function":"SignHashMsgPKCS7Detached","params":[")" +
                                venk::test::Utf8(digest64) + R"(","SHA-256"]})");
  ASSERT_EQ(0, hashed.errorcode) << hashed.raw;
  EXPECT_TRUE(venk::test::OpensslCmsVerifies(
      state_.root(), venk::test::FromBase64(std::u16string(hashed.text.begin(), hashed.text.end())),
      &message, message));

  // The SM2 certificate kept in the token.
  Answer sm2 =
      Ask(host, std::string(R"({"function":"SelectCertificate","params":["CN=Bob","","",")") +
                    kSm2Token + R"("]})");
  ASSERT_EQ(0, sm2.errorcode) << sm2.raw;
  // "certtype" in lower case still reaches the field.
  EXPECT_EQ("SM2", Ask(host, R"({"function":"GetSignCertInfo","params":["certtype"]})").text);
  EXPECT_EQ(kSm2Token, Ask(host, R"({"function":"GetSignCertInfo","params":["CSPName"]})").text);
  Answer sm2sig =
      Ask(host, R"({"function":"SignMsgPKCS7","params":[")" + message + R"(","SHA-1",false]})");
  // Only the SignedData's structure and the embedded certificate are checked for SM2.
  ASSERT_EQ(0, sm2sig.errorcode) << sm2sig.raw;
  EXPECT_TRUE(Sm2SignedDataCarries(
      venk::test::FromBase64(std::u16string(sm2sig.text.begin(), sm2sig.text.end())), sm2_));

  // Closing the host's input ends the session; no unrequested output may follow, and the process
  // must exit 0.
  host.CloseInput();
  EXPECT_EQ("", host.ReadRest());
  EXPECT_EQ(0, host.Wait());
}

// Answers are bounded by the frame limit: an attached signature whose answer
// cannot fit is refused with its own code and description, and the host goes
// on serving.
TEST_F(SigningHost, AttachedSignatureBeyondTheAnswerLimit) {
  HostPipe host(SIGNING_HOST);
  ASSERT_EQ(
      0, Ask(host, R"({"function":"SelectCertificate","params":["CN=Alice","","",""]})").errorcode);
  // The attached flag goes in as a bare JSON boolean here.
  auto sign = [&](const std::string& text, bool attached) {
    return Ask(host, R"({"function":"SignMsgPKCS7","params":[")" + text + R"(","SHA-256",)" +
                         (attached ? "true" : "false") + "]}");
  };
  // Attached, 800000 bytes make a base64 answer over the frame limit while 700000 still fit;
  // detached, the same 800000 bytes give an answer without the content and pass.
  const std::string tooLong(800000, 'a'), fits(700000, 'b');
  Answer refused = sign(tooLong, true);
  // Only the first 200 characters of the huge raw answer are printed on failure.
  EXPECT_EQ(int(0xA0072024), refused.errorcode) << refused.raw.substr(0, 200);
  EXPECT_EQ("Data exceeds limited\n(0xa0072024)",
            Ask(host, R"({"function":"GetLastErrorDesc","params":[]})").text);
  // After the refusal the same host keeps serving, and the detached form of the same text
  // succeeds.
  EXPECT_EQ(0, sign(tooLong, false).errorcode);
  Answer attached = sign(fits, true);
  ASSERT_EQ(0, attached.errorcode);
  EXPECT_TRUE(venk::test::OpensslCmsVerifies(
      state_.root(),
      venk::test::FromBase64(std::u16string(attached.text.begin(), attached.text.end())), nullptr,
      fits));
  host.CloseInput();
  EXPECT_EQ("", host.ReadRest());
  EXPECT_EQ(0, host.Wait());
}

TEST_F(SigningHost, ChineseDescriptions) {
  // LANG is set before the host starts, because the host reads its language from the environment
  // it inherits.
  setenv("LANG", "zh_CN.UTF-8", 1);
  HostPipe host(SIGNING_HOST);
  Answer a = Ask(host, R"({"function":"SelectCertificate","params":["CN=Nobody","","",""]})");
  // CN=Nobody matches no certificate; the description carries the localized text followed by the
  // code in lowercase hex.
  EXPECT_EQ(int(0xA0071001), a.errorcode);
  EXPECT_EQ("证书库中没有可用的证书\n(0xa0071001)",
            Ask(host, R"({"function":"GetLastErrorDesc","params":[]})").text);
}

}  // namespace
