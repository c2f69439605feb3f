// The enrollment host's "-i" over the shipped deployment data, and its
// certificate inventory, through the real programs: stores read back with
// venkctl, thumbprints and fields computed by OpenSSL from the certificates
// of the data folder.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "certificates/CertTesting.h"
#include "platform/crypt32.h"
#include "platform/handles.h"
#include "platform/ossl.h"
#include "tests/integration/HostAnswer.h"
#include "tests/support/ChainData.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"
#include "tools/HostPipe.h"

namespace {

using Set = std::set<std::string>;

using Cert = venk::test::ChainCert;

// The certificates of a PEM file of the data folder, as OpenSSL reads them.
std::vector<Cert> ReadPems(const std::string& name) {
  // Every certificate of the named file under VENK_CHAIN_DATA_DIR; the tests below use each
  // entry's pem, thumbprint, expired and selfSigned fields.
  return venk::test::ReadChainPems(VENK_CHAIN_DATA_DIR, name);
}

// Each test gets its own TempState, and LANG is set to en_US.UTF-8 before it and removed after, so
// every program started through Run inherits the same locale.
class ChainInstall : public ::testing::Test {
 protected:
  void SetUp() override { setenv("LANG", "en_US.UTF-8", 1); }
  void TearDown() override { unsetenv("LANG"); }

  // Runs a shell command with stderr merged into the output it returns. The exit code goes to
  // status when one is given; a child ended by a signal reports -1 instead.
  static std::string Run(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) output.append(buffer, n);
    const int raw = pclose(p);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
  }

  // The installer's output is dropped and only its exit code is kept, so anything that goes wrong
  // inside it shows up only in the stores and the trace.
  int Install() {
    int status = -1;
    Run(std::string(ENROLLMENT_HOST) + " -i", &status);
    return status;
  }

  // Thumbprints of a store as `venkctl store list` shows them.
  Set Listed(const std::string& where) {
    // The thumbprint is the text before the first tab of each line; a line without a tab is kept
    // whole, and an empty store gives an empty set.
    Set out;
    std::istringstream lines(Run(std::string(VENKCTL) + " store list " + where));
    for (std::string line; std::getline(lines, line);) out.insert(line.substr(0, line.find('\t')));
    return out;
  }

  // Every call overwrites the same plant.pem under the state root before venkctl adds it; where
  // carries the optional --machine flag followed by the store name.
  void Plant(const std::string& where, const Cert& c) {
    const std::string file = state_.root() + "/plant.pem";
    FILE* f = fopen(file.c_str(), "w");
    fputs(c.pem.c_str(), f);
    fclose(f);
    int status = -1;
    const std::string out = Run(std::string(VENKCTL) + " store add " + where + " " + file, &status);
    ASSERT_EQ(status, 0) << out;
  }

  venk::test::TempState state_;
};

// What "-i" must install: the RSA documents' roots and bundles, minus expired
// certificates and, in the bundle, roots.
void Expected(Set& roots, Set& ca) {
  // A thumbprint present in both the production and the test documents counts once, because both
  // documents fill the same sets.
  for (const char* doc : {"rsa-production", "rsa-test"}) {
    for (const Cert& c : ReadPems(std::string(doc) + ".roots.pem"))
      if (!c.expired) roots.insert(c.thumbprint);
    for (const Cert& c : ReadPems(std::string(doc) + ".bundle.pem"))
      if (!c.expired && !c.selfSigned) ca.insert(c.thumbprint);
  }
}

TEST_F(ChainInstall, FreshMachineThenAgain) {
  Set roots, ca;
  Expected(roots, ca);
  ASSERT_FALSE(roots.empty());
  ASSERT_FALSE(ca.empty());
  // The first run starts on empty stores; only the machine stores may change, and the user CA
  // store must stay empty.
  EXPECT_EQ(Install(), 0);
  EXPECT_EQ(Listed("--machine ROOT"), roots);
  EXPECT_EQ(Listed("--machine CA"), ca);
  EXPECT_EQ(Listed("CA"), Set{});
  // The SM2 documents are not installed by the host.
  for (const char* doc : {"sm2-production.roots.pem", "sm2-test.roots.pem"})
    for (const Cert& c : ReadPems(doc)) EXPECT_EQ(roots.count(c.thumbprint), 0u);

  // A second run must leave both machine stores exactly as they were, with nothing added twice and
  // nothing removed.
  EXPECT_EQ(Install(), 0);
  EXPECT_EQ(Listed("--machine ROOT"), roots);
  EXPECT_EQ(Listed("--machine CA"), ca);
}

TEST_F(ChainInstall, WithdrawnCertificatesRemoved) {
  std::vector<Cert> withdrawn = ReadPems("withdrawn-rsa.pem");
  for (Cert& c : ReadPems("withdrawn-sm2.pem")) withdrawn.push_back(std::move(c));
  ASSERT_FALSE(withdrawn.empty());
  Set planted;
  size_t intermediates = 0;
  // Self-signed withdrawn certificates go to the machine ROOT and CA stores, the others to the
  // machine and user CA stores, so removal is checked wherever the lists can match. intermediates
  // counts the latter: with three of them, the user store holds four certificates before the
  // install and one after.
  for (const Cert& c : withdrawn) {
    planted.insert(c.thumbprint);
    intermediates += !c.selfSigned;
    if (c.selfSigned) {
      Plant("--machine ROOT", c);
      Plant("--machine CA", c);
    } else {
      Plant("--machine CA", c);
      Plant("CA", c);
    }
  }
  // Not on the lists: stays.
  venk::test::CertSpec spec;
  // Its subject resembles a withdrawn CA's, but it is made fresh and names another issuer, so its
  // thumbprint is on no list.
  spec.subject = {{{"CN", "Venk Withdrawn RSA Issuing CA 1.1 Successor"}}};
  spec.issuer = {{{"CN", "Somebody Else"}}};
  Cert other;
  other.pem = venk::test::ToPem(venk::test::MakeCertificate(spec));
  Plant("CA", other);
  const Set userBefore = Listed("CA");
  ASSERT_EQ(userBefore.size(), intermediates + 1);

  EXPECT_EQ(Install(), 0);
  Set roots, ca;
  Expected(roots, ca);
  EXPECT_EQ(Listed("--machine ROOT"), roots);
  EXPECT_EQ(Listed("--machine CA"), ca);
  Set user = Listed("CA");
  EXPECT_EQ(user.size(), 1u);
  // The single survivor must be the extra certificate, not any planted one.
  for (const std::string& t : user) EXPECT_EQ(planted.count(t), 0u);
}

TEST_F(ChainInstall, WithoutWriteAccessEverythingFailsAndIsTraced) {
  const std::string trace = state_.root() + "/trace.log";
  ASSERT_EQ(
      std::system((std::string(VENKCTL) + " trace on --file " + trace + " >/dev/null").c_str()), 0);
  // The directory and its machine.db become read-only, so every store write fails; the installer
  // must still exit 0 and leave both machine stores empty.
  ASSERT_EQ(chmod(state_.machineHome().c_str(), 0555), 0);
  ASSERT_EQ(chmod((state_.machineHome() + "/machine.db").c_str(), 0444), 0);
  EXPECT_EQ(Install(), 0);
  // Write access comes back before venkctl reads the stores and the trace.
  chmod(state_.machineHome().c_str(), 0755);
  EXPECT_EQ(Listed("--machine ROOT"), Set{});
  EXPECT_EQ(Listed("--machine CA"), Set{});
  // Each failing step named below must appear in the trace; when one is missing, the first 4000
  // characters of the trace are shown.
  const std::string log = Run(std::string(VENKCTL) + " trace show");
  for (const char* line :
       {"DeleteCertificateFromStore - CertOpenStore", "RegCreateKeyEx FAILED.",
        "AddCACertficatetoStore - CertOpenStore", "ImportCertificateChainfromResoure(RSA Test)"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(log.find(line), std::string::npos) << log.substr(0, 4000);
  }
  EXPECT_NE(log.find("0x80070005"), std::string::npos);
}

// The page's inventory through the host: the example at UTC+8, a container
// certificate after the store's, and an unknown CSP left out.
TEST_F(ChainInstall, InventoryThroughTheHost) {
  // CST-8 is the POSIX form of UTC+8. notBefore 1614816000 is 2021-03-04 00:00:00 UTC and notAfter
  // 1677888000 is 2023-03-04 00:00:00 UTC, so the host must print both as 08:00:00 local time.
  setenv("TZ", "CST-8", 1);
  venk::test::CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "Alice"}}};
  // The serial bytes 0x0A 0x1B appear in the entry as lowercase 0a1b.
  spec.serial = {0x0A, 0x1B};
  spec.notBefore = 1614816000;
  spec.notAfter = 1677888000;
  const std::vector<uint8_t> alice = venk::test::MakeCertificate(spec);
  venk::test::AddToPersonalStore(alice, u"P");
  venk::test::CertSpec sm2 = spec;
  sm2.sm2 = true;
  sm2.subject = {{{"C", "CN"}}, {{"CN", "Token User"}}};
  sm2.serial = {0x01};
  const std::string certFile = state_.root() + "/sm2.pem", keyFile = state_.root() + "/sm2key.pem";
  FILE* f = fopen(certFile.c_str(), "w");
  fputs(venk::test::ToPem(venk::test::MakeCertificate(sm2)).c_str(), f);
  fclose(f);
  f = fopen(keyFile.c_str(), "w");
  PEM_write_PrivateKey(f, venk::test::TestSm2Key(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  // The key and the certificate go to files so venkctl can import them into container c1 of this
  // token CSP with key spec 2.
  const std::string token = "Quilm SM2 Token Cryptographic Service Provider";
  int status = -1;
  const std::string out = Run(std::string(VENKCTL) + " import '" + token + "' --key " + keyFile +
                                  " --cert " + certFile + " --container c1 --keyspec 2",
                              &status);
  ASSERT_EQ(status, 0) << out;

  // An entry is the subject with its RDNs in reverse order, the serial in hex, both validity times
  // in local time and the store or CSP name, all separated by semicolons.
  const std::string alicesEntry =
      "CN=Alice, O=Org, C=CN;0a1b;2021-03-04 08:00:00;2023-03-04 08:00:00;P";
  venk::HostPipe host(ENROLLMENT_HOST);
  struct Case {
    const char* name;
    std::string request, answer;
  } cases[] = {
      {"the example", R"({"function":"VENK_GetAllCertInfo","params":[""],"randomId":"1"})",
       R"({"function":"VENK_GetAllCertInfo","errorcode":0,"result":")" + alicesEntry +
           R"(","randomId":"1"})"},
      {"store and container",
       R"({"function":"venk_getallcertinfo","params":[{"param":"Nobody||)" + token + R"("}]})",
       R"({"function":"VENK_GetAllCertInfo","errorcode":0,"result":")" + alicesEntry +
           "||CN=Token User, C=CN;01;2021-03-04 08:00:00;2023-03-04 08:00:00;" + token + "\"}"},
      {"no argument", R"({"function":"VENK_GetAllCertInfo","params":[]})",
       R"({"function":"VENK_GetAllCertInfo","errorcode":-1,"result":false})"},
      {"a number", R"({"function":"VENK_GetAllCertInfo","params":[1]})",
       R"({"function":"VENK_GetAllCertInfo","errorcode":-1610141180,"result":false})"},
  };
  // The whole raw answer is compared, so the canonical function name, the key order and an echoed
  // randomId only when one was sent all count. The lowercase name in the second case is answered
  // as VENK_GetAllCertInfo, and the unknown CSP Nobody adds nothing before the token's entry after
  // ||.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(venk::test::Ask(host, c.request).raw, c.answer);
  }
  unsetenv("TZ");
}

}  // namespace
