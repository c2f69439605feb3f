// Propagation of token certificates into the current user's personal store,
// through the CSP calls any program would make: each pkcs11 provider's
// containers, the certificate kept with each key, and a key-provider record
// naming them. Runs silently: a token that shows its keys only after login
// has nothing to offer until then.
#include <algorithm>
#include <tuple>
#include <vector>

#include "platform/advapi.h"
#include "platform/certstore.h"
#include "platform/csp_internal.h"
#include "platform/csp_pkcs11.h"
#include "platform/handles.h"
#include "platform/token.h"

namespace venk::platform::csp {
namespace {

// One certificate either offered by a token or found in the store with a pkcs11 key-provider
// record; equality compares provider, container and DER bytes together, so a certificate that
// moved to another container counts as gone and as new.
struct Offered {
  std::u16string provider;
  std::u16string container;
  std::vector<uint8_t> der;
  bool operator==(const Offered&) const = default;
};

// Returns the provider's container names; an empty list leaves the reason in GetLastError for the
// caller.
std::vector<std::string> ContainerNames(HCRYPTPROV prov) {
  std::vector<std::string> names;
  DWORD longest = 0;
  // A null buffer with CRYPT_FIRST asks for the size of the longest name, so one buffer serves
  // every later call.
  if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST)) return names;
  std::string buffer(longest + 1, '\0');
  // The loop ends only on a failing call, normally ERROR_NO_MORE_ITEMS once the names run out.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buffer.data()), &size,
                           flags))
      return names;
    // c_str() stops at the terminator, so a short name read after a long one does not carry the
    // old tail.
    names.emplace_back(buffer.c_str());
  }
}

// The certificates a provider's tokens offer now. A provider without a token
// offers none and is no failure; one whose module cannot be loaded is.
DWORD OfferedBy(const ProviderEntry& provider, std::vector<Offered>* out) {
  // A verify context opens no container, and CRYPT_SILENT forbids any prompt, so listing never
  // asks for a PIN.
  HCRYPTPROV raw = 0;
  if (!CryptAcquireContextW(&raw, nullptr, provider.name.c_str(), provider.type,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return GetLastError();
  UniqueHCryptProv verify(raw);
  std::vector<std::string> names = ContainerNames(verify.get());
  // No names together with ERROR_NO_MORE_ITEMS means a token with no containers; p11::kNoSmartcard
  // means no token at all, which is not a failure.
  if (names.empty() && GetLastError() != ERROR_NO_MORE_ITEMS)
    return GetLastError() == p11::kNoSmartcard ? 0 : GetLastError();
  for (const std::string& name : names) {
    std::u16string container = Utf16Of(name);
    UniqueHCryptProv prov;
    // A container that cannot be opened, or has no exchange key or certificate, is skipped rather
    // than reported.
    if (!CryptAcquireContextW(prov.put(), container.c_str(), provider.name.c_str(), provider.type,
                              CRYPT_SILENT))
      continue;
    UniqueHCryptKey key;
    if (!CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, key.put())) continue;
    DWORD size = 0;
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0) || size == 0) continue;
    std::vector<uint8_t> der(size);
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, der.data(), &size, 0)) continue;
    // The second call may report fewer bytes than the size query did.
    der.resize(size);
    out->push_back({provider.name, std::move(container), std::move(der)});
  }
  return 0;
}

// Reads a certificate's key-provider record; false when there is none or when it lacks the
// provider or container name.
bool KeyProvider(PCCERT_CONTEXT cert, std::u16string* provider, std::u16string* container) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return false;
  // Whole 64-bit words keep the CRYPT_KEY_PROV_INFO and its pointers aligned: 100 bytes round up
  // to 13 words, 104 bytes.
  std::vector<uint64_t> buffer((size + 7) / 8);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
    return false;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  if (!info->pwszProvName || !info->pwszContainerName) return false;
  *provider = info->pwszProvName;
  *container = info->pwszContainerName;
  return true;
}

}  // namespace
}  // namespace venk::platform::csp

using namespace venk::platform::csp;

DWORD SyncTokenCertificates(DWORD* added, DWORD* removed) {
  if (added) *added = 0;
  if (removed) *removed = 0;
  std::vector<ProviderEntry> providers;
  if (DWORD err = ListProviders(&providers)) return err;
  // Only pkcs11 providers take part; certificates whose record names any other provider are never
  // touched below.
  std::erase_if(providers, [](const ProviderEntry& p) { return p.impl != Impl::kPkcs11; });
  if (providers.empty()) return 0;

  DWORD first = 0;
  std::vector<Offered> offered;
  // Every provider is asked even after one fails, and only the first error is kept. A provider
  // that failed offers nothing, so the store's certificates for it count as gone below.
  for (const ProviderEntry& p : providers)
    if (DWORD err = OfferedBy(p, &offered); err && !first) first = err;

  UniqueCertStore my(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, u"My"));
  if (!my) return GetLastError();
  std::vector<Offered> present;
  std::vector<UniqueCertContext> gone;
  // CertEnumCertificatesInStore releases the context it is given, so entries to delete are
  // duplicated and deleted only after the enumeration ends.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(my.get(), nullptr); c;
       c = CertEnumCertificatesInStore(my.get(), c)) {
    Offered entry;
    if (!KeyProvider(c, &entry.provider, &entry.container)) continue;
    bool ours = std::any_of(providers.begin(), providers.end(),
                            [&](const ProviderEntry& p) { return p.name == entry.provider; });
    if (!ours) continue;
    entry.der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    // Matches go into present so that the adding loop skips certificates the store already holds
    // with the same record.
    if (std::find(offered.begin(), offered.end(), entry) != offered.end())
      present.push_back(std::move(entry));
    else
      gone.emplace_back(CertDuplicateCertificateContext(c));
  }
  for (UniqueCertContext& c : gone) {
    // Deleting takes the caller's reference.
    if (!CertDeleteCertificateFromStore(c.release())) {
      if (!first) first = GetLastError();
      continue;
    }
    if (removed) ++*removed;
  }
  for (Offered& o : offered) {
    if (std::find(present.begin(), present.end(), o) != present.end()) continue;
    PCCERT_CONTEXT raw = nullptr;
    // CERT_STORE_ADD_REPLACE_EXISTING replaces an identical certificate already in the store, and
    // raw receives the store's own context, which the record below is set on.
    if (!CertAddEncodedCertificateToStore(my.get(), X509_ASN_ENCODING, o.der.data(),
                                          static_cast<DWORD>(o.der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &raw)) {
      if (!first) first = GetLastError();
      continue;
    }
    UniqueCertContext cert(raw);
    CRYPT_KEY_PROV_INFO info{};
    // The record points into o, which outlives the call that copies it into the property.
    info.pwszContainerName = o.container.data();
    info.pwszProvName = o.provider.data();
    // Always found, since each offered entry took its provider name from this same list.
    auto provider = std::find_if(providers.begin(), providers.end(),
                                 [&](const ProviderEntry& p) { return p.name == o.provider; });
    info.dwProvType = provider->type;
    // The same key the certificate was read from in OfferedBy.
    info.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
      if (!first) first = GetLastError();
      continue;
    }
    if (added) ++*added;
  }
  return first;
}
