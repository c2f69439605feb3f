// What one signing host session keeps between calls: the platform state it
// keeps open must show another process's changes at the next call, and the
// windowing libraries come only with a dialog.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Orvana/SignTesting.h"
#include "certificates/CertTesting.h"
#include "tests/integration/HostAnswer.h"
#include "tools/HostPipe.h"

namespace {

using venk::HostPipe;
using venk::test::Answer;
using venk::test::Ask;
using venk::test::Bytes;
using venk::test::MakeCertificate;
using venk::test::Signing;
using venk::test::Venkctl;

const std::string kMessage = "Zahlung 100";
const std::string kSelectAlice =
    R"({"function":"SelectCertificate","params":["CN=Alice","","",""]})";
const std::string kSign =
    R"({"function":"SignMsgPKCS7","params":[")" + kMessage + R"(","SHA-256",true]})";

std::string Maps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SigningHostState : public venk::test::CertFixture {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    alice_ = MakeCertificate(Signing("Alice", {0x0A}));
    Import(venk::test::kSoftwareCsp, alice_, "alice", 2);
  }

  // The answer's SignedData verifies with the certificate it carries.
  bool Verifies(const Answer& a) {
    return a.errorcode == 0 &&
           venk::test::OpensslCmsVerifies(
               state_.root(), venk::test::FromBase64(std::u16string(a.text.begin(), a.text.end())),
               nullptr, kMessage);
  }

  // Another process puts a new key pair, with a certificate of its own for
  // Alice, into her container.
  void ReplaceAlicesKey() {
    const std::string key = state_.root() + "/newkey.pem", cert = state_.root() + "/newcert.pem";
    auto pkey = venk::test::NewRsaKey(2048);
    FILE* f = std::fopen(key.c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_PrivateKey(f, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    ASSERT_EQ(std::system(("openssl req -x509 -new -key " + key + " -subj '/C=CN/O=Org/CN=Alice'" +
                           " -addext keyUsage=digitalSignature -days 30 -out " + cert +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    ASSERT_EQ(Venkctl("import " + Quoted(venk::test::kSoftwareCsp) + " --key " + key + " --cert " +
                      cert + " --container alice --keyspec 2 --replace"),
              0);
  }

  Bytes alice_;
};

TEST_F(SigningHostState, AnotherProcesssChangeIsSeenAtTheNextSignature) {
  HostPipe host(SIGNING_HOST);
  ASSERT_EQ(0, Ask(host, kSelectAlice).errorcode);
  ASSERT_TRUE(Verifies(Ask(host, kSign)));
  ASSERT_TRUE(Verifies(Ask(host, kSign)));  // the second one from what the first kept

  ReplaceAlicesKey();
  // The certificate selected before no longer goes with the container's key.
  Answer stale = Ask(host, kSign);
  EXPECT_FALSE(Verifies(stale)) << stale.raw;
  // Selected again, the new certificate signs with the new key.
  ASSERT_EQ(0, Ask(host, kSelectAlice).errorcode);
  EXPECT_TRUE(Verifies(Ask(host, kSign)));

  ASSERT_EQ(Venkctl("container delete " + Quoted(venk::test::kSoftwareCsp) + " alice"), 0);
  Answer deleted = Ask(host, kSign);
  EXPECT_NE(0, deleted.errorcode) << deleted.raw;

  host.CloseInput();
  EXPECT_EQ(0, host.Wait());
}

// A session that shows no dialog never maps GTK: the dialogs are a module of
// their own, loaded when one is shown.
TEST_F(SigningHostState, ASessionWithoutADialogMapsNoWindowingLibrary) {
  HostPipe host(SIGNING_HOST);
  ASSERT_EQ(0, Ask(host, kSelectAlice).errorcode);
  ASSERT_TRUE(Verifies(Ask(host, kSign)));
  const std::string maps = Maps(host.pid());
  ASSERT_NE(maps.find("OrvanaHost"), std::string::npos);
  EXPECT_EQ(maps.find("libgtk-3"), std::string::npos);
  EXPECT_EQ(maps.find("venk_dialogs.so"), std::string::npos);
  host.CloseInput();
  EXPECT_EQ(0, host.Wait());
}

// Two candidates without a display: the module is loaded, finds no display,
// and the host answers as it always has when no window can be made.
TEST_F(SigningHostState, TwoCandidatesWithoutADisplayLoadTheModuleAndFindNoWindow) {
  Import(venk::test::kSoftwareCsp, MakeCertificate(Signing("Alice", {0x0B})), "alice2", 2);
  HostPipe host(SIGNING_HOST);
  Answer a = Ask(host, kSelectAlice);
  EXPECT_EQ(int(0x8007057E), a.errorcode) << a.raw;
  const std::string maps = Maps(host.pid());
  EXPECT_NE(maps.find("venk_dialogs.so"), std::string::npos);
  EXPECT_NE(maps.find("libgtk-3"), std::string::npos);
  host.CloseInput();
  EXPECT_EQ(0, host.Wait());
}

}  // namespace
