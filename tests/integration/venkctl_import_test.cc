// venkctl import as a user meets it: used slots, keys that are not the
// certificate's, unreadable inputs, and kills and concurrent hosts part way
// through an import; every outcome checked through the real signing host and
// OpenSSL.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Orvana/SignTesting.h"
#include "nmhost/JSONUtility.h"
#include "tests/support/TempState.h"
#include "tools/HostPipe.h"

namespace {

using venk::HostPipe;

const std::string kSoftware = "Microsoft Enhanced Cryptographic Provider v1.0";
const std::string kSm2Token = "Quilm SM2 Token Cryptographic Service Provider";
// The host gives this errorcode when the signature was made with a key that is not the selected
// certificate's; HostsNeverSeeHalfAnImport counts it as a refusal, not a bad signature.
constexpr int kKeyNotCertificate = static_cast<int>(0xA0071109u);

// Unlike a raw pclose status, status is decoded, so tests compare exit codes and kill signals
// directly.
struct Outcome {
  int status = -1;  // exit code; -signal when killed
  std::string out, err;
};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// stderr goes to a temporary file named from the pid and a per-process counter, so no two calls
// share one. "exec" makes the shell replace itself with venkctl, so a kill ends venkctl itself and
// pclose reports that signal. killAt reaches only venkctl's environment, through
// VENKCTL_TEST_KILL_AT.
Outcome Venkctl(const std::string& args, const std::string& killAt = "") {
  static int n = 0;
  const std::string err = std::filesystem::temp_directory_path() /
                          ("venkctl-err-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  std::string command = (killAt.empty() ? "" : "VENKCTL_TEST_KILL_AT=" + killAt + " ") + "exec " +
                        VENKCTL + " " + args + " 2>" + err;
  Outcome run;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return run;
  char buffer[256];
  while (size_t got = fread(buffer, 1, sizeof(buffer), p)) run.out.append(buffer, got);
  int status = pclose(p);
  // A normal exit yields its exit code and death by signal yields the negated signal number, -9
  // for SIGKILL for example.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.err = venk::test::ReadFileText(err);
  // The stderr file is removed once it has been read.
  std::remove(err.c_str());
  return run;
}

// Runs a shell command with all output discarded, and returns true only on exit status zero.
bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Keys and certificates made with the OpenSSL command line, once: two RSA and
// two SM2 signers, each pair with one subject and two serials.
struct Material {
  // All generated files live in this directory; Key, Cert and Pub build paths from a stem such as
  // "rsaA".
  std::string dir;
  std::string Key(const std::string& name) const { return dir + "/" + name + ".key"; }
  std::string Cert(const std::string& name) const { return dir + "/" + name + ".pem"; }
  std::string Pub(const std::string& name) const { return dir + "/" + name + ".pub"; }
};

// The material is built on the first call and shared by every test in the process, since the
// static's initializer runs once.
const Material& Files() {
  static const Material m = [] {
    Material made;
    made.dir = std::filesystem::temp_directory_path() / ("venk-import-" + std::to_string(getpid()));
    std::filesystem::create_directories(made.dir);
    const std::string d = made.dir;
    Sh("printf 'keyUsage=critical,digitalSignature\\n' > " + d + "/leaf.ext");
    // SM2 certificates are self-signed with SM3 and the same distid option that Sm2Verifies passes
    // again when it verifies.
    const std::string sm2opt = " -sm3 -sigopt distid:1234567812345678";
    // Both RSA signers share the subject "Rsa Signer" and differ only in serial, 0A or 0B, which
    // is how tests tell which one signed.
    for (const char* name : {"rsaA", "rsaB"}) {
      const std::string n = d + "/" + name;
      Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + n +
         ".key -subj '/C=CN/CN=Rsa Signer' -days 30 -set_serial 0x" +
         (name[3] == 'A' ? "0A" : "0B") + " -addext keyUsage=critical,digitalSignature -out " + n +
         ".pem");
    }
    for (const char* name : {"sm2A", "sm2B"}) {
      const std::string n = d + "/" + name;
      Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + n + ".key");
      Sh("openssl req -x509 -new -key " + n + ".key" + sm2opt +
         " -subj '/C=CN/CN=Sm2 Signer' -days 30 -set_serial 0x" + (name[3] == 'A' ? "1A" : "1B") +
         " -addext keyUsage=critical,digitalSignature -out " + n + ".pem");
      // Only the SM2 public keys are extracted, for Sm2Verifies; RSA signatures are checked
      // through OpensslCmsVerifies instead.
      Sh("openssl pkey -in " + n + ".key -pubout -out " + n + ".pub");
    }
    // The PKCS#12 of rsaA serves the --pfx cases.
    Sh("openssl pkcs12 -export -inkey " + d + "/rsaA.key -in " + d +
       "/rsaA.pem -passout pass:secret -out " + d + "/rsaA.pfx");
    // junk.pem is text that is neither a PEM key, nor a PEM certificate, nor PKCS#12.
    Sh("printf 'not a key\\n' > " + d + "/junk.pem");
    // Removed when the program ends; the name outlives every static.
    static const std::string* const removeAtExit = new std::string(d);
    // The handler captures nothing, so it can be passed to atexit as a plain function, and it
    // finds the path through the static pointer; errors are ignored through ec.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*removeAtExit, ec);
    });
    return made;
  }();
  return m;
}

struct Answer {
  int errorcode = 0;
  std::string text;
};

// A failed send, or an answer that is not JSON, gives errorcode -1, the latter with the raw text
// kept; a result that is not a string leaves text empty.
Answer Ask(HostPipe& host, const std::string& request) {
  Answer a;
  if (!host.Send(request)) return {-1, {}};
  std::string raw = host.Receive().value_or("");
  UniqueCJSON json(cJSON_Parse(raw.c_str()));
  if (!json) return {-1, raw};
  a.errorcode = cJSON_GetObjectItem(json.get(), "errorcode")->valueint;
  const cJSON* result = cJSON_GetObjectItem(json.get(), "result");
  if (cJSON_IsString(result)) a.text = result->valuestring;
  return a;
}

struct Kind {
  const char* name;
  std::string csp;
  std::string a, b;        // file stems of the two signers
  std::string selectCsps;  // the fourth filter of SelectCertificate
  const char* serialA;
  const char* serialB;
};

// The serials are written in lower case, as the host prints them; the Microsoft kind leaves the
// CSP filter empty while the token kind names its CSP.
const Kind kKinds[] = {
    {"store-bound (Microsoft CSP)", kSoftware, "rsaA", "rsaB", "", "0a", "0b"},
    {"kept with the key (SM2 token)", kSm2Token, "sm2A", "sm2B", kSm2Token, "1a", "1b"},
};

class VenkctlImport : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("LANG", "en_US.UTF-8", 1);
  }
  void TearDown() override { unsetenv("LANG"); }

  // Imports the stem's key and certificate into the container "slot" with key spec 2; extra flags
  // are appended, and killAt is passed through to Venkctl.
  static Outcome Import(const Kind& k, const std::string& stem, const std::string& extra = "",
                        const std::string& killAt = "") {
    const Material& m = Files();
    return Venkctl("import " + Quoted(k.csp) + " --key " + m.Key(stem) + " --cert " + m.Cert(stem) +
                       " --container slot --keyspec 2 " + extra,
                   killAt);
  }

  // One page session: select the kind's signer, read its serial, sign, and
  // check the signature with OpenSSL. The serial is empty when nothing could
  // be selected; *signCode is the signing's errorcode.
  std::string SignOnce(HostPipe& host, const Kind& k, int* signCode, bool* verified) {
    // Both signers of a kind share a subject, so selection by subject finds whichever one the slot
    // holds.
    const std::string subject = k.csp == kSoftware ? "CN=Rsa Signer" : "CN=Sm2 Signer";
    Answer select = Ask(host, R"({"function":"SelectCertificate","params":[")" + subject +
                                  R"(","","",")" + k.selectCsps + R"("],"randomId":"1"})");
    *verified = false;
    *signCode = -1;
    // When selection fails, the serial is empty and the outputs stay at -1 and false.
    if (select.errorcode != 0) return {};
    Answer serial =
        Ask(host, R"({"function":"GetSignCertInfo","params":["SerialNumber"],"randomId":"2"})");
    const std::string message = "Pay 100";
    Answer sign = Ask(host, R"({"function":"SignMsgPKCS7","params":[")" + message +
                                R"(","SHA-256",false],"randomId":"3"})");
    *signCode = sign.errorcode;
    // For SM2 the serial read back picks the public key to verify with; any serial other than
    // serialA falls back to signer b.
    if (sign.errorcode == 0) {
      auto der = venk::test::FromBase64(std::u16string(sign.text.begin(), sign.text.end()));
      *verified = k.csp == kSoftware
                      ? venk::test::OpensslCmsVerifies(state_.root(), der, &message, message)
                      : Sm2Verifies(der, message, serial.text == k.serialA ? k.a : k.b);
    }
    return serial.text;
  }

  // The SM2 SignedData's signature (its last OCTET STRING) against the signer's public key.
  bool Sm2Verifies(const std::vector<uint8_t>& der, const std::string& message,
                   const std::string& stem) {
    const std::string d = state_.root();
    venk::test::WriteFile(d + "/sm2.der", std::string(der.begin(), der.end()));
    venk::test::WriteFile(d + "/msg.txt", message);
    // asn1parse prints each element's offset before a colon. The last OCTET STRING's offset is fed
    // to -strparse to write its contents as sig.der, which pkeyutl then verifies over the raw
    // message with SM3 and the same distid.
    return Sh("cd " + d +
              " && off=$(openssl asn1parse -inform DER -in sm2.der | grep 'OCTET STRING' | tail -1 "
              "| cut -d: -f1) && openssl asn1parse -inform DER -in sm2.der -strparse $off -noout "
              "-out sig.der && openssl pkeyutl -verify -rawin -digest sm3 -pubin -inkey " +
              Files().Pub(stem) + " -in msg.txt -sigfile sig.der -pkeyopt distid:1234567812345678");
  }

  // A fresh host session signs with the signer of `serial`, verified by OpenSSL.
  void ExpectSigner(const Kind& k, const std::string& serial) {
    // A new host per check, so nothing selected in an earlier session carries over.
    HostPipe host(SIGNING_HOST);
    int code = 0;
    bool verified = false;
    EXPECT_EQ(SignOnce(host, k, &code, &verified), serial);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(verified);
  }

  // store list prints one line per certificate, so counting line ends counts certificates.
  int MyStoreCount() {
    Outcome list = Venkctl("store list MY");
    return static_cast<int>(std::count(list.out.begin(), list.out.end(), '\n'));
  }

  venk::test::TempState state_;
};

// For each kind, a second import into the used slot without --replace exits 3, prints nothing on
// stdout, names the held certificate and suggests --replace, and the first signer still signs.
// With --replace, stdout starts with the container name and reports what was replaced.
TEST_F(VenkctlImport, UsedSlotIsRefusedUnlessReplacedAndThenNothingOfTheOldStays) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(Import(k, k.a).status, 0);
    Outcome refused = Import(k, k.b);
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("already holds a key with the certificate CN="), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--replace"), std::string::npos);
    ExpectSigner(k, k.serialA);

    Outcome replaced = Import(k, k.b, "--replace");
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.out.substr(0, 5), "slot\n");
    EXPECT_NE(replaced.out.find("replaced: a key with the certificate"), std::string::npos);
    ExpectSigner(k, k.serialB);
  }
  // The old certificate left the personal store with its key.
  EXPECT_EQ(MyStoreCount(), 1);
}

// Each case targets the container "left"; afterwards neither CSP may list any container. Exit
// status 2 marks usage errors, 3 unreadable or mismatched inputs, and 1 key types the CSP does not
// take.
TEST_F(VenkctlImport, RefusedOrFailedImportsLeaveNothingBehind) {
  const Material& m = Files();
  const struct {
    const char* name;
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"key that is not the certificate's",
       Quoted(kSoftware) + " --key " + m.Key("rsaB") + " --cert " + m.Cert("rsaA"), 3,
       "the private key in " + m.Key("rsaB") + " is not the key of the certificate in " +
           m.Cert("rsaA")},
      {"RSA key into the SM2 token",
       Quoted(kSm2Token) + " --key " + m.Key("rsaA") + " --cert " + m.Cert("rsaA"), 1, "failed: "},
      {"SM2 key into a software RSA CSP",
       Quoted(kSoftware) + " --key " + m.Key("sm2A") + " --cert " + m.Cert("sm2A"), 1, "failed: "},
      {"missing key file",
       Quoted(kSoftware) + " --key " + m.dir + "/absent.key --cert " + m.Cert("rsaA"), 3,
       m.dir + "/absent.key: no such file"},
      {"key file that is not PEM",
       Quoted(kSoftware) + " --key " + m.dir + "/junk.pem --cert " + m.Cert("rsaA"), 3,
       m.dir + "/junk.pem: not a PEM private key"},
      {"certificate file that is not PEM",
       Quoted(kSoftware) + " --key " + m.Key("rsaA") + " --cert " + m.dir + "/junk.pem", 3,
       m.dir + "/junk.pem: not a PEM certificate"},
      {"wrong PKCS#12 password", Quoted(kSoftware) + " --pfx " + m.dir + "/rsaA.pfx --password no",
       3, m.dir + "/rsaA.pfx: wrong password"},
      {"PKCS#12 that is not one", Quoted(kSoftware) + " --pfx " + m.dir + "/junk.pem", 3,
       m.dir + "/junk.pem: not a PKCS#12 file"},
      {"usage: both forms", Quoted(kSoftware) + " --pfx x --key y --cert z", 2,
       "usage: venkctl import"},
      {"usage: key spec", Quoted(kSoftware) + " --pfx x --keyspec 3", 2, "usage: venkctl import"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Venkctl("import " + c.args + " --container left");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Checking after every case ties a leftover container to the case that made it.
    for (const std::string& csp : {kSoftware, kSm2Token})
      EXPECT_EQ(Venkctl("container list " + Quoted(csp)).out, "");
  }
  EXPECT_EQ(MyStoreCount(), 0);
}

// A kill at each step of a replacing import: before the commit the old signer
// is there whole, after it the new one; never a signer that cannot be used.
TEST_F(VenkctlImport, KillAtAnyStepLeavesTheOldOrTheNewSigner) {
  // Step names are the kill points venkctl knows for each kind; the store-bound kind has more
  // steps because it also changes the personal store.
  const struct {
    const Kind& kind;
    std::vector<std::string> steps;
  } plans[] = {
      {kKinds[0],
       {"begin", "container", "key", "old-entry", "store-entry", "key-provider", "commit"}},
      {kKinds[1], {"begin", "container", "key", "certificate", "commit"}},
  };
  for (const auto& plan : plans) {
    const Kind& k = plan.kind;
    for (const std::string& step : plan.steps) {
      SCOPED_TRACE(std::string(k.name) + ", killed at " + step);
      venk::test::TempState fresh;
      ASSERT_EQ(Import(k, k.a).status, 0);
      // -SIGKILL shows venkctl died at the named step rather than finishing the import.
      EXPECT_EQ(Import(k, k.b, "--replace", step).status, -SIGKILL);
      ExpectSigner(k, k.serialA);
    }
    SCOPED_TRACE(std::string(k.name) + ", killed after the commit");
    venk::test::TempState fresh;
    ASSERT_EQ(Import(k, k.a).status, 0);
    // "committed" kills after the commit, so the new signer must already be complete.
    EXPECT_EQ(Import(k, k.b, "--replace", "committed").status, -SIGKILL);
    ExpectSigner(k, k.serialB);
    // A first import killed before its commit leaves no container.
    EXPECT_EQ(Venkctl("container delete " + Quoted(k.csp) + " slot").status, 0);
    EXPECT_EQ(Import(k, k.a, "", "key").status, -SIGKILL);
    EXPECT_EQ(Venkctl("container list " + Quoted(k.csp)).out, "");
  }
}

// Imports replacing the signer again and again, two at a time, while a page
// signs: every selection finds the signer, and every signature verifies or is
// refused as made with a key that is not the selected certificate's (the slot
// changed between the two requests), never answered 0 with a bad signature.
TEST_F(VenkctlImport, HostsNeverSeeHalfAnImport) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    venk::test::TempState fresh;
    ASSERT_EQ(Import(k, k.a).status, 0);
    const Material& m = Files();
    std::string loop;
    for (int i = 0; i < 12; ++i) {
      // The loop alternates b, a, b and so on for 12 replacing imports, and stops at the first
      // failure so the shell's exit status reports it.
      const std::string& stem = i % 2 ? k.a : k.b;
      loop += std::string(VENKCTL) + " import " + Quoted(k.csp) + " --key " + m.Key(stem) +
              " --cert " + m.Cert(stem) +
              " --container slot --keyspec 2 --replace >/dev/null || exit 1; ";
    }
    // Two importers at once, each replacing the signer again and again.
    std::vector<pid_t> importers;
    for (int i = 0; i < 2; ++i) {
      pid_t pid = fork();
      ASSERT_NE(pid, -1);
      if (pid == 0) {
        // The child runs only the shell loop; _exit on execl failure keeps it from returning into
        // the test.
        execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      importers.push_back(pid);
    }
    int failedImports = 0;
    // With WNOHANG only importers that have finished are removed. Each nonzero or signalled exit
    // counts as a failed import.
    auto reap = [&](int options) {
      std::erase_if(importers, [&](pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, options) != pid) return false;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failedImports;
        return true;
      });
    };
    HostPipe host(SIGNING_HOST);
    int sessions = 0, unselectable = 0, badSignatures = 0, refused = 0;
    std::string bad;
    // One host keeps signing while any importer runs, and for at least five sessions in all.
    for (; !importers.empty() || sessions < 5; ++sessions) {
      int code = 0;
      bool verified = false;
      std::string serial = SignOnce(host, k, &code, &verified);
      // Each session lands in exactly one bucket: unselectable, refused for a key mismatch, failed
      // or unverified, or good.
      if (serial.empty())
        ++unselectable;
      else if (code == kKeyNotCertificate)
        ++refused;
      else if (code != 0 || !verified) {
        ++badSignatures;
        bad += " " + std::to_string(code) + "/" + serial;
      }
      reap(WNOHANG);
    }
    reap(0);
    EXPECT_EQ(failedImports, 0);
    EXPECT_EQ(unselectable, 0) << "of " << sessions << " sessions";
    EXPECT_EQ(badSignatures, 0) << "of " << sessions << " sessions; code/serial:" << bad;
    // Refusals depend on timing, so they are recorded as a property instead of being asserted.
    RecordProperty(std::string("refused_") + (k.csp == kSoftware ? "rsa" : "sm2"), refused);
  }
}

}  // namespace
