// Scoped holders for the platform's handles: one holder per handle type,
// releasing with the call that type needs.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/advapi.h"
#include "platform/registry.h"

struct HKeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
// Closes an open registry key; the predefined hive keys may be held too (closing
// them does nothing).
using UniqueHKey = std::unique_ptr<std::remove_pointer_t<HKEY>, HKeyCloser>;

// CryptoAPI handles are integers, so their holders keep the value itself.
template <typename Handle, BOOL (*Release)(Handle)>
class UniqueCryptHandle {
 public:
  UniqueCryptHandle() = default;
  explicit UniqueCryptHandle(Handle h) : h_(h) {}
  UniqueCryptHandle(UniqueCryptHandle&& o) noexcept : h_(o.release()) {}
  UniqueCryptHandle& operator=(UniqueCryptHandle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueCryptHandle() { reset(); }
  Handle get() const { return h_; }
  Handle* put() {
    reset();
    return &h_;
  }
  Handle release() { return std::exchange(h_, 0); }
  void reset(Handle h = 0) {
    if (h_) Release(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != 0; }

 private:
  Handle h_ = 0;
};

inline BOOL ReleaseCryptProv(HCRYPTPROV h) { return CryptReleaseContext(h, 0); }
using UniqueHCryptProv = UniqueCryptHandle<HCRYPTPROV, ReleaseCryptProv>;
using UniqueHCryptKey = UniqueCryptHandle<HCRYPTKEY, CryptDestroyKey>;
using UniqueHCryptHash = UniqueCryptHandle<HCRYPTHASH, CryptDestroyHash>;

struct CertContextFreer {
  void operator()(PCCERT_CONTEXT context) const { CertFreeCertificateContext(context); }
};
// Holds one reference to a certificate context.
using UniqueCertContext = std::unique_ptr<const CERT_CONTEXT, CertContextFreer>;

struct CertStoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
// Closes an open certificate store.
using UniqueCertStore = std::unique_ptr<void, CertStoreCloser>;
