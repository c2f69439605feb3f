// venkctl csp, container and import, run as a program against a fresh state,
// checked through the CryptoAPI and the certificate store.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/advapi.h"
#include "platform/certstore.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using Bytes = std::vector<uint8_t>;
// This is the software RSA CSP's name as csp list prints it, listed ahead of any provider added by
// a test.
const std::string kSoftware = "Microsoft Enhanced Cryptographic Provider v1.0";

// status is pclose's raw wait status, not the exit code, so only comparisons with zero are
// meaningful; out holds stdout only.
struct Outcome {
  int status;
  std::string out;
};

// Runs the built venkctl through the shell with stderr discarded. The arguments go in unquoted, so
// callers quote names that contain spaces themselves. If popen fails, status stays -1 and out
// stays empty.
Outcome Venkctl(const std::string& args) {
  std::string command = std::string(VENKCTL) + " " + args + " 2>/dev/null";
  Outcome run{-1, {}};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return run;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof(buffer), p)) run.out.append(buffer, n);
  run.status = pclose(p);
  return run;
}

// This widens byte by byte, which is enough for the ASCII container names and CSP names used here.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class VenkctlCsp : public ::testing::Test {
 protected:
  // Writes the same key and certificate in both forms that import accepts: a separate PEM key and
  // certificate, and one PKCS#12 file.
  void SetUp() override {
    key_ = venk::test::TestRsaKey();
    der_ = venk::test::MakeCertificate({});
    const unsigned char* p = der_.data();
    // d2i advances the pointer it is given, so it gets a copy of the data pointer.
    cert_.reset(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));

    keyPem_ = state_.root() + "/key.pem";
    certPem_ = state_.root() + "/cert.pem";
    pfx_ = state_.root() + "/both.pfx";
    FILE* f = std::fopen(keyPem_.c_str(), "w");
    PEM_write_PrivateKey(f, key_, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(certPem_.c_str(), "w");
    PEM_write_X509(f, cert_.get());
    std::fclose(f);
    PKCS12* p12 = PKCS12_create("secret", "imported", key_, cert_.get(), nullptr, 0, 0, 0, 0, 0);
    f = std::fopen(pfx_.c_str(), "wb");
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
    PKCS12_free(p12);
  }

  // The key in the slot signs what the imported key's public half verifies.
  void ExpectSlotHoldsKey(HCRYPTPROV prov, DWORD spec) {
    UniqueHCryptHash hash;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, hash.put()));
    const std::string data = "after import";
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    // 256 bytes hold a 2048-bit RSA signature; size is in/out.
    Bytes sig(256);
    DWORD size = 256;
    ASSERT_TRUE(CryptSignHashW(hash.get(), spec, nullptr, 0, sig.data(), &size));
    // CryptSignHash returns the signature little-endian, and reversed it is the big-endian form
    // OpenSSL verifies.
    Bytes be(sig.rbegin(), sig.rend());
    UniqueEvpMdCtx ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), be.data(), be.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
  }

  // CertEnumCertificatesInStore frees the previous context it is handed, so this walk needs no
  // explicit free per certificate.
  int MyStoreCount() {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    int count = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));) ++count;
    CertCloseStore(store, 0);
    return count;
  }

  venk::test::TempState state_;
  EVP_PKEY* key_ = nullptr;
  UniqueX509 cert_;
  Bytes der_;
  std::string keyPem_, certPem_, pfx_;
};

TEST_F(VenkctlCsp, AddedProviderIsListedAndTakesAnImport) {
  ASSERT_EQ(Venkctl("csp add \"Any Token\" --type 1 --impl rsa-token").status, 0);
  Outcome list = Venkctl("csp list");
  ASSERT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(kSoftware + "\t1\n"), std::string::npos);
  // The added provider must come last: "Any Token\t1\n" is exactly 12 characters.
  EXPECT_EQ(list.out.substr(list.out.size() - 12), "Any Token\t1\n");

  Outcome imported =
      Venkctl("import \"Any Token\" --key " + keyPem_ + " --cert " + certPem_ + " --keyspec 2");
  ASSERT_EQ(imported.status, 0);
  // Without --container, import prints a generated name: 38 characters, a braced GUID, then the
  // line end.
  ASSERT_EQ(imported.out.size(), 39u) << "a GUID text and a line end";
  std::string container = imported.out.substr(0, 38);
  EXPECT_EQ(Venkctl("container list \"Any Token\"").out, container + "\n");

  UniqueHCryptProv prov;
  // Provider type 1 matches the --type given to csp add.
  ASSERT_TRUE(CryptAcquireContextW(prov.put(), Wide(container).c_str(), u"Any Token", 1, 0));
  ExpectSlotHoldsKey(prov.get(), AT_SIGNATURE);
  UniqueHCryptKey key;
  ASSERT_TRUE(CryptGetUserKey(prov.get(), AT_SIGNATURE, key.put()));
  Bytes kept(4096);
  DWORD size = static_cast<DWORD>(kept.size());
  // This provider keeps the certificate with the key as KP_CERTIFICATE, which is why the personal
  // store stays empty.
  ASSERT_TRUE(CryptGetKeyParam(key.get(), KP_CERTIFICATE, kept.data(), &size, 0));
  kept.resize(size);
  EXPECT_EQ(kept, der_);
  EXPECT_EQ(MyStoreCount(), 0);
}

// Without --keyspec the PFX key is expected as AT_KEYEXCHANGE, and the certificate goes into the
// user's MY store linked to the container, so CryptAcquireCertificatePrivateKey reaches the key
// from the certificate alone.
TEST_F(VenkctlCsp, MicrosoftImportBindsTheCertificateInTheUserStore) {
  Outcome imported =
      Venkctl("import \"" + kSoftware + "\" --pfx " + pfx_ + " --password secret --container mine");
  ASSERT_EQ(imported.status, 0);
  EXPECT_EQ(imported.out, "mine\n");

  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(cert, nullptr);
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  DWORD spec = 0;
  BOOL callerFrees = FALSE;
  // On failure the platform's last error is printed in hex.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFrees))
      << std::hex << GetLastError();
  EXPECT_EQ(spec, AT_KEYEXCHANGE);
  ExpectSlotHoldsKey(prov, spec);
  CryptReleaseContext(prov, 0);
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);

  // Deleting the named container must leave the CSP with none listed.
  EXPECT_EQ(Venkctl("container delete \"" + kSoftware + "\" mine").status, 0);
  EXPECT_EQ(Venkctl("container list \"" + kSoftware + "\"").out, "");
}

// Wrong PFX password, unknown CSP, key without certificate, absent container and unknown
// implementation must each exit nonzero with nothing on stdout and nothing added to the personal
// store.
TEST_F(VenkctlCsp, FailuresExitNonZero) {
  const std::string cases[] = {
      "import \"" + kSoftware + "\" --pfx " + pfx_ + " --password wrong",
      "import \"No Such CSP\" --key " + keyPem_ + " --cert " + certPem_,
      "import \"" + kSoftware + "\" --key " + keyPem_,
      "container delete \"" + kSoftware + "\" absent",
      "csp add X --type 1 --impl no-such-implementation",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    Outcome run = Venkctl(args);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(MyStoreCount(), 0);
}

}  // namespace
