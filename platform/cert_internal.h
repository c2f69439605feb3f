// What lies behind a PCCERT_CONTEXT and an HCERTSTORE; shared by the
// certificate sources of the platform only.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/certstore.h"

namespace venk::platform::cert {

using Bytes = std::vector<uint8_t>;
using Properties = std::map<DWORD, Bytes>;  // property 2 in its serialized form

struct Store;

// A parsed certificate. The CERT_CONTEXT comes first so that the public
// pointer and the object are the same address. Every pointer of the public
// structures points into storage of this object.
struct Cert {
  CERT_CONTEXT context{};
  CERT_INFO info{};
  Bytes encoded;
  Bytes serial;  // least significant first
  Bytes issuer, subject;
  Bytes sigParams, keyAlgParams, publicKey;
  std::string sigOid, keyAlgOid;
  std::vector<std::string> extOids;
  std::vector<Bytes> extValues;
  std::vector<CERT_EXTENSION> extensions;
  std::array<uint8_t, 20> sha1{};
  Properties properties;
  std::u16string registryName;  // key of the entry in a system store
  int refs = 1;                 // holders outside the store
  Store* store = nullptr;       // the store it belongs to
};

inline Cert* FromContext(PCCERT_CONTEXT context) {
  return reinterpret_cast<Cert*>(const_cast<CERT_CONTEXT*>(context));
}

// Every context and store is changed under this lock.
std::recursive_mutex& Lock();

// Parses one DER certificate; the last-error value on failure.
DWORD ParseCertificate(std::span<const uint8_t> der, std::unique_ptr<Cert>* out);
// Drops one holder; frees the certificate when nobody (store included) holds it.
void Release(Cert* cert);
// Removes a certificate from its store's list; frees it when nobody holds it.
void Detach(Cert* cert);
// A store member nobody outside holds any more: freed when its store is closed.
void ReleaseMember(Cert* cert);

// Serialized elements: property records and the certificate.
Bytes SerializeElement(const Cert& cert);
// The certificate bytes and the other properties of an element; records run
// past the end or a missing certificate: CRYPT_E_FILE_ERROR.
DWORD ParseElement(std::span<const uint8_t> element, Bytes* der, Properties* properties);

// Key-provider record: serialized form (offsets instead of pointers) from the
// structure and back into the caller's buffer; false for a malformed record.
DWORD PackKeyProvInfo(const CRYPT_KEY_PROV_INFO& info, Bytes* out);
bool UnpackKeyProvInfo(std::span<const uint8_t> packed, void* buffer, DWORD* size);

// Writes the certificate's current element to its system store (no-op for
// other stores).
DWORD PersistToStore(Cert* cert);

// Copies `data` into the two-call output (null: only the size).
BOOL CopyOut(std::span<const uint8_t> data, void* out, DWORD* size);

// 40 upper-case hexadecimal digits.
std::string Thumbprint(const Cert& cert);

}  // namespace venk::platform::cert
