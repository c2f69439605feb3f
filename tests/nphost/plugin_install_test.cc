// NP_Install of each plug-in library against a throw-away machine state: the
// withdrawn CA certificates leave the stores, the library's chain documents
// are installed (roots into the trusted-root registry location, the bundles'
// intermediates into the machine's "CA" store), and each step is traced under
// its label. What must be there is computed by OpenSSL from the data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/nphost/PluginSession.h"
#include "tests/support/ChainData.h"
#include "tests/support/TempState.h"

namespace {

using namespace venk::nphost;
using venk::test::ChainCert;
using venk::test::ReadChainPems;
using Set = std::set<std::string>;

struct Kit {
  const char* name;
  const char* path;
  std::vector<const char*> documents;
  std::vector<const char*> labels;
};

void PrintTo(const Kit& kit, std::ostream* os) { *os << kit.name; }

const Kit kKits[] = {
    {"signing",
     SIGNING_PLUGIN,
     {"rsa-production", "rsa-test"},
     {"DeleteRSADiscardCert", "DeleteSM2DiscardCert",
      "ImportCertificateChainfromResoure(RSA Operation)",
      "ImportCertificateChainfromResoure(RSA Test)"}},
    {"enrollment",
     ENROLLMENT_PLUGIN,
     {"rsa-production", "sm2-production", "rsa-test", "sm2-test"},
     {"DeleteRSADiscardCert", "DeleteSM2DiscardCert",
      "ImportCertificateChainfromResoure(RSA operation)",
      "ImportCertificateChainfromResoure(SM2 operation)",
      "ImportCertificateChainfromResoure(RSA test)",
      "ImportCertificateChainfromResoure(SM2 test)"}},
};

class PluginInstall : public ::testing::TestWithParam<Kit> {
 protected:
  void SetUp() override { setenv("LANG", "en_US.UTF-8", 1); }
  void TearDown() override {
    unsetenv("LANG");
    counts_.ExpectBalanced();
  }

  std::vector<ChainCert> Pems(const std::string& name) {
    return ReadChainPems(VENK_CHAIN_DATA_DIR, name);
  }
  // Thumbprints of a store as `venkctl store list` shows them.
  Set Listed(const std::string& where) {
    Set out;
    std::istringstream lines(
        venk::test::RunCommand(std::string(VENKCTL) + " store list " + where).output);
    for (std::string line; std::getline(lines, line);) out.insert(line.substr(0, line.find('\t')));
    return out;
  }
  void Plant(const std::string& where, const ChainCert& c) {
    const std::string file = state_.root() + "/plant.pem";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(c.pem.c_str(), f);
    std::fclose(f);
    const auto r =
        venk::test::RunCommand(std::string(VENKCTL) + " store add " + where + " " + file);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void Install() {
    Library library(GetParam().path, true);
    ASSERT_TRUE(library.loaded()) << library.error();
    ASSERT_EQ(library.Start(), NPERR_NO_ERROR);
    library.Install();
    library.Shutdown();
  }

  venk::test::TempState state_;
  CountsAtStart counts_;
};

TEST_P(PluginInstall, ChainsInstalledAndWithdrawnRemoved) {
  Set roots, ca;
  for (const char* doc : GetParam().documents) {
    for (const ChainCert& c : Pems(std::string(doc) + ".roots.pem"))
      if (!c.expired) roots.insert(c.thumbprint);
    for (const ChainCert& c : Pems(std::string(doc) + ".bundle.pem"))
      if (!c.expired && !c.selfSigned) ca.insert(c.thumbprint);
  }
  ASSERT_FALSE(roots.empty());
  ASSERT_FALSE(ca.empty());
  Set withdrawn;
  for (const char* list : {"withdrawn-rsa.pem", "withdrawn-sm2.pem"})
    for (const ChainCert& c : Pems(list)) {
      withdrawn.insert(c.thumbprint);
      Plant(c.selfSigned ? "--machine ROOT" : "--machine CA", c);
    }
  ASSERT_FALSE(withdrawn.empty());
  const std::string trace = state_.root() + "/trace.log";
  ASSERT_EQ(venk::test::RunCommand(std::string(VENKCTL) + " trace on --file " + trace).status, 0);

  // Twice: the second run finds everything in place.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Install();
    EXPECT_EQ(Listed("--machine ROOT"), roots);
    EXPECT_EQ(Listed("--machine CA"), ca);
  }
  const std::string log = venk::test::ReadFileText(trace);
  for (const char* label : GetParam().labels) {
    SCOPED_TRACE(label);
    EXPECT_NE(log.find(label), std::string::npos);
  }
}

// Without the rights to write the machine's stores every step fails, is
// traced, and the sequence still runs to its last step.
TEST_P(PluginInstall, WithoutWriteAccessEveryStepRuns) {
  const std::string trace = state_.root() + "/trace.log";
  ASSERT_EQ(venk::test::RunCommand(std::string(VENKCTL) + " trace on --file " + trace).status, 0);
  ASSERT_EQ(chmod(state_.machineHome().c_str(), 0555), 0);
  ASSERT_EQ(chmod((state_.machineHome() + "/machine.db").c_str(), 0444), 0);
  Install();
  chmod(state_.machineHome().c_str(), 0755);
  chmod((state_.machineHome() + "/machine.db").c_str(), 0644);
  EXPECT_EQ(Listed("--machine ROOT"), Set{});
  EXPECT_EQ(Listed("--machine CA"), Set{});
  const std::string log = venk::test::RunCommand(std::string(VENKCTL) + " trace show").output;
  for (const char* label : GetParam().labels) {
    SCOPED_TRACE(label);
    EXPECT_NE(log.find(label), std::string::npos);
  }
  EXPECT_NE(log.find("0x80070005"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kits, PluginInstall, ::testing::ValuesIn(kKits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
