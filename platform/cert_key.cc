// The private key of a certificate: the container its key-provider property
// names, opened through the CSP layer.
#include <vector>

#include "platform/advapi.h"
#include "platform/cert_internal.h"
#include "platform/kernel.h"

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey) {
  if (pCert == nullptr || phCryptProvOrNCryptKey == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY));
    return FALSE;
  }
  std::vector<uint64_t> buffer((size + 7) / 8);
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
    return FALSE;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  // Only the key-set flags of the record mean anything to the provider.
  DWORD flags = info->dwFlags & CRYPT_MACHINE_KEYSET;
  if (dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) flags |= CRYPT_SILENT;
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                            flags))
    return FALSE;
  *phCryptProvOrNCryptKey = prov;
  if (pdwKeySpec) *pdwKeySpec = info->dwKeySpec;
  if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = TRUE;
  return TRUE;
}
