// A page's enrollment session with the real host program: choosing the CSP and
// algorithm, asking for requests, reading the container, and the answers to
// malformed commands. Requests are verified by OpenSSL, containers read with
// venkctl.
#include <gtest/gtest.h>

#include "Daviro/EnrollTesting.h"
#include "tests/integration/HostAnswer.h"
#include "tests/support/TempState.h"
#include "tools/HostPipe.h"

namespace {

using venk::HostPipe;
using venk::test::Answer;
using venk::test::Ask;
using venk::test::ContainerKeys;

class EnrollmentHost : public ::testing::Test {
 protected:
  // LANG is set to en_US.UTF-8 for each test and removed afterwards; the root of state_ holds the
  // files that OpenSSL verifies.
  void SetUp() override { setenv("LANG", "en_US.UTF-8", 1); }
  void TearDown() override { unsetenv("LANG"); }

  venk::test::TempState state_;
};

TEST_F(EnrollmentHost, WrapperEdgeCases) {
  // All cases share one host process and run in order, so state carries over. The container is
  // empty only before any request, the description case reads the error the 3072-bit case left,
  // and the last case fails on the CSP Vendor chosen by wrapped elements, because the keys are
  // made before the DN is read.
  HostPipe host(ENROLLMENT_HOST);
  struct Case {
    const char* name;
    const char* request;
    const char* answer;
  } cases[] = {
      {"container before any request", R"({"function":"VENK_GetContainer","params":[]})",
       R"({"function":"VENK_GetContainer","errorcode":0,"result":""})"},
      {"container with an element", R"({"function":"VENK_GetContainer","params":[1]})",
       R"({"function":"VENK_GetContainer","errorcode":-1,"result":false})"},
      {"CSP list with an element", R"({"function":"VENK_GetCSPInfo","params":[1]})",
       R"({"function":"VENK_GetCSPInfo","errorcode":-2147024809,"result":false})"},
      {"digits as a string", R"({"function":"VENK_SetCSPInfo","params":["2048","X"]})",
       R"({"function":"VENK_SetCSPInfo","errorcode":-1610141180,"result":false})"},
      {"one element", R"({"function":"VENK_SetCSPInfo","params":[2048]})",
       R"({"function":"VENK_SetCSPInfo","errorcode":-1,"result":false})"},
      {"wrapped elements",
       R"({"function":"VENK_SetCSPInfo","params":[{"param":1024},{"param":"Vendor"}],"randomId":"3"})",
       R"({"function":"VENK_SetCSPInfo","errorcode":0,"result":true,"randomId":"3"})"},
      {"length a Microsoft CSP cannot make",
       R"({"function":"VENK_SetCSPInfo","params":[3072,"Microsoft Strong Cryptographic Provider"]})",
       R"({"function":"VENK_SetCSPInfo","errorcode":-1610144768,"result":false})"},
      {"its description", R"({"function":"GetLastErrorDesc","params":[]})",
       "{\"function\":\"VENK_GetLastErrorDesc\",\"errorcode\":0,\"result\":\"Key length is not "
       "supported.\\n(0xa0072400)\"}"},
      {"description with an element", R"({"function":"GetLastErrorDesc","params":[0]})",
       R"({"function":"VENK_GetLastErrorDesc","errorcode":-2147024809,"result":false})"},
      {"unknown algorithm", R"({"function":"VENK_SetKeyAlgorithm","params":["DSA"]})",
       R"({"function":"VENK_SetKeyAlgorithm","errorcode":-1610144767,"result":false})"},
      {"algorithm with spaces", R"({"function":"venk_setkeyalgorithm","params":["  RSA "]})",
       R"({"function":"VENK_SetKeyAlgorithm","errorcode":0,"result":true})"},
      {"request with two elements",
       R"({"function":"VENK_PKCS10CertRequisition","params":["CN=a",1]})",
       R"({"function":"VENK_PKCS10CertRequisition","errorcode":-1,"result":false})"},
      {"type as a string", R"({"function":"VENK_PKCS10CertRequisition","params":["CN=a","1",0]})",
       R"({"function":"VENK_PKCS10CertRequisition","errorcode":-1610141180,"result":false})"},
      {"type 3", R"({"function":"VENK_PKCS10CertRequisitionwithMD5","params":["CN=a",3,0]})",
       R"({"function":"VENK_PKCS10CertRequisitionwithMD5","errorcode":-2147024809,"result":false})"},
      {"keys come before the DN: a CSP not installed",
       R"({"function":"VENK_PKCS10CertRequisition","params":["CN",1,0]})",
       R"({"function":"VENK_PKCS10CertRequisition","errorcode":-2146893799,"result":false})"},
  };
  // A wrong argument count answers -1, and a string where a number belongs answers -1610141180.
  // The description ends with 0xa0072400, the unsigned form of the -1610144768 returned just
  // before it. Answers are compared raw, so field order and the randomId echo count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer, Ask(host, c.request).raw);
  }
}

// One page session per algorithm and certificate type: the request verifies,
// and the container the host names holds the key pairs of that type.
TEST_F(EnrollmentHost, PageSessions) {
  // slots is the text expected after the container name in the ContainerKeys listing: a tab, then
  // slot:ALGORITHM-bits for each key pair. Type 1 makes only the exchange pair, and type 2 adds
  // the signature pair.
  struct Case {
    const char* name;
    const char* csp;
    int length;
    const char* algorithm;
    int type;
    const char* command;
    const char* slots;
  } cases[] = {
      {"RSA single", "Microsoft Enhanced Cryptographic Provider v1.0", 2048, "RSA", 1,
       "VENK_PKCS10CertRequisition", "\texchange:RSA-2048"},
      {"RSA double, MD5", "Quilm RSA Token Cryptographic Service Provider", 1024, "RSA", 2,
       "VENK_PKCS10CertRequisitionwithMD5", "\texchange:RSA-1024\tsignature:RSA-1024"},
      {"SM2 single", "Quilm SM2 Token Cryptographic Service Provider", 256, "SM2", 1,
       "VENK_PKCS10CertRequisition", "\texchange:SM2-256"},
      {"SM2 double", "Quilm SM2 Token Cryptographic Service Provider", 256, "SM2", 2,
       "VENK_PKCS10CertRequisition", "\texchange:SM2-256\tsignature:SM2-256"},
  };
  HostPipe host(ENROLLMENT_HOST);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each session chooses the CSP and length, then the algorithm, then asks for a request of the
    // given type with flags 0; each step must succeed before the next one runs.
    Answer a = Ask(host, std::string(R"({"function":"VENK_SetCSPInfo","params":[)") +
                             std::to_string(c.length) + ",\"" + c.csp + "\"]}");
    ASSERT_TRUE(a.flag) << a.raw;
    a = Ask(host, std::string(R"({"function":"VENK_SetKeyAlgorithm","params":[")") + c.algorithm +
                      "\"]}");
    ASSERT_TRUE(a.flag) << a.raw;
    a = Ask(host, std::string(R"({"function":")") + c.command +
                      R"(","params":["CN=Page User,O=Org,C=CN",)" + std::to_string(c.type) +
                      ",0]}");
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    // SM2 requests are checked with SM3; the only double RSA request here is the MD5 command, so
    // it is checked with MD5.
    const bool sm2 = std::string(c.algorithm) == "SM2";
    // `openssl req` loads the single form only: the double form's attributes
    // have no SET; its signature is checked over the request info.
    const auto verified =
        c.type == 1 ? venk::test::OpensslVerifyRequest(state_.root(), a.text, sm2)
                    : venk::test::OpensslVerifyRequestSignature(
                          state_.root(), venk::test::DerOfBase64(a.text), sm2 ? "sm3" : "md5");
    EXPECT_EQ(verified.status, 0) << verified.output;
    // The two OpenSSL commands report success with different texts.
    EXPECT_NE(verified.output.find(c.type == 1 ? "verify OK" : "Verified OK"), std::string::npos)
        << verified.output;

    Answer container = Ask(host, R"({"function":"VENK_GetContainer","params":[]})");
    ASSERT_EQ(container.errorcode, 0);
    ASSERT_EQ(container.text.size(), 38u);
    // The 38-character name must be followed by exactly these slots and then a newline, so a
    // container holding an extra key pair would not match.
    EXPECT_NE(ContainerKeys(c.csp).find(container.text + c.slots + "\n"), std::string::npos)
        << ContainerKeys(c.csp);
  }
}

}  // namespace
