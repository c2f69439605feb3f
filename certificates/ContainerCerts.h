// Certificates kept only inside CSP key containers (the key's certificate
// parameter), never registered in a store: finding them, filtering them, and
// the list of installed CSPs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "certificates/CertFilters.h"
#include "platform/crypt32.h"

inline constexpr size_t kUnregisteredNameChars = 260;  // terminator included

struct UNREGISTERED_CERT_CONTEXT {
  char16_t wszCSPName[kUnregisteredNameChars];
  char16_t wszContainerName[kUnregisteredNameChars];
  DWORD dwKeySpec;              // AT_KEYEXCHANGE or AT_SIGNATURE
  PCCERT_CONTEXT pCertContext;  // one reference
};

// Releases the certificate reference and the record; null is ignored.
void CertFreeUnregisteredCertContext(UNREGISTERED_CERT_CONTEXT* record);

struct UnregisteredCertFreer {
  void operator()(UNREGISTERED_CERT_CONTEXT* record) const {
    CertFreeUnregisteredCertContext(record);
  }
};
using UniqueUnregisteredCert = std::unique_ptr<UNREGISTERED_CERT_CONTEXT, UnregisteredCertFreer>;
using UnregisteredCertList = std::vector<UniqueUnregisteredCert>;

// Copies both names (0x80070057 when missing, empty or longer than 259
// characters) and keeps a duplicate of the certificate.
HRESULT CertCreateUnregisteredCertContext(const char16_t* containerName, const char16_t* cspName,
                                          PCCERT_CONTEXT cert, DWORD keySpec,
                                          UniqueUnregisteredCert& out);
// A new record with its own certificate reference; the source is untouched.
HRESULT CertDuplicateUnregisteredCertContext(const UNREGISTERED_CERT_CONTEXT* record,
                                             UniqueUnregisteredCert& out);
void RemoveAllUnregisteredCertificates(UnregisteredCertList& list);

// The certificate of one key of one container. 0xA0071009 when the platform
// can already reach its private key from the certificate alone.
HRESULT GetUnregisteredCertfromContainer(const char16_t* cspName, const char16_t* containerName,
                                         DWORD keySpec, UniqueUnregisteredCert& out);
// The field tests of the record (no CSP-name or private-key test); 0 or
// 0x80004005.
HRESULT CheckUnregisteredCertficate(PCCERT_CONTEXT cert, const CERT_FILTER_CONDITION* filter);
// Appends the matching records of every container of the CSP, key exchange
// before signature within a container.
HRESULT FilterUnregisteredCertificatesfromSpecifiedCSP(const char16_t* cspName,
                                                       const CERT_FILTER_CONDITION* filter,
                                                       UnregisteredCertList& out);
// The CSPs of the "||" list (null: every installed CSP), skipping those whose
// name contains "Microsoft".
HRESULT FilterUnregisteredCertificatesfromCSP(const char16_t* cspNameList,
                                              const CERT_FILTER_CONDITION* filter,
                                              UnregisteredCertList& out);
// Installed CSP names in enumeration order joined by "||".
HRESULT GetAllCSPName(std::u16string& out);
