// Filtering certificates with one filter record, and reading the user's
// personal store. A test returns 0 when the certificate passes; any other
// value is a mismatch and never an error of the caller.
#pragma once

#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "platform/handles.h"

// Every field is optional: a null pointer or a zero value disables its test.
struct CERT_FILTER_CONDITION {
  const char16_t* pwszSubjectFilter = nullptr;  // alternatives separated by "#"
  const char16_t* pwszIssuerFilter = nullptr;   // alternatives separated by "#"
  const char16_t* pwszCSPNameList = nullptr;    // names separated by "||"
  const BYTE* pbSubjectKeyID = nullptr;
  DWORD cbSubjectKeyID = 0;
  const BYTE* pbSerialNumber = nullptr;  // least significant byte first
  DWORD cbSerialNumber = 0;
  DWORD dwKeyUsage = 0;                         // key-usage bits, any one of them suffices
  DWORD dwPrivateKeyRequired = 0;               // exactly 1: the private key must be acquirable
  const char* pszSignatureAlgPrefix = nullptr;  // dotted OID prefix, e.g. "1.2.840.113549"
  const FILETIME* pReferenceTime = nullptr;     // UTC
};

inline constexpr char kRsaSignaturePrefix[] = "1.2.840.113549";
inline constexpr char kSm2SignaturePrefix[] = "1.2.156.10197";

// Longest alternative kept by ParseFilters; longer ones are cut.
inline constexpr size_t kMaxFilterChars = 255;

// Certificates in order, one reference each.
using CertList = std::vector<UniqueCertContext>;

// Splits on every "#", keeping empty pieces (an empty alternative matches
// every certificate). Null gives an empty list.
void ParseFilters(const char16_t* filter, std::vector<std::u16string>& out);

HRESULT CheckCertSubjectName(PCCERT_CONTEXT cert, DWORD nameForm,
                             const std::vector<std::u16string>& filters);
HRESULT CheckCertIssuer(PCCERT_CONTEXT cert, const std::vector<std::u16string>& filters);
HRESULT CheckCertKeyUsage(DWORD mask, PCCERT_CONTEXT cert);
HRESULT CheckCertSubjectKeyID(const BYTE* id, DWORD idLength, PCCERT_CONTEXT cert);
HRESULT CheckCertSerialNumber(PCCERT_CONTEXT cert, const BYTE* serial, DWORD serialLength);
HRESULT CheckCertTimeValidity(const FILETIME* time, PCCERT_CONTEXT cert);
HRESULT CheckCertSignatureAlg(const char* prefix, PCCERT_CONTEXT cert);
HRESULT CheckCSPName(PCCERT_CONTEXT cert, const std::vector<std::u16string>& names);

// Appends to `out`; on failure `out` is emptied.
HRESULT ExtractCertificatesFromStore(HCERTSTORE store, CertList& out);
HRESULT ExtractCertificatesFromLocalStore(CertList& out);
// Duplicates of the candidates that pass every test, in their order. A null
// record lets every certificate pass.
HRESULT FilterCertificates(const CERT_FILTER_CONDITION* filter, CertList& out,
                           const CertList& candidates);
HRESULT FilterCertificatesfromLocalStore(const CERT_FILTER_CONDITION* filter, CertList& out);
// Brings the personal store in line with the tokens present (platform/token.h),
// to be called just before a kit reads the store for a person. A token that
// cannot be read is traced under `operation` and does not stop the reading.
void SyncTokenCertificatesBeforeReading(LPCWSTR operation);

// Case-insensitive substring search (an empty needle is found everywhere).
bool ContainsNoCase(std::u16string_view haystack, std::u16string_view needle);
