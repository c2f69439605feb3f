// Reading fields of a certificate context: the getters, the dispatcher that
// picks one by query id, and the date helpers of the enrollment kit. Getters
// never change the certificate; outputs are replaced only on success.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/advapi.h"
#include "platform/crypt32.h"

inline constexpr DWORD QUERYID_SUBJECT_FULL = 1;
inline constexpr DWORD QUERYID_SUBJECT_SIMPLE = 2;
inline constexpr DWORD QUERYID_ISSUER_FULL = 3;
inline constexpr DWORD QUERYID_SERIALNUMBER = 4;
inline constexpr DWORD QUERYID_PROVIDERNAME = 5;
inline constexpr DWORD QUERYID_TODATE = 6;
inline constexpr DWORD QUERYID_FROMDATE = 7;
inline constexpr DWORD QUERYID_SUBJECTKEYID = 8;
inline constexpr DWORD QUERYID_KEYUSAGE = 9;
inline constexpr DWORD QUERYID_CONTAINERNAME = 10;
inline constexpr DWORD QUERYID_SUBJECT_CN = 11;

// Name forms of GetCertSubject: the platform's string types.
inline constexpr DWORD CERT_NAME_FORM_X500 = CERT_X500_NAME_STR;
inline constexpr DWORD CERT_NAME_FORM_SIMPLE = CERT_SIMPLE_NAME_STR;

// One query's value: text (ids 1, 2, 3, 5, 10, 11), bytes (4, 8), a UTC date
// (6, 7) or the key-usage octet (9).
using CertQueryValue =
    std::variant<std::monostate, std::u16string, std::vector<uint8_t>, SYSTEMTIME, DWORD>;

// Forwards to the getter of the id; an unknown id gives 0xA0071003 and leaves
// both outputs alone.
HRESULT QueryCertContextInfo(DWORD& length, CertQueryValue& value, PCCERT_CONTEXT cert,
                             DWORD queryId);

// Names: length in characters, terminator included.
HRESULT GetCertSubject(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length, DWORD nameForm);
HRESULT GetCertIssuer(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length);
HRESULT GetCertCN(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length);
// Least significant byte first, as the platform keeps it.
HRESULT GetCertSerialNumber(PCCERT_CONTEXT cert, std::vector<uint8_t>& value, DWORD& length);
// Through the certificate's private key: length without the terminator.
HRESULT GetCertProviderName(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length);
HRESULT GetCertContainerName(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length);
// UTC; length 16.
HRESULT GetCertToDate(PCCERT_CONTEXT cert, SYSTEMTIME& value, DWORD& length);
HRESULT GetCertFromDate(PCCERT_CONTEXT cert, SYSTEMTIME& value, DWORD& length);
// A null value only tests for the extension (0xA0071021 without it).
HRESULT GetCertSubjectKeyID(PCCERT_CONTEXT cert, std::vector<uint8_t>* value, DWORD& length);
// First key-usage octet; 0xA0071020 without the extension. Length 4.
HRESULT GetCertKeyUsage(PCCERT_CONTEXT cert, DWORD& value, DWORD& length);

// PP_NAME or PP_CONTAINER of an open provider; length in bytes with terminator.
HRESULT GetProviderInfo(DWORD& length, HCRYPTPROV prov, DWORD param, std::string& value);

// The key-provider property (id 2) as the platform hands it out: the buffer
// starts with a CRYPT_KEY_PROV_INFO whose pointers point into it.
HRESULT GetCertificateContextProperty(DWORD& size, PCCERT_CONTEXT cert,
                                      std::vector<uint8_t>& record);
inline const CRYPT_KEY_PROV_INFO* KeyProvInfoOf(const std::vector<uint8_t>& record) {
  return reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(record.data());
}

// UTC to local time in place, by the time-zone rules in force on that date.
HRESULT ConvertUTCtimetoLocalTime(SYSTEMTIME& time);
// "YYYY-MM-DD hh:mm:ss"; 0x80070057 for a null record.
HRESULT GetTimeString(std::u16string& out, const SYSTEMTIME* time);

// FILETIME (100 ns since 1601, UTC) and the broken-down record; false for a
// record out of range.
SYSTEMTIME FileTimeToSystemTimeUtc(const FILETIME& time);
bool SystemTimeToFileTimeUtc(const SYSTEMTIME& time, FILETIME& out);
