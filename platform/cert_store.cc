// Certificate stores: memory stores, PKCS#7 bundles read into memory, and
// system stores as write-through views of the registry.
#include <openssl/pkcs7.h>

#include <algorithm>
#include <new>
#include <set>

#include "platform/cert_internal.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "platform/registry.h"

namespace venk::platform::cert {

// Keeps certificate stores as lists of Cert objects, with every change made under the shared Lock.
// A store opens empty, is filled from a signed PKCS#7 bundle, or is loaded from a registry key
// whose subkeys, named by thumbprint, each hold one serialized element in a Blob value. Changes to
// such a system store are written to the registry first and then mirrored in memory. Handles are
// checked against LiveStores. A store and its members live past CertCloseStore while any context
// is held, and Detach and DestroyIfUnused free them once handles, members and outside holders are
// all gone.
struct Store {
  bool system = false;
  bool readOnly = false;
  HKEY hive = nullptr;
  std::u16string path;  // ...\SystemCertificates\<name>\Certificates
  std::vector<Cert*> certs;
  int handles = 1;
};

namespace {

// Far beyond any certificate with its properties; a larger value is damage.
constexpr DWORD kMaxElement = 16u << 20;

// Holds every store not yet freed; a store leaves it only in DestroyIfUnused.
std::set<Store*>& LiveStores() {
  static std::set<Store*> stores;
  return stores;
}

// A handle is accepted only if its store is still recorded and has open handles. A closed store
// kept alive by outstanding contexts is refused.
Store* FromHandle(HCERTSTORE handle) {
  auto* store = static_cast<Store*>(handle);
  return LiveStores().contains(store) && store->handles > 0 ? store : nullptr;
}

// A store is freed only when it has no handles and no members. Members still held after close keep
// it alive until Detach removes the last one.
void DestroyIfUnused(Store* store) {
  if (store->handles > 0 || !store->certs.empty()) return;
  LiveStores().erase(store);
  delete store;
}

std::u16string EntryPath(const Store& store, const std::u16string& name) {
  return store.path + u"\\" + name;
}

// A registry entry's "Blob" parsed into a certificate with properties.
DWORD ParseEntry(const std::u16string& name, const Bytes& blob, std::unique_ptr<Cert>* out) {
  // Blobs larger than kMaxElement are reported as file errors before any parsing.
  if (blob.size() > kMaxElement) return static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  Bytes der;
  Properties properties;
  if (DWORD err = ParseElement(blob, &der, &properties)) return err;
  if (DWORD err = ParseCertificate(der, out)) return err;
  (*out)->properties = std::move(properties);
  (*out)->registryName = name;
  return ERROR_SUCCESS;
}

// One registry entry, read on its own.
DWORD LoadEntry(const Store& store, const std::u16string& name, std::unique_ptr<Cert>* out) {
  HKEY raw = nullptr;
  // Reads one entry straight from the registry instead of the loaded list, so Add can pick up an
  // entry missing from memory.
  if (LSTATUS err = RegOpenKeyExW(store.hive, EntryPath(store, name).c_str(), 0, KEY_READ, &raw))
    return static_cast<DWORD>(err);
  UniqueHKey key(raw);
  DWORD type = 0, size = 0;
  // The first query only gets the size. The value is then read into a buffer of that size and
  // trimmed to the count actually returned.
  if (LSTATUS err = RegQueryValueExW(raw, u"Blob", nullptr, &type, nullptr, &size))
    return static_cast<DWORD>(err);
  if (size > kMaxElement) return static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  Bytes blob(size);
  if (LSTATUS err = RegQueryValueExW(raw, u"Blob", nullptr, &type, blob.data(), &size))
    return static_cast<DWORD>(err);
  blob.resize(size);
  return ParseEntry(name, blob, out);
}

void Adopt(Store* store, std::unique_ptr<Cert> cert) {
  // Adopted certificates start with no outside holders. The store's list owns them, and refs
  // counts only the contexts handed out.
  cert->refs = 0;
  cert->store = store;
  cert->context.hCertStore = store;
  store->certs.push_back(cert.release());
}

// Entries that cannot be read (a writer killed between creating the key and
// writing its value, a damaged blob) are passed over.
DWORD LoadSystemStore(Store* store) {
  RegistryReadScope oneState(store->hive);
  HKEY raw = nullptr;
  LSTATUS err = RegOpenKeyExW(store->hive, store->path.c_str(), 0, KEY_READ, &raw);
  // A missing store key means an empty store, not an error.
  if (err == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return ERROR_SUCCESS;
  if (err) return static_cast<DWORD>(err);
  UniqueHKey key(raw);
  std::vector<SubkeyValue> entries;
  if (LSTATUS err = RegReadSubkeyValues(raw, u"Blob", &entries)) return static_cast<DWORD>(err);
  for (const SubkeyValue& entry : entries) {
    if (entry.name.size() > 255) continue;  // not a thumbprint
    std::unique_ptr<Cert> cert;
    if (ParseEntry(entry.name, entry.data, &cert) == ERROR_SUCCESS) Adopt(store, std::move(cert));
  }
  return ERROR_SUCCESS;
}

// Creates the entry key if needed and overwrites its Blob with the full serialized element,
// properties included.
DWORD WriteEntry(const Store& store, const Cert& cert) {
  HKEY raw = nullptr;
  LSTATUS err = RegCreateKeyExW(store.hive, EntryPath(store, cert.registryName).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &raw, nullptr);
  if (err) return static_cast<DWORD>(err);
  UniqueHKey key(raw);
  Bytes blob = SerializeElement(cert);
  return static_cast<DWORD>(
      RegSetValueExW(raw, u"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())));
}

// Thumbprint yields only ASCII hex digits, so widening each char on its own is enough.
std::u16string Widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// Identity is the SHA-1 hash, and a linear scan returns the first match.
Cert* FindByHash(const Store& store, const Cert& cert) {
  for (Cert* c : store.certs)
    if (c->sha1 == cert.sha1) return c;
  return nullptr;
}

// Disposition decides what happens when a member with the same hash exists. ADD_NEW fails with
// CRYPT_E_EXISTS. USE_EXISTING keeps the member and merges in properties. The inheriting replace
// fills gaps in the new properties from the old ones. Otherwise the new certificate replaces the
// member, except that ADD_ALWAYS in a memory store keeps both.
DWORD Add(Store* store, std::unique_ptr<Cert> cert, DWORD disposition, PCCERT_CONTEXT* out) {
  if (out) *out = nullptr;
  if (disposition < CERT_STORE_ADD_NEW ||
      disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)
    return static_cast<DWORD>(E_INVALIDARG);
  if (store->readOnly) return static_cast<DWORD>(E_ACCESSDENIED);
  // The entry name is the thumbprint. It is set before the lookup so that the system-store probe
  // reads the same key that WriteEntry would create.
  cert->registryName = Widen(Thumbprint(*cert));
  Cert* existing = FindByHash(*store, *cert);
  if (existing == nullptr && store->system) {
    // Another process may have added it since this store was opened.
    std::unique_ptr<Cert> stored;
    if (LoadEntry(*store, cert->registryName, &stored) == ERROR_SUCCESS) {
      existing = stored.get();
      Adopt(store, std::move(stored));
    }
  }
  if (existing && disposition == CERT_STORE_ADD_NEW) return static_cast<DWORD>(CRYPT_E_EXISTS);
  if (existing && disposition == CERT_STORE_ADD_USE_EXISTING) {
    Properties saved = existing->properties;
    // std::map::merge moves only the keys the existing member lacks, so its own properties win. If
    // anything was added it is persisted, and on failure the old set is restored so memory matches
    // the registry.
    existing->properties.merge(cert->properties);
    if (existing->properties != saved) {
      if (DWORD err = PersistToStore(existing)) {
        existing->properties = std::move(saved);
        return err;
      }
    }
    if (out) {
      ++existing->refs;
      *out = &existing->context;
    }
    return ERROR_SUCCESS;
  }
  if (existing && disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
    Properties old = existing->properties;
    // Here the new certificate's properties win and the old ones only fill gaps, the reverse of
    // the use-existing merge.
    cert->properties.merge(old);
  }
  // For a system store the registry is written before the in-memory list changes, so a failed
  // write leaves the store as it was.
  if (store->system) {
    if (existing) cert->registryName = existing->registryName;
    if (DWORD err = WriteEntry(*store, *cert)) return err;
  }
  // A system store keys entries by thumbprint, so "always" replaces there too.
  if (existing && (disposition != CERT_STORE_ADD_ALWAYS || store->system)) Detach(existing);
  // The raw pointer is taken before ownership moves into the store's list.
  Cert* added = cert.get();
  Adopt(store, std::move(cert));
  if (out) {
    // Each context handed out counts as one outside holder, which the caller releases later.
    ++added->refs;
    *out = &added->context;
  }
  return ERROR_SUCCESS;
}

BOOL AddAndReport(HCERTSTORE handle, std::unique_ptr<Cert> cert, DWORD disposition,
                  PCCERT_CONTEXT* out) {
  // The handle check and the whole add run under one lock, so the store cannot close or change
  // partway through.
  std::lock_guard guard(Lock());
  Store* store = FromHandle(handle);
  DWORD err =
      store ? Add(store, std::move(cert), disposition, out) : static_cast<DWORD>(E_INVALIDARG);
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

// Accepts only signed-data bundles. Each embedded certificate is re-encoded and added with
// use-existing, so duplicates in the bundle merge into one member. The first certificate that
// fails aborts the open.
DWORD OpenPkcs7(Store* store, const CRYPT_DATA_BLOB* data) {
  const auto bad = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
  if (data == nullptr || data->pbData == nullptr || data->cbData == 0 || data->cbData > 0x7FFFFFFF)
    return static_cast<DWORD>(E_INVALIDARG);
  const unsigned char* p = data->pbData;
  UniquePkcs7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(data->cbData)));
  if (!p7) return WinErrorFromOpenssl(bad);
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr)
    return static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    // i2d_X509 allocates der. It is freed right after parsing, before the error check, so neither
    // path leaks it.
    int n = i2d_X509(sk_X509_value(certs, i), &der);
    if (n <= 0) return WinErrorFromOpenssl(bad);
    std::unique_ptr<Cert> cert;
    DWORD err = ParseCertificate({der, static_cast<size_t>(n)}, &cert);
    OPENSSL_free(der);
    if (err) return err;
    if (DWORD addErr = Add(store, std::move(cert), CERT_STORE_ADD_USE_EXISTING, nullptr))
      return addErr;
  }
  return ERROR_SUCCESS;
}

DWORD OpenSystem(Store* store, DWORD flags, LPCWSTR name) {
  // The name must be non-empty and contain no backslash, so it names exactly one key under
  // SystemCertificates.
  if (name == nullptr || *name == 0) return static_cast<DWORD>(E_INVALIDARG);
  std::u16string storeName(name);
  if (storeName.find(u'\\') != std::u16string::npos) return static_cast<DWORD>(E_INVALIDARG);
  // Only the current-user and local-machine locations are accepted. For example, current-user with
  // name MY gives hive HKEY_CURRENT_USER and a path ending in SystemCertificates\MY\Certificates.
  switch (flags & CERT_SYSTEM_STORE_LOCATION_MASK) {
    case CERT_SYSTEM_STORE_CURRENT_USER:
      store->hive = HKEY_CURRENT_USER;
      store->path = u"Software\\Microsoft\\SystemCertificates\\";
      break;
    case CERT_SYSTEM_STORE_LOCAL_MACHINE:
      store->hive = HKEY_LOCAL_MACHINE;
      store->path = u"SOFTWARE\\Microsoft\\SystemCertificates\\";
      break;
    default:
      return static_cast<DWORD>(E_INVALIDARG);
  }
  store->path += storeName + u"\\Certificates";
  store->system = true;
  // With the open-existing flag, a missing key fails the open instead of meaning an empty store.
  if (flags & CERT_STORE_OPEN_EXISTING_FLAG) {
    HKEY raw = nullptr;
    if (LSTATUS err = RegOpenKeyExW(store->hive, store->path.c_str(), 0, KEY_READ, &raw))
      return static_cast<DWORD>(err);
    RegCloseKey(raw);
  }
  if (!store->readOnly) {
    // A writable open needs a writable hive, as on a machine without rights.
    HKEY raw = nullptr;
    LSTATUS err = RegCreateKeyExW(store->hive, store->path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &raw, nullptr);
    if (err) return static_cast<DWORD>(err);
    RegCloseKey(raw);
  }
  // Loading happens last, once the hive and path are settled and any required key is known to
  // exist.
  return LoadSystemStore(store);
}

// Called only for a store that never became live. Members with no outside holders are freed, and
// the others are just unlinked from it.
void DestroyStore(Store* store) {
  for (Cert* cert : store->certs) {
    cert->store = nullptr;
    cert->context.hCertStore = nullptr;
    if (cert->refs <= 0) delete cert;
  }
  delete store;
}

}  // namespace

// Unlinks the member first, then frees the Cert if no outside holder is left, then lets the store
// go if this was its last tie.
void Detach(Cert* cert) {
  Store* store = cert->store;
  if (store != nullptr) {
    std::erase(store->certs, cert);
    cert->store = nullptr;
    cert->context.hCertStore = nullptr;
  }
  if (cert->refs <= 0) delete cert;
  if (store != nullptr) DestroyIfUnused(store);
}

// Memory-store properties live only in memory, so there is nothing to write. A read-only store
// refuses the change.
DWORD PersistToStore(Cert* cert) {
  Store* store = cert->store;
  if (store == nullptr) return ERROR_SUCCESS;
  if (store->readOnly) return static_cast<DWORD>(E_ACCESSDENIED);
  return store->system ? WriteEntry(*store, *cert) : ERROR_SUCCESS;
}

// A store member whose last outside holder lets go after the store was closed.
void ReleaseMember(Cert* cert) {
  // Called once refs reaches zero. While the store is still open the member stays listed and owned
  // by the store.
  if (cert->store != nullptr && cert->store->handles == 0) Detach(cert);
}

}  // namespace venk::platform::cert

using namespace venk::platform::cert;

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                         HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara) {
  // The provider handle is never used, so it is never released either.
  std::lock_guard guard(Lock());
  auto store = std::make_unique<Store>();
  store->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
  DWORD err;
  try {
    // The provider is a small integer: one value opens an empty store, one reads a PKCS#7 bundle
    // from pvPara, and one opens the system store that pvPara names. Any other value fails with
    // ERROR_FILE_NOT_FOUND.
    switch (reinterpret_cast<uintptr_t>(lpszStoreProvider)) {
      case 2:
        err = ERROR_SUCCESS;
        break;
      case 5:
        store->readOnly = false;  // filled here; the flag applies afterwards
        err = OpenPkcs7(store.get(), static_cast<const CRYPT_DATA_BLOB*>(pvPara));
        store->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
        break;
      case 10:
        err = OpenSystem(store.get(), dwFlags, static_cast<LPCWSTR>(pvPara));
        break;
      default:
        err = ERROR_FILE_NOT_FOUND;
    }
  } catch (const std::bad_alloc&) {
    err = static_cast<DWORD>(E_OUTOFMEMORY);
  }
  if (err) {
    // A failed open frees the partial store and its members; the store was never added to
    // LiveStores.
    DestroyStore(store.release());
    SetLastError(err);
    return nullptr;
  }
  LiveStores().insert(store.get());
  return store.release();
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol) {
  // A current-user system store with the given name, opened writable.
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, hProv,
                       CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  if (hCertStore == nullptr) return TRUE;
  std::lock_guard guard(Lock());
  Store* store = FromHandle(hCertStore);
  if (store == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  // Only the last handle's close does the work; each earlier close just decrements.
  if (--store->handles > 0) return TRUE;
  // Members with no outside holders are freed now. Members still held stay listed so their
  // contexts remain valid, and the store is freed when the last of them is released.
  std::vector<Cert*> unused;
  for (Cert* cert : store->certs)
    if (cert->refs <= 0) unused.push_back(cert);
  for (Cert* cert : unused) {
    std::erase(store->certs, cert);
    delete cert;
  }
  bool pending = !store->certs.empty();
  DestroyIfUnused(store);
  // With the check flag, outstanding contexts are reported as CRYPT_E_PENDING_CLOSE, even though
  // the close itself has already taken effect.
  if (pending && (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
    return FALSE;
  }
  return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  std::lock_guard guard(Lock());
  Store* store = FromHandle(hCertStore);
  Cert* next = nullptr;
  DWORD err = ERROR_SUCCESS;
  if (store == nullptr) {
    err = static_cast<DWORD>(E_INVALIDARG);
  } else {
    size_t start = 0;
    if (pPrevCertContext != nullptr) {
      // The previous context is found by identity. If it is no longer a member, enumeration ends
      // instead of starting over.
      auto it = std::find(store->certs.begin(), store->certs.end(), FromContext(pPrevCertContext));
      start = it == store->certs.end() ? store->certs.size() : (it - store->certs.begin()) + 1;
    }
    if (start < store->certs.size()) next = store->certs[start];
  }
  // The previous context is released in every case, including errors. This happens after the
  // search, so the pointer is still valid while it is looked up.
  if (pPrevCertContext != nullptr) CertFreeCertificateContext(pPrevCertContext);
  if (next == nullptr) {
    SetLastError(err ? err : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
  }
  // The returned context counts as an outside holder until the next call or an explicit free.
  ++next->refs;
  return &next->context;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
  if (ppCertContext) *ppCertContext = nullptr;
  // Only X.509 encoding is accepted, and a null input is rejected before parsing.
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pbCertEncoded == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::unique_ptr<Cert> cert;
  if (DWORD err = ParseCertificate({pbCertEncoded, cbCertEncoded}, &cert)) {
    SetLastError(err);
    return FALSE;
  }
  return AddAndReport(hCertStore, std::move(cert), dwAddDisposition, ppCertContext);
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
  if (ppStoreContext) *ppStoreContext = nullptr;
  if (pCertContext == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::unique_ptr<Cert> cert;
  {
    std::lock_guard guard(Lock());
    // The source is read under the lock because contexts change only under it. Its encoded bytes
    // are parsed again, so the new member is a separate Cert with a copy of the properties.
    const Cert* source = FromContext(pCertContext);
    if (DWORD err = ParseCertificate(source->encoded, &cert)) {
      SetLastError(err);
      return FALSE;
    }
    cert->properties = source->properties;
  }
  return AddAndReport(hCertStore, std::move(cert), dwAddDisposition, ppStoreContext);
}

BOOL CertAddSerializedElementToStore(HCERTSTORE hCertStore, const BYTE* pbElement, DWORD cbElement,
                                     DWORD dwAddDisposition, DWORD dwFlags,
                                     DWORD dwContextTypeFlags, DWORD* pdwContextType,
                                     const void** ppvContext) {
  if (ppvContext) *ppvContext = nullptr;
  if (pbElement == nullptr && cbElement) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  Bytes der;
  Properties properties;
  std::unique_ptr<Cert> cert;
  DWORD err = ParseElement({pbElement, cbElement}, &der, &properties);
  if (!err) err = ParseCertificate(der, &cert);
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  cert->properties = std::move(properties);
  PCCERT_CONTEXT added = nullptr;
  // A context is requested from Add only when the caller wants one, so no reference is taken
  // otherwise.
  if (!AddAndReport(hCertStore, std::move(cert), dwAddDisposition, ppvContext ? &added : nullptr))
    return FALSE;
  if (pdwContextType) *pdwContextType = CERT_STORE_CERTIFICATE_CONTEXT;
  if (ppvContext) *ppvContext = added;
  return TRUE;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  if (pCertContext == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::lock_guard guard(Lock());
  Cert* cert = FromContext(pCertContext);
  Store* store = cert->store;
  DWORD err = ERROR_SUCCESS;
  if (store == nullptr) {
    err = static_cast<DWORD>(E_INVALIDARG);
  } else if (store->readOnly) {
    err = static_cast<DWORD>(E_ACCESSDENIED);
  } else if (store->system) {
    // Removing a system-store member deletes its registry subtree. An entry that is already gone
    // counts as success.
    LSTATUS status = RegDeleteTreeW(store->hive, EntryPath(*store, cert->registryName).c_str());
    if (status != 0 && status != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
      err = static_cast<DWORD>(status);
  }
  --cert->refs;  // the caller's reference goes in every case
  // On success, Detach unlinks the member and frees it if no holder is left. On failure the member
  // stays; once its holders reach zero it goes through ReleaseMember, which frees it only if the
  // store is already closed. A context with no store is freed outright.
  if (err == ERROR_SUCCESS && store != nullptr) {
    Detach(cert);
  } else if (cert->refs <= 0) {
    if (cert->store == nullptr)
      delete cert;
    else
      ReleaseMember(cert);
  }
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}
