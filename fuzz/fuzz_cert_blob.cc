// Serialized certificate elements (the registry "Blob" of a system store) and
// PKCS#7 bundles over arbitrary input: an accepted element serializes back into
// one that reads the same, every pointer of the key-provider record lies inside
// its buffer, and a bundle's certificates each parse on their own.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crypt32.h"

namespace {

// Both encodings are passed to name formatting and certificate parsing.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Queries the size, then fills the buffer; an accepted certificate that cannot serialize aborts
// the run.
std::vector<uint8_t> Serialize(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertSerializeCertificateStoreElement(cert, 0, nullptr, &size)) abort();
  std::vector<uint8_t> out(size);
  if (!CertSerializeCertificateStoreElement(cert, 0, out.data(), &size)) abort();
  return out;
}

// Null counts as inside; otherwise p must fall in the half-open range [base, base + size).
bool Inside(const void* p, const void* base, DWORD size) {
  auto* b = static_cast<const uint8_t*>(base);
  return p == nullptr ||
         (static_cast<const uint8_t*>(p) >= b && static_cast<const uint8_t*>(p) < b + size);
}

// A missing key-provider property is not a failure; when present, its pointers must land in the
// returned buffer.
void CheckKeyProvInfo(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return;
  // uint64_t storage gives the record 8-byte alignment; (size + 7) / 8 rounds up, so 13 bytes take
  // 2 words.
  std::vector<uint64_t> buffer((size + 7) / 8);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
    abort();
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  if (!Inside(info->pwszContainerName, info, size) || !Inside(info->pwszProvName, info, size))
    abort();
  for (DWORD i = 0; i < info->cProvParam; ++i) {
    const CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
    if (!Inside(&p, info, size)) abort();
    // Checks the first and last byte of the data; zero-length data is skipped, since pbData +
    // cbData - 1 would point before it.
    if (p.cbData && (!Inside(p.pbData, info, size) || !Inside(p.pbData + p.cbData - 1, info, size)))
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFF) return 0;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) abort();
  const void* added = nullptr;
  // The context flag limits the add to a certificate, which is why added is cast to
  // PCCERT_CONTEXT.
  if (CertAddSerializedElementToStore(store, data, static_cast<DWORD>(size), CERT_STORE_ADD_NEW, 0,
                                      CERT_STORE_CERTIFICATE_CONTEXT_FLAG, nullptr, &added)) {
    auto cert = static_cast<PCCERT_CONTEXT>(added);
    CheckKeyProvInfo(cert);
    // The first call sizes the buffer and the second formats the subject; the text is only
    // decoded, never checked.
    std::vector<char16_t> text(
        CertNameToStrW(kEncoding, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0));
    CertNameToStrW(kEncoding, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, text.data(),
                   static_cast<DWORD>(text.size()));
    std::vector<uint8_t> once = Serialize(cert);
    HCERTSTORE other = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    const void* again = nullptr;
    if (!CertAddSerializedElementToStore(other, once.data(), static_cast<DWORD>(once.size()),
                                         CERT_STORE_ADD_NEW, 0, 0, nullptr, &again))
      abort();
    auto copy = static_cast<PCCERT_CONTEXT>(again);
    // The re-read element must carry identical encoded bytes and serialize to the same bytes
    // again.
    if (copy->cbCertEncoded != cert->cbCertEncoded ||
        std::memcmp(copy->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) != 0 ||
        Serialize(copy) != once)
      abort();
    CertFreeCertificateContext(copy);
    CertCloseStore(other, 0);
    CertFreeCertificateContext(cert);
  }
  // CHECK_FLAG fails while contexts are still held, so the frees above must happen before closing.
  if (!CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG)) abort();  // nothing left held

  CRYPT_DATA_BLOB bundle{static_cast<DWORD>(size), const_cast<uint8_t*>(data)};
  // The same input is also tried as a PKCS#7 bundle; failing to open it is acceptable.
  if (HCERTSTORE p7 = CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &bundle)) {
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(p7, cert)) != nullptr) {
      // Each certificate taken from the bundle must parse again from its own encoding alone.
      PCCERT_CONTEXT alone =
          CertCreateCertificateContext(kEncoding, cert->pbCertEncoded, cert->cbCertEncoded);
      if (alone == nullptr) abort();
      CertFreeCertificateContext(alone);
    }
    if (!CertCloseStore(p7, CERT_CLOSE_STORE_CHECK_FLAG)) abort();
  }
  return 0;
}
