// What the certificate services share: the encoding they read certificates
// with, their own result codes, and the last-error conversion.
#pragma once

#include "foundation/ResultCodes.h"
#include "platform/crypt32.h"

inline constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline constexpr HRESULT VENK_E_CERT_REGISTERED = VenkCode(0x1009);  // key reachable already
inline constexpr HRESULT VENK_E_QUERY_TYPE = VenkCode(0x1003);
inline constexpr HRESULT VENK_E_NO_KEY_USAGE = VenkCode(0x1020);
inline constexpr HRESULT VENK_E_NO_SUBJECT_KEY_ID = VenkCode(0x1021);
inline constexpr HRESULT VENK_E_CERT_USAGE = VenkCode(0x2021);

// The thread's last error as a result code; never success, since it is read
// after a call that failed.
HRESULT LastResult();

struct CERT_FILTER_CONDITION;
// The field tests of a filter record (all but CSP name and private key);
// a null record passes everything.
HRESULT CheckCertificateFields(PCCERT_CONTEXT cert, const CERT_FILTER_CONDITION* filter);
