// venkctl store through the real program, checked against the stores the
// platform reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using venk::test::ReadFileText;

// Drives venkctl's store verbs as a child process and checks them against the platform certificate
// store API, in both directions: what the tool adds is read back with CertOpenStore, and what the
// API adds is listed by the tool. A listed line is the uppercase SHA-1 thumbprint, a tab, and the
// subject in reverse RDN order; removal accepts a lowercase thumbprint, and machine and user
// stores stay apart. The error test makes the machine store read-only and expects every failure to
// leave standard output empty, write a message to standard error and exit with the listed code.
struct Result {
  int rc;
  std::string out, err;
};

class VenkctlStore : public ::testing::Test {
 protected:
  // Both capture files are overwritten on each run; the code is the exit status when the child
  // exited normally, otherwise -1.
  Result Run(const std::string& args) {
    const std::string out = state_.root() + "/out", err = state_.root() + "/err";
    int status =
        std::system((std::string(VENKCTL) + " " + args + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileText(out), ReadFileText(err)};
  }

  std::string Write(const std::string& name, const std::string& data) {
    std::string path = state_.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // The SHA-1 hash is 20 bytes; each becomes two uppercase hex digits, high nibble first, so 0x3A
  // gives "3A" and the whole thumbprint is 40 characters.
  static std::string Thumbprint(const std::vector<uint8_t>& der) {
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    BYTE hash[20];
    DWORD size = sizeof(hash);
    CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size);
    CertFreeCertificateContext(cert);
    std::string out;
    for (BYTE b : hash) {
      out.push_back("0123456789ABCDEF"[b >> 4]);
      out.push_back("0123456789ABCDEF"[b & 15]);
    }
    return out;
  }

  venk::test::TempState state_;
};

TEST_F(VenkctlStore, AddListRemove) {
  venk::test::CertSpec spec;
  // Given as C, O, CN; the expected line below prints them reversed as CN, O, C.
  spec.subject = {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "张三"}}};
  std::vector<uint8_t> der = venk::test::MakeCertificate(spec);
  const std::string thumb = Thumbprint(der);
  const std::string line = thumb + "\tCN=张三, O=Org, C=CN\n";

  Result added = Run("store add MY " + Write("c.pem", venk::test::ToPem(der)));
  EXPECT_EQ(added.rc, 0) << added.err;
  EXPECT_EQ(added.out, line);
  Result listed = Run("store list MY");
  EXPECT_EQ(listed.rc, 0);
  EXPECT_EQ(listed.out, line);

  // What the tool wrote is what the platform reads, and the other way round.
  HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  PCCERT_CONTEXT cert = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded),
            der);
  CertFreeCertificateContext(cert);
  // Added through the API with a default spec, so its subject lists as CN=Test after the tool's
  // own certificate.
  std::vector<uint8_t> other = venk::test::MakeCertificate(venk::test::CertSpec{});
  ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, other.data(),
                                               static_cast<DWORD>(other.size()), CERT_STORE_ADD_NEW,
                                               nullptr));
  CertCloseStore(my, 0);
  EXPECT_EQ(Run("store list MY").out, line + Thumbprint(other) + "\tCN=Test\n");

  // Lowercasing the thumbprint checks that remove matches it regardless of case.
  std::string lower = thumb;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(Run("store remove MY " + lower).rc, 0);
  EXPECT_EQ(Run("store list MY").out, Thumbprint(other) + "\tCN=Test\n");

  std::string raw(der.begin(), der.end());
  // A raw DER file is accepted as well; the machine ROOT store gets the certificate while the user
  // ROOT store lists nothing.
  EXPECT_EQ(Run("store add --machine ROOT " + Write("c.der", raw)).rc, 0);
  EXPECT_EQ(Run("store list --machine ROOT").out, line);
  EXPECT_EQ(Run("store list ROOT").out, "");
}

TEST_F(VenkctlStore, ErrorsGoToStandardErrorWithANonZeroExit) {
  std::vector<uint8_t> der = venk::test::MakeCertificate(venk::test::CertSpec{});
  const std::string pem = Write("c.pem", venk::test::ToPem(der));
  const std::string junk = Write("junk", "not a certificate");
  ASSERT_EQ(Run("store add --machine CA " + pem).rc, 0);
  // The directory and database become read-only so writes fail while reads still succeed; write
  // permission on the directory is restored at the end.
  chmod(state_.machineHome().c_str(), 0555);
  chmod((state_.machineHome() + "/machine.db").c_str(), 0444);
  // Each must fail, saying so on standard error only.
  const struct {
    const char* name;
    std::string args;
    int rc;
    std::string message;
  } kInvalid[] = {
      {"unknown thumbprint", "store remove MY 0011", 1,
       "certificate 0011 in the store failed: Cannot find object or property. (0x80092004)"},
      {"missing file", "store add MY /nonexistent/c.pem", 3, "cannot read"},
      {"not a certificate", "store add MY " + junk, 1, "0x8009310b"},
      {"machine store without rights", "store add --machine CA " + pem, 1,
       "Access is denied. (0x00000005)"},
      {"remove without rights", "store remove --machine CA " + Thumbprint(der), 1, "0x00000005"},
      {"no store name", "store list", 2, "usage"},
      {"unknown verb", "store move MY", 2, "usage"},
  };
  for (const auto& c : kInvalid) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.args);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Reading still works without rights.
  EXPECT_EQ(Run("store list --machine CA").rc, 0);
  chmod(state_.machineHome().c_str(), 0700);
}

}  // namespace
