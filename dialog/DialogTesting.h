// Shared pieces of the dialog's tests: the signing host's resources under a
// handle of their own, the UI language, and certificates from the test CA.
#pragma once

#include <cstdlib>
#include <vector>

#include "dialog/FoundationLibrary.h"
#include "platform/crypt32.h"
#include "resources/Resources.h"
#include "tests/support/TestCA.h"

namespace venk::test {

// The handle is made once, on the first call, and the host's resources are registered under it;
// every later call returns the same handle.
inline HMODULE DialogModule() {
  static const HMODULE module = [] {
    HMODULE m = reinterpret_cast<HMODULE>(uintptr_t{0x7e570000});
    RegisterModuleResourcesAs(m, &venk::res::OrvanaHostResources());
    return m;
  }();
  return module;
}

inline void SetUiLanguage(const char* lang) {
  // LC_ALL and LC_MESSAGES take precedence over LANG for message lookup, so both are cleared or
  // LANG would have no effect.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", lang, 1);
}

// Owns one certificate context built from generated DER. Copying is deleted so the context is
// freed exactly once.
class CertHolder {
 public:
  explicit CertHolder(const CertSpec& spec) {
    std::vector<uint8_t> der = MakeCertificate(spec);
    ctx_ = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
  }
  ~CertHolder() { CertFreeCertificateContext(ctx_); }
  CertHolder(const CertHolder&) = delete;
  CertHolder& operator=(const CertHolder&) = delete;
  PCCERT_CONTEXT get() const { return ctx_; }

 private:
  PCCERT_CONTEXT ctx_;
};

// Subject C and CN, issuer O and a fixed CN, and a one-byte serial number.
inline CertSpec NamedSpec(const char* cn, const char* issuerO, uint8_t serial) {
  CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"CN", cn}}};
  spec.issuer = {{{"O", issuerO}}, {{"CN", "Issuing CA"}}};
  spec.serial = {serial};
  return spec;
}

}  // namespace venk::test
