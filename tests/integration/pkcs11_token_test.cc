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

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Daviro/EnrollTesting.h"
#include "Orvana/SignTesting.h"
#include "certificates/CertTesting.h"
#include "platform/advapi.h"
#include "platform/handles.h"
#include "platform/ossl.h"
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
  // `logins` lines: each login of the program reads one.
  explicit PinPipe(const std::string& pin, int logins = 1) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string line;
    for (int i = 0; i < logins; ++i) line += pin + "\n";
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
                                  CspModule()),
              0);
  }
  // The module the provider names.
  virtual std::string CspModule() { return module_; }
  void TearDown() override {
    unsetenv("VENK_P11FAULT_MODULE");
    unsetenv("VENK_P11FAULT_CONTROL");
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

// The same token seen through a module that injects what SoftHSM cannot do:
// a locked PIN, a token pulled out, a device gone in the middle of a call.
class FaultyToken : public Pkcs11Token {
 protected:
  void SetUp() override {
    control_ = state_.root() + "/faults";
    const std::string real = SoftHsmModule();
    if (!real.empty()) setenv("VENK_P11FAULT_MODULE", real.c_str(), 1);
    setenv("VENK_P11FAULT_CONTROL", control_.c_str(), 1);
    Pkcs11Token::SetUp();
  }
  std::string CspModule() override { return P11FAULT_MODULE; }

  // Replaces the faults at once, so the module never reads half a file.
  void Faults(const std::string& lines) {
    const std::string next = control_ + ".next";
    FILE* f = std::fopen(next.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(lines.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(std::rename(next.c_str(), control_.c_str()), 0);
  }

  // A certificate with its key in a software CSP: it has nothing to do with
  // the token and must stay in the personal store whatever the token does.
  void PutSoftwareCertificate() {
    const Bytes cert =
        venk::test::MakeCertificate(venk::test::Signing("Software Signer", {0x50, 0x01}));
    const std::string key = dir_ + "/soft-key.pem", pem = dir_ + "/soft-cert.pem";
    FILE* f = std::fopen(key.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, venk::test::TestRsaKey(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(pem.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(venk::test::ToPem(cert).c_str(), f);
    std::fclose(f);
    ASSERT_EQ(venk::test::Venkctl("import 'Microsoft Enhanced Cryptographic Provider v1.0' --key " +
                                  key + " --cert " + pem + " --container soft"),
              0);
    unlink(key.c_str());
  }

  std::string PersonalStore() { return RunCommand(std::string(VENKCTL) + " store list My").output; }

  std::string control_;
};

constexpr uint32_t kPinBlocked = 0x8010006C;
constexpr uint32_t kRemoved = 0x80100069;
constexpr uint32_t kNoToken = 0x8010000C;

// A locked PIN, and nobody to ask, through both hosts: each gives its code and
// the description in the person's language; nothing else is touched.
TEST_F(FaultyToken, LoginRefusedThroughBothHosts) {
  PutSoftwareCertificate();
  PutKeyAndCertificate("Token Signer", {0x5A, 0x10});
  const std::string signing = SIGNING_HOST, enrollment = ENROLLMENT_HOST;
  struct Case {
    const char* name;
    const std::string& host;
    const char* faults;
    bool pin;
    const char* lang;
    uint32_t code;
    const char* description;
    const char* display = nullptr;  // a display that cannot be reached
  } cases[] = {
      {"signing, locked", signing, "C_Login=CKR_PIN_LOCKED\n", true, "en_US.UTF-8", kPinBlocked,
       "maximum number of PIN entry attempts has been reached"},
      {"signing, locked, Chinese", signing, "C_Login=CKR_PIN_LOCKED\n", true, "zh_CN.UTF-8",
       kPinBlocked, "PIN 输入次数已达上限"},
      {"enrollment, locked", enrollment, "C_Login=CKR_PIN_LOCKED\n", true, "en_US.UTF-8",
       kPinBlocked, "maximum number of PIN entry attempts has been reached"},
      {"enrollment, locked, Chinese", enrollment, "C_Login=CKR_PIN_LOCKED\n", true, "zh_CN.UTF-8",
       kPinBlocked, "PIN 输入次数已达上限"},
      {"enrollment, no display and no PIN", enrollment, "", false, "en_US.UTF-8", kSilent,
       "acquired as silent"},
      {"enrollment, a display nobody serves", enrollment, "", false, "en_US.UTF-8", kSilent,
       "acquired as silent", ":93"},
      {"signing, a display nobody serves", signing, "", false, "en_US.UTF-8", kSilent,
       "acquired as silent", ":93"},
      // Nobody is asked for the PIN of a token that says it is locked.
      {"signing, the token says it is locked", signing, "locked=1\n", false, "en_US.UTF-8",
       kPinBlocked, "maximum number of PIN entry attempts has been reached", ":93"},
      {"enrollment, the token says it is locked", enrollment, "locked=1\n", false, "zh_CN.UTF-8",
       kPinBlocked, "PIN 输入次数已达上限", ":93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faults(c.faults);
    setenv("LANG", c.lang, 1);
    std::unique_ptr<PinPipe> pin;
    if (c.pin) pin = std::make_unique<PinPipe>(kPin);
    if (c.display) setenv("DISPLAY", c.display, 1);
    HostPipe host(c.host);
    unsetenv("DISPLAY");
    Answer a;
    if (&c.host == &signing) {
      a = Ask(host, R"({"function":"SelectCertificate","params":["","","5A10",""]})");
      ASSERT_EQ(a.errorcode, 0) << a.raw;
      a = Ask(host, R"({"function":"SignMsgPKCS7","params":["x","SHA-256",true]})");
    } else {
      a = Ask(host, R"({"function":"VENK_SetCSPInfo","params":[2048,)" + Quoted(kCsp) + "]}");
      ASSERT_TRUE(a.flag) << a.raw;
      a = Ask(host, R"({"function":"VENK_SetKeyAlgorithm","params":["RSA"]})");
      ASSERT_TRUE(a.flag) << a.raw;
      a = Ask(host, R"({"function":"VENK_PKCS10CertRequisition","params":["CN=Locked,C=CN",1,0]})");
    }
    EXPECT_EQ(static_cast<uint32_t>(a.errorcode), c.code) << a.raw;
    a = Ask(host, R"({"function":"GetLastErrorDesc","params":[]})");
    EXPECT_NE(a.text.find(c.description), std::string::npos) << a.text;
  }
  // Nothing was lost: the software certificate is where it was, the token's
  // key pair and certificate are all the token holds, and it signs again.
  setenv("LANG", "en_US.UTF-8", 1);
  Faults("");
  const std::string store = PersonalStore();
  EXPECT_NE(store.find("Software Signer"), std::string::npos) << store;
  EXPECT_NE(store.find("Token Signer"), std::string::npos) << store;
  auto listed = RunCommand(std::string(VENKCTL) + " container list '" + kCsp + "'");
  EXPECT_EQ(listed.output, "a1\n");
  PinPipe pin(kPin);
  EXPECT_EQ(SelectAndSign("5A10", "unlocked").errorcode, 0);
}

// The token goes away under the signing host, in each way a token can: the
// call gives a clear code, the host lives on, and once the token is back the
// next signature works (the CSP's sessions and handles are found again, the
// PIN asked again when the token forgot the login).
TEST_F(FaultyToken, TokenGoneMidUseAndBack) {
  PutSoftwareCertificate();
  PutKeyAndCertificate("Token Signer", {0x5A, 0x11});
  struct Step {
    const char* faults;  // in force for this signature
    uint32_t code;
  };
  struct Case {
    const char* name;
    bool signFirst;  // a signature before the first step
    std::vector<Step> steps;
  } cases[] = {
      {"pulled out between selection and signing", false, {{"present=0\n", kNoToken}, {"", 0}}},
      {"pulled out between two signatures", true, {{"present=0\n", kNoToken}, {"", 0}}},
      {"device removed while signing", true, {{"C_Sign=CKR_DEVICE_REMOVED\n", kRemoved}, {"", 0}}},
      {"token not present while signing",
       true,
       {{"C_Sign=CKR_TOKEN_NOT_PRESENT\n", kRemoved}, {"", 0}}},
      {"session gone while signing",
       true,
       {{"C_Sign=CKR_SESSION_HANDLE_INVALID\n", kRemoved}, {"", 0}}},
      // The file stays the same, so the module's count of signatures goes on.
      {"second signature fails",
       false,
       {{"C_Sign=CKR_DEVICE_REMOVED@1\n", 0},
        {"C_Sign=CKR_DEVICE_REMOVED@1\n", kRemoved},
        {"", 0}}},
      {"back, but no session opens yet",
       true,
       {{"present=0\n", kNoToken},
        {"C_OpenSession=CKR_TOKEN_NOT_PRESENT\n", kNoToken},
        {"C_OpenSession=CKR_DEVICE_REMOVED\n", kNoToken},
        {"", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faults("");
    PinPipe pin(kPin, 4);
    HostPipe host(SIGNING_HOST);
    Answer a = Ask(host, R"({"function":"SelectCertificate","params":["","","5A11",""]})");
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    const std::string sign = R"({"function":"SignMsgPKCS7","params":["mid use","SHA-256",true]})";
    if (c.signFirst) {
      ASSERT_EQ(Ask(host, sign).errorcode, 0);
    }
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      Faults(step.faults);
      a = Ask(host, sign);
      ASSERT_FALSE(a.raw.empty()) << "the host ended";
      EXPECT_EQ(static_cast<uint32_t>(a.errorcode), step.code) << a.raw;
      if (step.code == 0) {
        const Bytes der = venk::test::FromBase64(std::u16string(a.text.begin(), a.text.end()));
        EXPECT_TRUE(venk::test::OpensslCmsVerifies(dir_, der, nullptr, "mid use"));
        continue;
      }
      a = Ask(host, R"({"function":"GetLastErrorDesc","params":[]})");
      EXPECT_NE(a.text.find(step.code == kRemoved ? "smart card has been removed"
                                                  : "no Smart Card is currently in the device"),
                std::string::npos)
          << a.text;
    }
  }
  // The software certificate never left the personal store.
  EXPECT_NE(PersonalStore().find("Software Signer"), std::string::npos);
}

// The enrollment kit's inventory shows the tokens present when it is asked:
// a token's certificate is there without any other program having synced,
// and leaves with its token; the software certificate stays throughout.
TEST_F(FaultyToken, InventoryFollowsTheToken) {
  PutSoftwareCertificate();
  PutKeyAndCertificate("Token Signer", {0x5A, 0x12});
  HostPipe host(ENROLLMENT_HOST);
  const std::string ask = R"({"function":"VENK_GetAllCertInfo","params":[""]})";
  struct Step {
    const char* name;
    const char* faults;
    bool token;  // its certificate listed
  } steps[] = {
      {"token present", "", true},
      {"token pulled out", "present=0\n", false},
      {"token back", "", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Faults(step.faults);
    Answer a = Ask(host, ask);
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    EXPECT_NE(a.text.find("Software Signer"), std::string::npos) << a.text;
    const size_t token = a.text.find("Token Signer");
    EXPECT_EQ(token != std::string::npos, step.token) << a.text;
    if (step.token) {
      EXPECT_NE(a.text.find(std::string("5a12;"), token), std::string::npos) << a.text;
      EXPECT_NE(a.text.find(kCsp, token), std::string::npos) << a.text;
    }
  }
}

// A program that holds a key while its token is taken out and put back: the
// key signs again once the token is back, although the token numbers its
// objects anew, since a handle is looked up again in the new session.
TEST_F(FaultyToken, KeyHeldAcrossReinsertion) {
  PutKeyAndCertificate("Token Signer", {0x5A, 0x13});
  PinPipe pin(kPin, 2);
  UniqueHCryptProv prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.put(), u"a1", u"Test Token PKCS11", PROV_RSA_FULL, 0))
      << std::hex << GetLastError();
  const std::string data = "held across";
  auto sign = [&]() -> DWORD {
    UniqueHCryptHash hash;
    DWORD size = 0;
    if (!CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()), 0) ||
        !CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, nullptr, &size))
      return GetLastError();
    std::vector<BYTE> signature(size);
    if (!CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, signature.data(), &size))
      return GetLastError();
    // Little-endian at this boundary; OpenSSL checks it big-endian.
    std::reverse(signature.begin(), signature.end());
    UniqueEvpMdCtx verify(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr,
                                   venk::test::TestRsaKey()),
              1);
    EXPECT_EQ(EVP_DigestVerify(verify.get(), signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    return 0;
  };
  EXPECT_EQ(sign(), 0u);
  Faults("present=0\n");
  EXPECT_EQ(sign(), kRemoved);
  Faults("");
  EXPECT_EQ(sign(), 0u);
}

}  // namespace
