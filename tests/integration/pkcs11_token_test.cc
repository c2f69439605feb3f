// A real PKCS#11 token (SoftHSM, in a throw-away token folder) behind the
// pkcs11 CSP: the signing host selects and signs with a key and certificate
// put there by the token's own tools, the enrollment host generates a key pair
// in the token and writes the issued certificate there; OpenSSL checks every
// signature. A wrong PIN, no PIN, a token gone and a module gone give their
// codes. EC keys sign with ECDSA and are generated in the token; a key on the
// SM2 curve never signs.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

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
// Last: the PKCS#11 header defines TRUE and FALSE.
#include <p11-kit/pkcs11.h>
#undef TRUE
#undef FALSE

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

Answer SelectAndSign(const std::string& serial, const std::string& message) {
  HostPipe host(SIGNING_HOST);
  Answer a = Ask(
      host, R"({"function":"SelectCertificate","params":["","",)" + Quoted(serial) + R"(,""]})");
  if (a.errorcode != 0) return a;
  return Ask(host,
             R"({"function":"SignMsgPKCS7","params":[)" + Quoted(message) + R"(,"SHA-256",true]})");
}

class Pkcs11Token : public ::testing::Test {
 public:
  const std::string& Dir() const { return dir_; }
  std::string P11Tool(const std::string& args) const {
    return "pkcs11-tool --module " + module_ + " --login --pin " + kPin + " " + args;
  }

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

  // The test key and a certificate with `serial` put into the token are listed
  // as one container, named by the key's CKA_ID, and the certificate signs
  // `message` through the signing host; OpenSSL verifies the signature.
  void ExpectListedAndSigns(const std::string& cn, std::vector<uint8_t> serial,
                            const std::string& message) {
    std::string serialHex;
    for (uint8_t b : serial) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      serialHex += kHex[b >> 4];
      serialHex += kHex[b & 15];
    }
    PutKeyAndCertificate(cn, std::move(serial));
    auto listed = RunCommand(std::string(VENKCTL) + " container list '" + kCsp + "' --keys");
    EXPECT_EQ(listed.output, "a1\texchange:RSA-2048\tsignature:RSA-2048\n");

    PinPipe pin(kPin);
    Answer a = SelectAndSign(serialHex, message);
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    const Bytes der = venk::test::FromBase64(std::u16string(a.text.begin(), a.text.end()));
    EXPECT_TRUE(venk::test::OpensslCmsVerifies(dir_, der, nullptr, message));
  }

  // Selects the certificate by its serial through the signing host, signs
  // `message`, and has `openssl cms` verify it up to the test CA's root.
  void ExpectSignsVerifiably(const Bytes& cert, const Bytes& root, const std::string& message) {
    UniqueX509 x = venk::test::ParseX509(cert);
    UniqueBignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
    char* hex = BN_bn2hex(serial.get());
    const std::string serialText = hex;
    OPENSSL_free(hex);
    Answer a = SelectAndSign(serialText, message);
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    ASSERT_TRUE(venk::test::WriteBytes(dir_ + "/sig.der", venk::test::DerOfBase64(a.text)));
    ASSERT_TRUE(venk::test::WriteBytes(dir_ + "/root.der", root));
    auto v =
        RunCommand("openssl x509 -inform DER -in " + dir_ + "/root.der -out " + dir_ +
                   "/root.pem && openssl cms -verify -binary -inform DER -in " + dir_ +
                   "/sig.der -CAfile " + dir_ + "/root.pem -purpose any -out " + dir_ + "/out.bin");
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_EQ(venk::test::ReadFileText(dir_ + "/out.bin"), message);
  }

  venk::test::TempState state_;
  std::string module_, dir_;
};

TEST_F(Pkcs11Token, SignsThroughTheSigningHost) {
  ExpectListedAndSigns("Token Signer", {0x5A, 0x01}, "hello token");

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
  ExpectSignsVerifiably(cert, ca.root(), "enrolled");
}

// ---- EC keys ----

constexpr char16_t kCsp16[] = u"Test Token PKCS11";
constexpr uint32_t kBadAlgId = 0x80090008;
constexpr uint32_t kBadFlags = 0x80090009;

// Runs `body` in a child process and hands back what it wrote to the
// descriptor it is given: a PKCS#11 module stays initialized for the life of
// the process that loaded it, and each test has a token folder of its own.
// Each child logs in afresh, so each gets the PIN.
std::string InChild(const std::function<void(int fd)>& body) {
  PinPipe pin(kPin);
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

void Put(int fd, const void* data, size_t size) {
  if (write(fd, data, size) != static_cast<ssize_t>(size)) _exit(2);
}

// The outcome of CSP calls made in a child: the first failing call's error
// (0 when none failed) and the signature, as the CSP gives it.
struct CspResult {
  uint32_t code = 0xFFFFFFFF;
  Bytes signature;
};

CspResult ReadResult(const std::string& raw) {
  CspResult r;
  if (raw.size() < 4) return r;
  std::memcpy(&r.code, raw.data(), 4);
  r.signature.assign(raw.begin() + 4, raw.end());
  return r;
}

// A key pair made in a new container with CryptGenKey.
uint32_t GenerateInToken(const std::u16string& container, ALG_ID alg, DWORD bits) {
  return ReadResult(InChild([&](int fd) {
           UniqueHCryptProv prov;
           UniqueHCryptKey key;
           DWORD code = 0;
           if (!CryptAcquireContextW(prov.put(), container.c_str(), kCsp16, PROV_RSA_FULL,
                                     CRYPT_NEWKEYSET) ||
               !CryptGenKey(prov.get(), alg, bits << 16, key.put()))
             code = GetLastError();
           Put(fd, &code, 4);
         }))
      .code;
}

// CryptSignHash of `data` hashed in the container's CSP.
CspResult SignInToken(const std::u16string& container, ALG_ID hashAlg, const std::string& data) {
  return ReadResult(InChild([&](int fd) {
    UniqueHCryptProv prov;
    UniqueHCryptHash hash;
    DWORD code = 0, size = 0;
    Bytes signature;
    if (!CryptAcquireContextW(prov.put(), container.c_str(), kCsp16, PROV_RSA_FULL, 0) ||
        !CryptCreateHash(prov.get(), hashAlg, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()), 0) ||
        !CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &size)) {
      code = GetLastError();
    } else {
      signature.resize(size);
      if (!CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, signature.data(), &size))
        code = GetLastError();
      signature.resize(code ? 0 : size);
    }
    Put(fd, &code, 4);
    Put(fd, signature.data(), signature.size());
  }));
}

// The public key `venkctl container show` prints for a container.
UniqueEvpPkey ShownPublicKey(const std::string& container) {
  const std::string shown =
      RunCommand(std::string(VENKCTL) + " container show '" + kCsp + "' '" + container + "'")
          .output;
  const size_t begin = shown.find("-----BEGIN PUBLIC KEY-----");
  if (begin == std::string::npos) return nullptr;
  UniqueBio bio(BIO_new_mem_buf(shown.data() + begin, static_cast<int>(shown.size() - begin)));
  return UniqueEvpPkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// OpenSSL's verdict on a CSP's EC signature: r then s, each least
// significant byte first.
bool EcdsaVerifies(EVP_PKEY* key, const Bytes& raw, const EVP_MD* md, const std::string& data) {
  if (raw.empty() || raw.size() % 2) return false;
  const int half = static_cast<int>(raw.size() / 2);
  std::unique_ptr<ECDSA_SIG, OsslDeleter<ECDSA_SIG, ECDSA_SIG_free>> sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_lebin2bn(raw.data(), half, nullptr),
                 BN_lebin2bn(raw.data() + half, half, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  UniqueEvpMdCtx ctx(EVP_MD_CTX_new());
  const bool ok =
      len > 0 && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(len),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

std::string GroupOf(EVP_PKEY* key) {
  char name[64] = {};
  return EVP_PKEY_get_group_name(key, name, sizeof(name), nullptr) == 1 ? name : "";
}

// The signer info's signature algorithm, read by OpenSSL's CMS parser.
std::string SignatureOidOf(const Bytes& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<CMS_ContentInfo, OsslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) return "";
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(signers) != 1) return "";
  X509_ALGOR* sig = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, nullptr, &sig);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, sig);
  return venk::test::ObjText(oid);
}

// A P-256 key and its certificate from the RSA test CA, put in the token by
// its own tool under `id`; the serial as the signing host's filter takes it.
std::string PutEcKeyAndCertificate(Pkcs11Token& t, venk::test::IssuingCA& ca, const std::string& id,
                                   Bytes* certOut) {
  UniqueEvpPkey key(EVP_EC_gen("P-256"));
  UniqueX509Name name(X509_NAME_new());
  for (auto [field, value] : {std::pair{"C", "CN"}, {"O", "Org"}, {"CN", "Token EC Signer"}})
    X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  *certOut = ca.Issue(name.get(), key.get(), "digitalSignature");
  const std::string& dir = t.Dir();
  FILE* f = std::fopen((dir + "/eckey.pem").c_str(), "w");
  EXPECT_NE(f, nullptr);
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  EXPECT_TRUE(venk::test::WriteBytes(dir + "/eccert.der", *certOut));
  for (const std::string& cmd :
       {"openssl pkey -in " + dir + "/eckey.pem -outform DER -out " + dir + "/eckey.der",
        t.P11Tool("--write-object " + dir + "/eckey.der --type privkey --id " + id),
        t.P11Tool("--write-object " + dir + "/eccert.der --type cert --id " + id)}) {
    auto r = RunCommand(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }
  unlink((dir + "/eckey.pem").c_str());
  unlink((dir + "/eckey.der").c_str());
  UniqueX509 x = venk::test::ParseX509(*certOut);
  UniqueBignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
  char* hex = BN_bn2hex(serial.get());
  std::string text = hex;
  OPENSSL_free(hex);
  return text;
}

// An EC certificate from an RSA CA passes the signing host's selection: the
// host signs with ECDSA in the token and says so in the SignerInfo.
TEST_F(Pkcs11Token, EcKeySignsThroughTheSigningHost) {
  venk::test::IssuingCA ca(false);
  Bytes cert;
  const std::string serial = PutEcKeyAndCertificate(*this, ca, "e1", &cert);
  auto listed = RunCommand(std::string(VENKCTL) + " container list '" + kCsp + "' --keys");
  EXPECT_EQ(listed.output, "e1\texchange:EC-256\tsignature:EC-256\n");

  const std::string message = "signed by an EC key";
  Bytes digest(32);
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
  const std::string b64 = venk::test::Base64Text(digest);
  struct Case {
    const char* name;
    std::string request;
    bool detached;
    const char* signatureOid;
  } cases[] = {
      {"message, SHA-256, attached",
       R"({"function":"SignMsgPKCS7","params":[")" + message + R"(","SHA-256",true]})", false,
       "1.2.840.10045.4.3.2"},
      {"message, SHA-1, detached",
       R"({"function":"SignMsgPKCS7","params":[")" + message + R"(","SHA-1",false]})", true,
       "1.2.840.10045.4.1"},
      {"hash, SHA-256",
       R"({"function":"SignHashMsgPKCS7Detached","params":[")" + b64 + R"(","SHA-256"]})", true,
       "1.2.840.10045.4.3.2"},
  };
  PinPipe pin(kPin);
  HostPipe host(SIGNING_HOST);
  Answer a = Ask(
      host, R"({"function":"SelectCertificate","params":["","",)" + Quoted(serial) + R"(,""]})");
  ASSERT_EQ(a.errorcode, 0) << a.raw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a = Ask(host, c.request);
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    const Bytes der = venk::test::FromBase64(std::u16string(a.text.begin(), a.text.end()));
    EXPECT_EQ(SignatureOidOf(der), c.signatureOid);
    EXPECT_TRUE(
        venk::test::OpensslCmsVerifies(dir_, der, c.detached ? &message : nullptr, message));
  }
}

// Key pairs generated in the token on the curve CryptGenKey's length names,
// private halves sensitive and never extractable; what no token curve or
// mechanism answers is refused before anything is made.
TEST_F(Pkcs11Token, GeneratesEcKeysInTheToken) {
  struct Case {
    const char* name;
    ALG_ID alg;
    DWORD bits;
    uint32_t code;
    const char* group;
  } cases[] = {
      {"ECDSA, default length", CALG_ECDSA, 0, 0, "prime256v1"},
      {"ECDSA, 384 bits", CALG_ECDSA, 384, 0, "secp384r1"},
      {"an exchange pair of 521 bits", CALG_ECDH, 521, 0, "secp521r1"},
      {"no curve of 300 bits", CALG_ECDSA, 300, kBadFlags, nullptr},
      {"SM2: no mechanism signs with it", CALG_SM2_SIGN, 0, kBadAlgId, nullptr},
      {"SM2 exchange pair", CALG_SM2_KEYX, 256, kBadAlgId, nullptr},
  };
  const std::string data = "made in the token";
  int made = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string container = "ec-" + std::to_string(i);
    EXPECT_EQ(GenerateInToken(venk::test::U16(container), c.alg, c.bits), c.code);
    if (c.code) continue;
    ++made;
    UniqueEvpPkey pub = ShownPublicKey(container);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(GroupOf(pub.get()), c.group);
    CspResult r = SignInToken(venk::test::U16(container), CALG_SHA_256, data);
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.signature.size(),
              2 * ((static_cast<size_t>(EVP_PKEY_get_bits(pub.get())) + 7) / 8));
    EXPECT_TRUE(EcdsaVerifies(pub.get(), r.signature, EVP_sha256(), data));
    EXPECT_FALSE(EcdsaVerifies(pub.get(), r.signature, EVP_sha256(), data + "."));
  }
  // The refused ones left nothing in the token (which lists in an order of its own).
  std::istringstream listed(
      RunCommand(std::string(VENKCTL) + " container list '" + kCsp + "'").output);
  std::set<std::string> names;
  for (std::string line; std::getline(listed, line);) names.insert(line);
  EXPECT_EQ(names, (std::set<std::string>{"ec-0", "ec-1", "ec-2"}));
  const std::string objects = RunCommand(P11Tool("--list-objects --type privkey")).output;
  int neverExtractable = 0;
  for (size_t at = 0; (at = objects.find("never extractable", at)) != std::string::npos; ++at)
    ++neverExtractable;
  EXPECT_EQ(neverExtractable, made) << objects;
  EXPECT_EQ(objects.find("Access:     none"), std::string::npos) << objects;
}

// The enrollment kit asks no EC key of a CSP, so its steps are taken here
// through the CSP: a P-256 pair generated in the token, its certificate from
// the RSA test CA written there as KP_CERTIFICATE, then the signing host
// selects and signs with it; OpenSSL verifies the chain and the signature.
TEST_F(Pkcs11Token, GeneratedEcKeyIsCertifiedAndSigns) {
  ASSERT_EQ(GenerateInToken(u"enrolled-ec", CALG_ECDSA, 256), 0u);
  UniqueEvpPkey pub = ShownPublicKey("enrolled-ec");
  ASSERT_NE(pub, nullptr);
  venk::test::IssuingCA ca(false);
  UniqueX509Name name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Generated EC"), -1, -1, 0);
  const Bytes cert = ca.Issue(name.get(), pub.get(), "digitalSignature");
  const uint32_t written =
      ReadResult(InChild([&](int fd) {
        UniqueHCryptProv prov;
        UniqueHCryptKey key;
        DWORD code = 0;
        if (!CryptAcquireContextW(prov.put(), u"enrolled-ec", kCsp16, PROV_RSA_FULL, 0) ||
            !CryptGetUserKey(prov.get(), AT_SIGNATURE, key.put()) ||
            !CryptSetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), 0))
          code = GetLastError();
        Put(fd, &code, 4);
      })).code;
  ASSERT_EQ(written, 0u);

  PinPipe pin(kPin);
  ExpectSignsVerifiably(cert, ca.root(), "generated in the token");
}

// A key pair on the SM2 curve, made with the token's own C_GenerateKeyPair
// (SoftHSM takes the curve and would sign with CKM_ECDSA on it).
bool MakeSm2CurveKey(const std::string& module, CK_BYTE id) {
  return InChild([&](int fd) {
           void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
           auto get = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))
                          : nullptr;
           CK_FUNCTION_LIST* f = nullptr;
           CK_SLOT_ID slots[8];
           CK_ULONG count = std::size(slots);
           CK_SESSION_HANDLE session = 0;
           // The initialized token comes first; SoftHSM adds a free slot after it.
           if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK ||
               f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
               f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                &session) != CKR_OK ||
               f->C_Login(session, CKU_USER,
                          reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 4) != CKR_OK)
             return;
           CK_BYTE curve[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
           CK_BBOOL yes = CK_TRUE;
           CK_ATTRIBUTE pub[] = {
               {CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, curve, sizeof(curve)}, {CKA_ID, &id, 1}};
           CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                                  {CKA_PRIVATE, &yes, 1},
                                  {CKA_SENSITIVE, &yes, 1},
                                  {CKA_SIGN, &yes, 1},
                                  {CKA_ID, &id, 1}};
           CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
           CK_OBJECT_HANDLE h1 = 0, h2 = 0;
           if (f->C_GenerateKeyPair(session, &mech, pub, std::size(pub), priv, std::size(priv), &h1,
                                    &h2) == CKR_OK)
             Put(fd, "ok", 2);
           f->C_Finalize(nullptr);
         }) == "ok";
}

// The container shows its SM2 key, and a signature is refused whatever the
// hash, never made with ECDSA on the SM2 curve.
TEST_F(Pkcs11Token, Sm2CurveKeyNeverSigns) {
  ASSERT_TRUE(MakeSm2CurveKey(module_, 0xC9));
  auto listed = RunCommand(std::string(VENKCTL) + " container list '" + kCsp + "' --keys");
  EXPECT_EQ(listed.output, "c9\texchange:SM2-256\tsignature:SM2-256\n");
  for (ALG_ID hash : {CALG_SHA_256, CALG_SHA1, CALG_SM3}) {
    SCOPED_TRACE(hash);
    CspResult r = SignInToken(u"c9", hash, "x");
    EXPECT_EQ(r.code, kBadAlgId);
    EXPECT_TRUE(r.signature.empty());
  }
}

// The enrollment kit asks an SM2 key pair of the token: refused, nothing made.
TEST_F(Pkcs11Token, Sm2EnrollmentIsRefused) {
  PinPipe pin(kPin);
  HostPipe host(ENROLLMENT_HOST);
  Answer a = Ask(host, R"({"function":"VENK_SetCSPInfo","params":[256,)" + Quoted(kCsp) + "]}");
  ASSERT_TRUE(a.flag) << a.raw;
  a = Ask(host, R"({"function":"VENK_SetKeyAlgorithm","params":["SM2"]})");
  ASSERT_TRUE(a.flag) << a.raw;
  for (int certType : {1, 2}) {
    SCOPED_TRACE(certType);
    a = Ask(host, R"({"function":"VENK_PKCS10CertRequisition","params":["CN=Enrolled,C=CN",)" +
                      std::to_string(certType) + ",0]}");
    EXPECT_EQ(static_cast<uint32_t>(a.errorcode), kBadAlgId) << a.raw;
  }
  EXPECT_EQ(RunCommand(std::string(VENKCTL) + " container list '" + kCsp + "'").output, "");
}

// The same token seen through a module that injects what SoftHSM cannot do:
// a locked PIN, a token pulled out, a device gone in the middle of a call.
// A provider that names "p11-kit" finds the token through p11-kit's list of
// modules (SoftHSM's package registers its module there).
class P11KitListedToken : public Pkcs11Token {
 protected:
  void SetUp() override {
    if (access("/usr/share/p11-kit/modules/softhsm2.module", R_OK) != 0)
      GTEST_SKIP() << "SoftHSM's module is not registered with p11-kit";
    Pkcs11Token::SetUp();
  }
  std::string CspModule() override { return "p11-kit"; }
};

TEST_F(P11KitListedToken, SignsThroughTheSigningHost) {
  ExpectListedAndSigns("Listed Signer", {0x5A, 0x21}, "hello p11-kit");
}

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
