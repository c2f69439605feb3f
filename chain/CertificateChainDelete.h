// Removal of withdrawn CA certificates: two lists built into the deliverable
// (RSA and SM2 hierarchies) name intermediates by issuer, serial and subject,
// and roots by name, SHA-1 thumbprint and serial; every installed copy found is
// removed from the "CA" stores and the trusted-root registry location.
#pragma once

#include <string>
#include <vector>

#include "certificates/CertFilters.h"

struct DISCARDED_CA_ENTRY {
  bool bRoot;
  // Intermediate: issuer, serial, subject. Root: name, thumbprint, serial.
  std::u16string wstrFirst, wstrSecond, wstrThird;
};

// Lines "intermediate<TAB>issuer<TAB>serial<TAB>subject" and
// "root<TAB>name<TAB>thumbprint<TAB>serial" in UTF-8; empty lines and lines
// starting with "#" are skipped. Any other line refuses the whole list with
// 0x8007000D; at most kMaxDiscardEntries entries.
inline constexpr size_t kMaxDiscardEntries = 1024;
HRESULT ParseDiscardList(const BYTE* data, DWORD size, std::vector<DISCARDED_CA_ENTRY>& out);

// Always 0: each entry's result is only traced.
HRESULT DeleteRSADiscardCert();
HRESULT DeleteSM2DiscardCert();

HRESULT DeleteIntermediateCert(const char16_t* issuer, const char16_t* serial,
                               const char16_t* subject);
HRESULT DeleteTrustedRootCert(const char16_t* issuer, const char16_t* thumbprint,
                              const char16_t* serial, const char16_t* subject);
// Removes the certificates passing the filter from the "CA" system store of
// CERT_SYSTEM_STORE_LOCAL_MACHINE or CERT_SYSTEM_STORE_CURRENT_USER.
HRESULT DeleteCertificateFromStore(DWORD location, const CERT_FILTER_CONDITION& filter);
// Removes HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates\<thumbprint>.
HRESULT DeleteRegistryKey(const char16_t* thumbprint);
