// The certificate inventory of the enrollment kit: one entry per certificate,
// "subject;serial;valid from;valid to;CSP", entries joined by "||".
#pragma once

#include <string>

#include "certificates/ContainerCerts.h"
#include "platform/crypt32.h"

namespace daviro {

// The personal-store part: certificates with a key-provider property, SM2-signed
// ones left out.
HRESULT GetAllRSACertificatesInfoinStore(HCERTSTORE store, std::u16string& text);
// The container part; an empty list fails with 0x80070057.
HRESULT GetAllCertificatesInfoUnregisteredCertSet(const UnregisteredCertList& records,
                                                  std::u16string& text);
// One entry; 0x80092004 when the certificate has no key-provider property or
// the property names no provider.
HRESULT GetCertificateInfo(PCCERT_CONTEXT cert, std::u16string& entry);
HRESULT GetUnregisteredCertificateInfo(const UNREGISTERED_CERT_CONTEXT* record,
                                       std::u16string& entry);

}  // namespace daviro
