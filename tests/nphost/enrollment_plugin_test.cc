// A page's session with the enrollment plug-in in our NPAPI browser: argument
// checks, flag results, numbers as script numbers, and requests OpenSSL
// verifies.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Orvana/SignTesting.h"
#include "certificates/CertTesting.h"
#include "tests/nphost/PluginSession.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCAEnroll.h"

namespace {

using Bytes = std::vector<uint8_t>;

using namespace venk::nphost;

constexpr char kRsaCsp[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char kSm2Csp[] = "Quilm SM2 Token Cryptographic Service Provider";

class EnrollmentPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session below loads the plug-in with this locale in its environment; the error
    // descriptions compared later are English text.
    setenv("LANG", "en_US.UTF-8", 1);
    session_ = std::make_unique<PluginSession>(ENROLLMENT_PLUGIN);
    ASSERT_TRUE(session_->ok());
    // A borrowed pointer: the session owns the reference and releases it in its destructor, so the
    // test never releases object_.
    object_ = session_->object();
  }
  void TearDown() override {
    // The session is destroyed first so that its release, NPP_Destroy and NP_Shutdown are counted
    // before the counts are compared against the snapshot.
    session_.reset();
    unsetenv("LANG");
    counts_.ExpectBalanced();
  }

  bool Call(const std::string& method, Args args, Value& result) {
    return session_->Call(method, std::move(args), result);
  }
  std::string Text(const std::string& method, Args args = Args()) {
    return session_->Text(method, std::move(args));
  }
  std::string LastErrorDesc() { return Text("GetLastErrorDesc"); }

  // Members are built in order, so counts_ snapshots the browser before SetUp creates the session,
  // and state_ outlives both.
  venk::test::TempState state_;
  CountsAtStart counts_;
  std::unique_ptr<PluginSession> session_;
  NPObject* object_ = nullptr;
};

TEST_F(EnrollmentPlugin, ArgumentChecksLeaveTheAgentsCode) {
  // The agent's last failure, which no argument problem may replace.
  Value algorithm;
  // A well-formed call the agent itself refuses; its description becomes the reference every
  // argument failure below must leave alone.
  EXPECT_FALSE(Call("VENK_SetKeyAlgorithm", Args().Str("DSA"), algorithm));
  EXPECT_EQ(algorithm.type(), NPVariantType_Bool);
  EXPECT_FALSE(algorithm.flag());
  const std::string agentFailure = LastErrorDesc();
  EXPECT_NE(agentFailure.find("(0xa0072401)"), std::string::npos) << agentFailure;

  struct Case {
    const char* name;
    const char* method;
    Args args;
    NPVariantType resultType;
  } cases[] = {
      {"CSP list with an argument", "VENK_GetCSPInfo", Args().Int(1), NPVariantType_Null},
      {"key length as a string", "VENK_SetCSPInfo", Args().Str("2048").Str(kRsaCsp),
       NPVariantType_Bool},
      {"CSP name missing", "VENK_SetCSPInfo", Args().Int(2048), NPVariantType_Bool},
      {"key length beyond 32 bits", "VENK_SetCSPInfo", Args().Dbl(1e12).Str(kRsaCsp),
       NPVariantType_Bool},
      {"algorithm as a number", "VENK_SetKeyAlgorithm", Args().Int(1), NPVariantType_Bool},
      {"encryption import with three", "VENK_ImportEncryptCert", Args().Str("a").Str("b").Str("c"),
       NPVariantType_Bool},
      {"encryption flags as a string", "VENK_ImportEncryptCert",
       Args().Str("a").Str("b").Str("c").Str("0"), NPVariantType_Bool},
      {"container with an argument", "VENK_GetContainer", Args().Str(""), NPVariantType_Null},
      {"sign import type as a string", "VENK_ImportSignCert", Args().Str("1").Str("c").Str("n"),
       NPVariantType_Bool},
      {"request with two", "VENK_PKCS10CertRequisition", Args().Str("CN=a").Int(1),
       NPVariantType_Null},
      {"request type as a string", "VENK_PKCS10CertRequisition", Args().Str("CN=a").Str("1").Int(0),
       NPVariantType_Null},
      {"MD5 request DN as a number", "VENK_PKCS10CertRequisitionwithMD5",
       Args().Int(1).Int(1).Int(0), NPVariantType_Null},
      {"inventory without CSP", "VENK_GetAllCertInfo", Args(), NPVariantType_Null},
      {"version with an argument", "VENK_GetVersion", Args().Bool(true), NPVariantType_Null},
      {"description with an argument", "GetLastErrorDesc", Args().Int(0), NPVariantType_Null},
  };
  // Cases are taken by non-const reference because Invoke needs a mutable Args, and each Args must
  // stay alive during the call its string variants point into.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value result;
    EXPECT_FALSE(Invoke(object_, c.method, c.args, result));
    // Methods that answer text give Null on refusal and the others give a false Bool, so the
    // expected type tells which kind each method is.
    EXPECT_EQ(result.type(), c.resultType);
    EXPECT_FALSE(result.flag());
    EXPECT_EQ(LastErrorDesc(), agentFailure);
  }
  // After fifteen refused calls the object still answers normally.
  EXPECT_EQ(Text("VENK_GetVersion"), "3.2.0.2");
}

TEST_F(EnrollmentPlugin, SettingsAndQueries) {
  const std::string csps = Text("VENK_GetCSPInfo");
  EXPECT_NE(csps.find(kRsaCsp), std::string::npos) << csps;
  EXPECT_NE(csps.find("||"), std::string::npos) << csps;
  // No request has been made yet, so no container is named.
  EXPECT_EQ(Text("VENK_GetContainer"), "");

  Value ok;
  // The length comes first and the CSP name second; 1024 bits is accepted for the RSA CSP.
  ASSERT_TRUE(Call("VENK_SetCSPInfo", Args().Int(1024).Str(kRsaCsp), ok));
  EXPECT_EQ(ok.type(), NPVariantType_Bool);
  EXPECT_TRUE(ok.flag());
  Value refused;
  // A different CSP with 3072 bits is refused: the call fails, the result is a false Bool, and the
  // description carries the agent's code.
  EXPECT_FALSE(Call("VENK_SetCSPInfo",
                    Args().Int(3072).Str("Microsoft Strong Cryptographic Provider"), refused));
  EXPECT_EQ(refused.type(), NPVariantType_Bool);
  EXPECT_FALSE(refused.flag());
  EXPECT_EQ(LastErrorDesc(), "Key length is not supported.\n(0xa0072400)");
}

// The inventory of the personal store, in the time zone of the example.
TEST_F(EnrollmentPlugin, Inventory) {
  // Before any certificate is planted the list is empty, even with an empty-string argument.
  EXPECT_EQ(Text("VENK_GetAllCertInfo", Args().Str("")), "");
  // In POSIX form this zone is eight hours east of UTC, so 1614816000 (2021-03-04 00:00:00 UTC)
  // prints as 08:00:00.
  setenv("TZ", "CST-8", 1);
  venk::test::CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "Alice"}}};
  // Printed as lowercase hex without separators: 0x0A, 0x1B gives "0a1b".
  spec.serial = {0x0A, 0x1B};
  spec.notBefore = 1614816000;
  spec.notAfter = 1677888000;
  venk::test::AddToPersonalStore(venk::test::MakeCertificate(spec), u"P");
  // The argument "Nobody" still yields Alice's entry; the subject appears in reverse order with ",
  // " separators, and the friendly name u"P" is the last field.
  EXPECT_EQ(Text("VENK_GetAllCertInfo", Args().Str("Nobody")),
            "CN=Alice, O=Org, C=CN;0a1b;2021-03-04 08:00:00;2023-03-04 08:00:00;P");
  unsetenv("TZ");
}

// One request per algorithm and form; a double number is truncated toward
// zero before it reaches the agent.
TEST_F(EnrollmentPlugin, RequestsVerify) {
  struct Case {
    const char* name;
    const char* csp;
    // Kept as Args so a case can pass its length as a double; it holds only a number.
    Args length;
    const char* algorithm;
    int type;
    const char* method;
    const char* slots;
  } cases[] = {
      {"RSA single, length 2048.9", kRsaCsp, Args().Dbl(2048.9), "RSA", 1,
       "VENK_PKCS10CertRequisition", "\texchange:RSA-2048\n"},
      {"RSA double, MD5", "Quilm RSA Token Cryptographic Service Provider", Args().Int(1024), "RSA",
       2, "VENK_PKCS10CertRequisitionwithMD5", "\texchange:RSA-1024\tsignature:RSA-1024\n"},
      {"SM2 single", kSm2Csp, Args().Dbl(256.0), "SM2", 1, "VENK_PKCS10CertRequisition",
       "\texchange:SM2-256\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value ok;
    // The copy gets the CSP name appended after the length, giving SetCSPInfo its (length, name)
    // order.
    Args setting = c.length;
    setting.Str(c.csp);
    ASSERT_TRUE(Call("VENK_SetCSPInfo", setting, ok));
    ASSERT_TRUE(Call("VENK_SetKeyAlgorithm", Args().Str(c.algorithm), ok));
    EXPECT_TRUE(ok.flag());
    Value request;
    // The request type is sent as a double: 1.5 must act as type 1 and 2.5 as type 2, just as
    // 2048.9 must give a 2048-bit key.
    ASSERT_TRUE(
        Call(c.method, Args().Str("CN=Page User,O=Org,C=CN").Dbl(c.type + 0.5).Int(0), request))
        << LastErrorDesc();
    const bool sm2 = std::string(c.algorithm) == "SM2";
    // Type 1 requests are checked as PKCS#10 requests; type 2 output is checked as a signature
    // with MD5.
    const auto verified = c.type == 1
                              ? venk::test::OpensslVerifyRequest(state_.root(), request.text(), sm2)
                              : venk::test::OpensslVerifyRequestSignature(
                                    state_.root(), venk::test::DerOfBase64(request.text()), "md5");
    EXPECT_EQ(verified.status, 0) << verified.output;
    const std::string container = Text("VENK_GetContainer");
    ASSERT_EQ(container.size(), 38u);
    // The CSP's key listing must hold the new container followed directly by its slot text, so the
    // key count and length show, e.g. "RSA-2048" for 2048.9.
    EXPECT_NE(venk::test::ContainerKeys(c.csp).find(container + c.slots), std::string::npos)
        << venk::test::ContainerKeys(c.csp);
  }
}

// The whole enrollment through the two plug-ins: the enrollment plug-in makes
// the request, the test CA (OpenSSL alone) issues, the enrollment plug-in
// installs the certificate, and the signing plug-in signs with it; OpenSSL
// checks the signature against the issued certificate.
TEST_F(EnrollmentPlugin, EnrollmentRoundTrip) {
  // Removed before either plug-in loads in this test, so neither finds a display in its
  // environment.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  struct Case {
    const char* name;
    const char* csp;
    int length;
    bool sm2;
  } cases[] = {
      {"RSA, Microsoft CSP", kRsaCsp, 2048, false},
      {"SM2 token", kSm2Csp, 256, true},
  };
  // The message mixes ASCII with bytes above 0x7F.
  const std::string message = "Vertrag \xe4\xb8\xad\xe6\x96\x87 7";
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh CA per case, with its key type following the case's algorithm.
    venk::test::IssuingCA ca(c.sm2);
    Value ok;
    ASSERT_TRUE(Call("VENK_SetCSPInfo", Args().Int(c.length).Str(c.csp), ok));
    ASSERT_TRUE(Call("VENK_SetKeyAlgorithm", Args().Str(c.sm2 ? "SM2" : "RSA"), ok));
    // Each case gets its own subject, "Plugin Signer 1" then "Plugin Signer 2", so the selection
    // below finds only this case's certificate.
    const std::string subject = "CN=Plugin Signer " + std::to_string(++index) + ",O=Org,C=CN";
    const venk::test::ReadRequest request = venk::test::ReadPkcs10(
        Text("VENK_PKCS10CertRequisition", Args().Str(subject).Int(1).Int(0)));
    const Bytes cert =
        ca.Issue(request.subject.get(), request.signKey.get(), "digitalSignature,nonRepudiation");
    // The container the request just used, so the imported certificate is joined to that key.
    const std::string container = Text("VENK_GetContainer");
    Value imported;
    ASSERT_TRUE(Call("VENK_ImportSignCert",
                     Args().Int(1).Str(venk::test::Base64Text(cert)).Str(container), imported))
        << LastErrorDesc();
    EXPECT_TRUE(imported.flag());

    // Opened after the import and closed at the end of each pass, so the signing plug-in sees the
    // certificate just installed.
    PluginSession signing(SIGNING_PLUGIN);
    ASSERT_TRUE(signing.ok());
    Value selected;
    ASSERT_TRUE(signing.Call("SelectCertificate",
                             Args()
                                 .Str("CN=Plugin Signer " + std::to_string(index))
                                 .Str("")
                                 .Str("")
                                 .Str(c.sm2 ? c.csp : ""),
                             selected))
        << signing.Text("GetLastErrorDesc");
    EXPECT_TRUE(selected.flag());
    const Bytes der = venk::test::FromBase64(venk::test::U16(
        signing.Text("SignMsgPKCS7", Args().Str(message).Str("SHA-256").Bool(true))));
    if (c.sm2) {
      // The SM2 signature is taken out of the SignedData and checked directly against the issued
      // certificate, and the CMS check below is skipped.
      EXPECT_TRUE(Sm2Verifies(cert, Sm2Signature(der), message));
      continue;
    }
    // RSA output is checked as a whole CMS SignedData over the same message.
    EXPECT_TRUE(venk::test::OpensslCmsVerifies(state_.root(), der, nullptr, message));
  }
}

}  // namespace
