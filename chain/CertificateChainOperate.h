// The CA chain installer: a chain document (UTF-8 XML) names root certificates
// with their trusted-root registry records and carries the intermediate CAs as
// a PKCS#7 bundle; installing writes the roots' records into the machine's
// registry and adds the intermediates to the machine's "CA" store, skipping
// expired certificates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "platform/handles.h"

// Documents larger than this are refused before parsing.
inline constexpr DWORD kMaxChainDocumentSize = 4u << 20;

// Loads chain resource `resourceId` of the module this code is linked into and
// installs it.
HRESULT ImportCertificateChainfromResoure(UINT resourceId);
// A new copy of typed resource "CERTIFICATE" `resourceId` of `module`.
HRESULT LoadModuleResource(HMODULE module, UINT resourceId, std::vector<uint8_t>& data,
                           DWORD& size);
HRESULT ImportCertificateChainfromBlobData(const BYTE* data, DWORD size);

// The certificate inside a Base64 registry record (property 32).
HRESULT GetCertFromCertificateBlobProperties(const std::u16string& content,
                                             std::vector<uint8_t>& der);
// Writes the decoded content as value "Blob" of HKEY_LOCAL_MACHINE\path\entryPoint.
HRESULT WriteCertificatetoRegistry(const std::u16string& path, const std::u16string& entryPoint,
                                   const std::u16string& content);
HRESULT RegWriteBinaryValue(const std::u16string& path, const std::u16string& keyName,
                            const std::vector<uint8_t>& bytes);

// A read-only memory store of the bundle's certificates.
HRESULT ImportP7bCertificatestoStore(const std::vector<uint8_t>& bundle, UniqueCertStore& out);
// Adds the store's certificates that are neither expired nor self-signed to the
// local machine's "CA" store.
HRESULT AddCACertficatetoStore(HCERTSTORE bundle);

// Now, in UTC.
HRESULT GetMachineTime(FILETIME& machineTime);
// `expired` is set when the certificate's NotAfter is before machineTime.
HRESULT CheckCertValidTime(const FILETIME& machineTime, BOOL& expired, PCCERT_CONTEXT cert);
