// Test fixture of the certificate services: a fresh state per test, set up
// the way a user does it, by running venkctl (providers, key containers with
// their certificates, the personal store).
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "platform/handles.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace venk::test {

using Bytes = std::vector<uint8_t>;

inline constexpr char kSoftwareCsp[] = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr char kStrongCsp[] = "Microsoft Strong Cryptographic Provider";
inline constexpr char kSm2Token[] = "Quilm SM2 Token Cryptographic Service Provider";

// A signing certificate under the test CA's name: digital-signature key usage,
// RSA or SM2.
inline CertSpec Signing(const std::string& cn, std::vector<uint8_t> serial, bool sm2 = false) {
  CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", cn}}};
  spec.issuer = {{{"C", "CN"}}, {{"O", "Test CA"}}};
  spec.serial = std::move(serial);
  spec.keyUsage = "digitalSignature";
  spec.sm2 = sm2;
  return spec;
}

// venkctl's exit status; its output is discarded.
inline int Venkctl(const std::string& args) {
  const std::string command = std::string(VENKCTL) + " " + args + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

inline UniqueCertContext ContextOf(const Bytes& der) {
  return UniqueCertContext(CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
}

inline std::u16string U16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// Into the current user's personal store; with a provider, a key-provider
// property naming it (as a CSP's import leaves it).
inline void AddToPersonalStore(const Bytes& der, const char16_t* provider) {
  UniqueCertStore my(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, u"My"));
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(my.get(), X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                               &added));
  UniqueCertContext hold(added);
  if (provider == nullptr) return;
  std::u16string container = u"container", name = provider;
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = name.data();
  info.dwProvType = 1;
  info.dwKeySpec = AT_SIGNATURE;
  ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
}

class CertFixture : public ::testing::Test {
 protected:
  // A PEM file of the certificate, for venkctl.
  std::string CertFile(const Bytes& der) {
    const std::string path = state_.root() + "/cert" + std::to_string(files_++) + ".pem";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(ToPem(der).c_str(), f);
    std::fclose(f);
    return path;
  }

  // The test key of the certificate's family.
  std::string KeyFile(bool sm2) {
    const std::string path = state_.root() + (sm2 ? "/sm2key.pem" : "/rsakey.pem");
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(f, sm2 ? TestSm2Key() : TestRsaKey(), nullptr, nullptr, 0, nullptr,
                         nullptr);
    std::fclose(f);
    return path;
  }

  static std::string Quoted(const std::string& s) { return "'" + s + "'"; }

  // A certificate in the personal store, without a private key.
  void StoreAdd(const Bytes& der) { ASSERT_EQ(Venkctl("store add MY " + CertFile(der)), 0); }

  // The test key (RSA, or SM2 for an SM2 certificate) into a container with
  // its certificate bound: a "Microsoft" CSP registers it in the personal
  // store, any other CSP keeps it with the key only.
  void Import(const std::string& csp, const Bytes& der, const std::string& container, int keySpec,
              bool sm2 = false) {
    ASSERT_EQ(
        Venkctl("import " + Quoted(csp) + " --key " + KeyFile(sm2) + " --cert " + CertFile(der) +
                " --container " + Quoted(container) + " --keyspec " + std::to_string(keySpec)),
        0);
  }

  void AddCsp(const std::string& name, const std::string& impl) {
    ASSERT_EQ(Venkctl("csp add " + Quoted(name) + " --type 1 --impl " + impl), 0);
  }

  TempState state_;
  int files_ = 0;
};

}  // namespace venk::test
