// A real PKCS#11 token (SoftHSM, in a throw-away token folder) behind the
// pkcs11 CSP: the signing host selects and signs with a key and certificate
// put there by the token's own tools, the enrollment host generates a key pair
// in the token and writes the issued certificate there; OpenSSL checks every
// signature. A wrong PIN, no PIN, a token gone and a module gone give their
// codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Daviro/EnrollTesting.h"
#include "Orvana/SignTesting.h"
#include "certificates/CertTesting.h"
#include "tests/integration/HostAnswer.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCAEnroll.h"
#include "tools/HostPipe.h"

namespace {

using venk::HostPipe;
using venk::test::Answer;
using venk::test::Ask;
using venk::test::Bytes;
using venk::test::RunCommand;

constexpr char kCsp[] = "Test Token PKCS11";
constexpr char kPin[] = "1234";
constexpr uint32_t kWrongPin = 0x8010006B;
constexpr uint32_t kSilent = 0x80090022;
constexpr uint32_t kNoCertificate = 0xA0071001;

std::string SoftHsmModule() {
  for (const char* path :
       {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
    if (access(path, R_OK) == 0) return path;
  return "";
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A PIN handed to the next program started, through a pipe it inherits and
// VENK_PIN_FD naming it; the PIN is in no file and no variable.
class PinPipe {
 public:
  explicit PinPipe(const std::string& pin) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string line = pin + "\n";
    EXPECT_EQ(write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fds[1]);
    fd_ = fds[0];
    setenv("VENK_PIN_FD", std::to_string(fd_).c_str(), 1);
  }
  ~PinPipe() {
    unsetenv("VENK_PIN_FD");
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

class Pkcs11Token : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = SoftHsmModule();
    if (module_.empty() || RunCommand("command -v pkcs11-tool softhsm2-util").status != 0)
      GTEST_SKIP() << "SoftHSM and pkcs11-tool are not installed (scripts/setup.sh installs them)";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("VENK_PIN_FD");
    setenv("LANG", "en_US.UTF-8", 1);
    dir_ = state_.root();
    UseTokenFolder(dir_ + "/tokens");
    auto r = RunCommand("softhsm2-util --init-token --free --label 'Venk Test' --pin " +
                        std::string(kPin) + " --so-pin 87654321");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(venk::test::Venkctl(std::string("csp add '") + kCsp + "' --impl pkcs11 --module " +
                                  module_),
              0);
  }
  void TearDown() override {
    unsetenv("SOFTHSM2_CONF");
    unsetenv("LANG");
  }

  // Points SoftHSM at a token folder of its own configuration.
  void UseTokenFolder(const std::string& tokens) {
    mkdir(tokens.c_str(), 0700);
    const std::string conf = tokens + ".conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n",
                 tokens.c_str());
    std::fclose(f);
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  }

  std::string P11Tool(const std::string& args) {
    return "pkcs11-tool --module " + module_ + " --login --pin " + kPin + " " + args;
  }

  // The test RSA key and its certificate into the token with the token's own
  // tool: the private key (hidden until login) and the certificate, one CKA_ID.
  Bytes PutKeyAndCertificate(const std::string& cn, std::vector<uint8_t> serial) {
    const Bytes cert = venk::test::MakeCertificate(venk::test::Signing(cn, std::move(serial)));
    FILE* f = std::fopen((dir_ + "/key.pem").c_str(), "w");
    EXPECT_NE(f, nullptr);
    PEM_write_PrivateKey(f, venk::test::TestRsaKey(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EXPECT_TRUE(venk::test::WriteBytes(dir_ + "/cert.der", cert));
    for (const std::string& cmd :
         {"openssl pkey -in " + dir_ + "/key.pem -outform DER -out " + dir_ + "/key.der",
          P11Tool("--write-object " + dir_ + "/key.der --type privkey --id a1 --label signer"),
          P11Tool("--write-object " + dir_ + "/cert.der --type cert --id a1 --label signer")}) {
      auto r = RunCommand(cmd);
      EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
    }
    unlink((dir_ + "/key.pem").c_str());
    unlink((dir_ + "/key.der").c_str());
    return cert;
  }

  venk::test::TempState state_;
  std::string module_, dir_;
};

Answer SelectAndSign(const std::string& serial, const std::string& message) {
  HostPipe host(SIGNING_HOST);
  Answer a = Ask(
      host, R"({"function":"SelectCertificate","params":["","",)" + Quoted(serial) + R"(,""]})");
  if (a.errorcode != 0) return a;
  return Ask(host,
             R"({"function":"SignMsgPKCS7","params":[)" + Quoted(message) + R"(,"SHA-256",true]})");
}

TEST_F(Pkcs11Token, SignsThroughTheSigningHost) {
  const Bytes cert = PutKeyAndCertificate("Token Signer", {0x5A, 0x01});
  // The container is the key's CKA_ID; its certificate is KP_CERTIFICATE.
  auto listed = RunCommand(std::string(VENKCTL) + " container list '" + kCsp + "' --keys");
  EXPECT_EQ(listed.output, "a1\texchange:RSA-2048\tsignature:RSA-2048\n");

  PinPipe pin(kPin);
  Answer a = SelectAndSign("5A01", "hello token");
  ASSERT_EQ(a.errorcode, 0) << a.raw;
  const Bytes der = venk::test::FromBase64(std::u16string(a.text.begin(), a.text.end()));
  EXPECT_TRUE(venk::test::OpensslCmsVerifies(dir_, der, nullptr, "hello token"));

  // The selection propagated the certificate with a record naming the token's
  // container; a second run finds it there and adds nothing.
  auto sync = RunCommand(std::string(VENKCTL) + " token sync");
  EXPECT_EQ(sync.status, 0) << sync.output;
  EXPECT_EQ(sync.output, "added 0, removed 0\n");
}

TEST_F(Pkcs11Token, LoginFailuresHaveTheirCodes) {
  PutKeyAndCertificate("Token Signer", {0x5A, 0x02});
  struct Case {
    const char* name;
    const char* pin;  // null: no PIN source at all
    const char* lang;
    uint32_t code;
    const char* description;
  } cases[] = {
      {"wrong PIN", "0000", "en_US.UTF-8", kWrongPin, "wrong PIN was presented"},
      {"wrong PIN, Chinese", "0000", "zh_CN.UTF-8", kWrongPin, "PIN 错误"},
      {"no display and no PIN", nullptr, "en_US.UTF-8", kSilent, "acquired as silent"},
      {"an empty PIN line", "", "en_US.UTF-8", kSilent, "acquired as silent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("LANG", c.lang, 1);
    std::unique_ptr<PinPipe> pin;
    if (c.pin) pin = std::make_unique<PinPipe>(c.pin);
    HostPipe host(SIGNING_HOST);
    Answer a = Ask(host, R"({"function":"SelectCertificate","params":["","","5A02",""]})");
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    a = Ask(host, R"({"function":"SignMsgPKCS7","params":["x","SHA-256",true]})");
    EXPECT_EQ(static_cast<uint32_t>(a.errorcode), c.code) << a.raw;
    a = Ask(host, R"({"function":"GetLastErrorDesc","params":[]})");
    EXPECT_NE(a.text.find(c.description), std::string::npos) << a.text;
  }
  // Nothing was lost: the right PIN still signs.
  setenv("LANG", "en_US.UTF-8", 1);
  PinPipe pin(kPin);
  EXPECT_EQ(SelectAndSign("5A02", "still here").errorcode, 0);
}

TEST_F(Pkcs11Token, CertificatesLeaveWithTheirToken) {
  PutKeyAndCertificate("Token Signer", {0x5A, 0x03});
  auto r = RunCommand(std::string(VENKCTL) + " token sync");
  EXPECT_EQ(r.output, "added 1, removed 0\n");
  EXPECT_NE(RunCommand(std::string(VENKCTL) + " store list My").output.find("Token Signer"),
            std::string::npos);

  // The module now reports no initialized token.
  UseTokenFolder(dir_ + "/empty");
  r = RunCommand(std::string(VENKCTL) + " token sync");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "added 0, removed 1\n");
  EXPECT_EQ(RunCommand(std::string(VENKCTL) + " store list My").output, "");
  r = RunCommand(std::string(VENKCTL) + " container list '" + kCsp + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("(0x8010000c)"), std::string::npos) << r.output;
  PinPipe pin(kPin);
  EXPECT_EQ(static_cast<uint32_t>(SelectAndSign("5A03", "x").errorcode), kNoCertificate);
}

TEST_F(Pkcs11Token, MissingModules) {
  auto r = RunCommand(std::string(VENKCTL) + " csp add Other --impl pkcs11 --module " + dir_ +
                      "/none.so");
  EXPECT_EQ(r.status, 3) << r.output;
  r = RunCommand(std::string(VENKCTL) + " csp add Other --impl pkcs11 --module libsofthsm2.so");
  EXPECT_EQ(r.status, 3) << r.output;
  r = RunCommand(std::string(VENKCTL) + " csp add Other --impl pkcs11");
  EXPECT_EQ(r.status, 2) << r.output;

  // A module that was there when the provider was added and is gone now.
  const std::string copy = dir_ + "/module-copy.so";
  ASSERT_EQ(RunCommand("cp " + module_ + " " + copy).status, 0);
  ASSERT_EQ(venk::test::Venkctl("csp add Gone --impl pkcs11 --module " + copy), 0);
  unlink(copy.c_str());
  r = RunCommand(std::string(VENKCTL) + " container list Gone");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Provider DLL could not be found. (0x8009001e)"), std::string::npos)
      << r.output;
  r = RunCommand(std::string(VENKCTL) + " token sync");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("(0x8009001e)"), std::string::npos) << r.output;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// With a display and no other PIN source every front end asks in its own
// window: a person types the PIN, or cancels. The signing front ends sign,
// the enrollment ones generate a key pair in the token.
TEST_F(Pkcs11Token, PinWindowOnAVirtualDisplay) {
  if (RunCommand("command -v xvfb-run xdotool").status != 0)
    GTEST_SKIP() << "xvfb-run and xdotool needed";
  PutKeyAndCertificate("Token Signer", {0x5A, 0x04});
  const std::string host = std::string(NMCLIENT) + " ";
  const std::string signingRequests =
      "printf '%s\\n' "
      "'{\"function\":\"SelectCertificate\",\"params\":[\"\",\"\",\"5A04\",\"\"]}' "
      "'{\"function\":\"SignMsgPKCS7\",\"params\":[\"seen\",\"SHA-256\",true]}' | ";
  const std::string enrollmentRequests =
      "printf '%s\\n' "
      "'{\"function\":\"VENK_SetCSPInfo\",\"params\":[2048,\"" +
      std::string(kCsp) +
      "\"]}' "
      "'{\"function\":\"VENK_SetKeyAlgorithm\",\"params\":[\"RSA\"]}' "
      "'{\"function\":\"VENK_PKCS10CertRequisition\",\"params\":[\"CN=Window,C=CN\",1,0]}' | ";
  const std::string npcall = std::string(NPCALL) + " ";
  const std::string signingCalls =
      " SelectCertificate s: s: 5A04 s: :: SignMsgPKCS7 seen SHA-256 true";
  const std::string enrollmentCalls = " VENK_SetCSPInfo 2048 " + ShellQuote(kCsp) +
                                      " :: VENK_SetKeyAlgorithm RSA :: VENK_PKCS10CertRequisition "
                                      "CN=Window,C=CN 1 0";
  const std::string ok = "\"errorcode\":0", cancelled = "\"errorcode\":-2146434962";
  const std::string cancelText = "The action was cancelled by the user.";
  struct Case {
    std::string name;
    std::string command;
    const char* keys;  // typed into the window, then the last key
    const char* last;
    int status;         // of the command
    std::string after;  // the expected text is looked for after this
    std::string expect;
  } cases[] = {
      {"signing host, typed", signingRequests + host + SIGNING_HOST, "1234", "Return", 0,
       "SignMsgPKCS7", ok},
      {"signing host, cancelled", signingRequests + host + SIGNING_HOST, "12", "Escape", 0,
       "SignMsgPKCS7", cancelled},
      {"enrollment host, typed", enrollmentRequests + host + ENROLLMENT_HOST, "1234", "Return", 0,
       "VENK_PKCS10CertRequisition", ok},
      {"enrollment host, cancelled", enrollmentRequests + host + ENROLLMENT_HOST, "12", "Escape", 0,
       "VENK_PKCS10CertRequisition", cancelled},
      {"signing plug-in, typed", npcall + SIGNING_PLUGIN + signingCalls, "1234", "Return", 0, "",
       "MI"},
      {"enrollment plug-in, cancelled", npcall + ENROLLMENT_PLUGIN + enrollmentCalls, "12",
       "Escape", 1, "VENK_PKCS10CertRequisition: exception", cancelText},
      {"enrollment plug-in, typed", npcall + ENROLLMENT_PLUGIN + enrollmentCalls, "1234", "Return",
       0, "", "MI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/answers.txt";
    const std::string script =
        c.command + " > " + out + " 2>&1 & pid=$!; " +
        "w=$(timeout 20 xdotool search --sync --onlyvisible --name '^Token PIN$' | head -1); "
        "[ -n \"$w\" ] || { kill $pid; exit 99; }; sleep 0.5; "
        "xdotool windowfocus --sync \"$w\" type --delay 50 " +
        c.keys + "; xdotool key " + c.last + "; wait $pid";
    auto r = RunCommand("timeout 60 xvfb-run -a -s '-screen 0 1280x1024x24' sh -c " +
                        ShellQuote(script));
    const std::string answers = venk::test::ReadFileText(out);
    ASSERT_EQ(r.status, c.status) << r.output << answers;
    const size_t after = answers.find(c.after);
    ASSERT_NE(after, std::string::npos) << answers;
    EXPECT_NE(answers.find(c.expect, after), std::string::npos) << answers;
  }
}

// Enrollment into the token: the key pair is generated there, the issued
// certificate written there, and the signing host signs with it.
TEST_F(Pkcs11Token, EnrollsIntoTheToken) {
  venk::test::IssuingCA ca(false);
  std::string container;
  Bytes cert;
  {
    PinPipe pin(kPin);
    HostPipe host(ENROLLMENT_HOST);
    Answer a = Ask(host, R"({"function":"VENK_SetCSPInfo","params":[2048,)" + Quoted(kCsp) + "]}");
    ASSERT_TRUE(a.flag) << a.raw;
    a = Ask(host, R"({"function":"VENK_SetKeyAlgorithm","params":["RSA"]})");
    ASSERT_TRUE(a.flag) << a.raw;
    a = Ask(host,
            R"({"function":"VENK_PKCS10CertRequisition","params":["CN=Enrolled,O=Org,C=CN",1,0]})");
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    venk::test::ReadRequest request = venk::test::ReadPkcs10(a.text);
    container = Ask(host, R"({"function":"VENK_GetContainer","params":[]})").text;
    cert = ca.Issue(request.subject.get(), request.signKey.get(), "digitalSignature");
    a = Ask(host, R"({"function":"VENK_ImportSignCert","params":[1,)" +
                      Quoted(venk::test::Base64Text(cert)) + "," + Quoted(container) + "]}");
    ASSERT_EQ(a.errorcode, 0) << a.raw;
  }
  // The token holds the key pair (never extractable) and the certificate.
  auto objects = RunCommand(P11Tool("--list-objects"));
  EXPECT_NE(objects.output.find("never extractable"), std::string::npos) << objects.output;
  EXPECT_NE(objects.output.find("Certificate Object"), std::string::npos) << objects.output;
  auto shown =
      RunCommand(std::string(VENKCTL) + " container show '" + kCsp + "' '" + container + "'");
  EXPECT_NE(shown.output.find(venk::test::ToPem(cert)), std::string::npos) << shown.output;

  PinPipe pin(kPin);
  UniqueX509 x = venk::test::ParseX509(cert);
  UniqueBignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
  char* hex = BN_bn2hex(serial.get());
  Answer a = SelectAndSign(hex, "enrolled");
  OPENSSL_free(hex);
  ASSERT_EQ(a.errorcode, 0) << a.raw;
  ASSERT_TRUE(venk::test::WriteBytes(dir_ + "/sig.der", venk::test::DerOfBase64(a.text)));
  ASSERT_TRUE(venk::test::WriteBytes(dir_ + "/root.der", ca.root()));
  auto v =
      RunCommand("openssl x509 -inform DER -in " + dir_ + "/root.der -out " + dir_ +
                 "/root.pem && openssl cms -verify -binary -inform DER -in " + dir_ +
                 "/sig.der -CAfile " + dir_ + "/root.pem -purpose any -out " + dir_ + "/out.bin");
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(venk::test::ReadFileText(dir_ + "/out.bin"), "enrolled");
}

}  // namespace
