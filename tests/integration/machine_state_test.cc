// The machine's state as another user meets it: an administrator (root) sets
// up roots, a CSP and the trace logger with venkctl; an unprivileged account
// (setpriv) reads them with venkctl and runs the signing host under them, and
// cannot change them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

constexpr uid_t kNobody = 65534;

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome Shell(const std::string& command) {
  Outcome run;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return run;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof(buffer), p)) run.out.append(buffer, n);
  int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class MachineState : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    // The test's folder is private to root by default.
    ASSERT_EQ(chmod(state_.root().c_str(), 0755), 0);
    otherHome_ = state_.root() + "/other";
    std::filesystem::create_directories(otherHome_);
    ASSERT_EQ(chown(otherHome_.c_str(), kNobody, kNobody), 0);
  }

  Outcome AsAdmin(const std::string& args) { return Shell(std::string(VENKCTL) + " " + args); }
  // The unprivileged account, with a state folder of its own.
  Outcome AsOther(const std::string& command) {
    return Shell("setpriv --reuid=" + std::to_string(kNobody) +
                 " --regid=" + std::to_string(kNobody) +
                 " --clear-groups env VENK_USER_HOME=" + otherHome_ + " " + command);
  }

  venk::test::TempState state_;
  std::string otherHome_;
};

TEST_F(MachineState, AnotherUserReadsRootsCspsAndTraceSettingButCannotChangeThem) {
  venk::test::CertSpec spec;
  spec.subject = {{{"CN", "Machine Root"}}};
  const std::string pem = state_.root() + "/root.pem";
  {
    FILE* f = std::fopen(pem.c_str(), "w");
    std::fputs(venk::test::ToPem(venk::test::MakeCertificate(spec)).c_str(), f);
    std::fclose(f);
  }
  ASSERT_EQ(chmod(pem.c_str(), 0644), 0);
  ASSERT_EQ(AsAdmin("store add --machine ROOT " + pem).status, 0);
  ASSERT_EQ(AsAdmin("csp add 'Machine Token' --type 1 --impl rsa-token").status, 0);
  const std::string trace = state_.root() + "/admin-trace.log";
  ASSERT_EQ(AsAdmin("trace on --file " + trace).status, 0);

  Outcome roots = AsOther(std::string(VENKCTL) + " store list --machine ROOT");
  EXPECT_EQ(roots.status, 0) << roots.out;
  EXPECT_NE(roots.out.find("CN=Machine Root"), std::string::npos) << roots.out;
  Outcome csps = AsOther(std::string(VENKCTL) + " csp list");
  EXPECT_EQ(csps.status, 0) << csps.out;
  EXPECT_NE(csps.out.find("Machine Token\t1\n"), std::string::npos) << csps.out;

  const struct {
    const char* name;
    std::string args;
  } writes[] = {
      {"adding a root", "store add --machine ROOT " + pem},
      {"adding a CSP", "csp add 'Mine' --type 1 --impl rsa-token"},
      {"turning the trace off", "trace off"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    Outcome refused = AsOther(std::string(VENKCTL) + " " + w.args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("Access is denied. (0x00000005)"), std::string::npos) << refused.out;
  }

  // The user's host follows the administrator's trace setting, into a file of
  // the user's own, since the administrator's is not the user's to write.
  Outcome session = AsOther(
      "sh -c 'echo \"{\\\"function\\\":\\\"GetVersion\\\",\\\"params\\\":[],"
      "\\\"randomId\\\":\\\"1\\\"}\" | " +
      std::string(NMCLIENT) + " " + SIGNING_HOST + "'");
  EXPECT_EQ(session.status, 0) << session.out;
  EXPECT_NE(session.out.find("\"errorcode\":0"), std::string::npos) << session.out;
  EXPECT_NE(venk::test::ReadFileText(otherHome_ + "/trace.log"), "");
  Outcome shown = AsOther(std::string(VENKCTL) + " trace show");
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("GetVersion"), std::string::npos) << shown.out.substr(0, 400);
}

}  // namespace
