// Builds text descriptions of certificates for a listing. Each entry holds subject, serial, local
// validity start and local validity end, each followed by ';', and then a provider name; the list
// functions join entries with kSeparator. The two single-entry functions share CommonFields, which
// calls AppendDate twice. They differ only in where the provider name comes from: the key-provider
// property of a store certificate, or the record's own CSP name. The list functions walk a store
// or a record list and skip entries that report CRYPT_E_NOT_FOUND. They hand back the joined text
// only when the whole walk succeeds; on any failure the caller's string is left as it was.
#define VENK_TRACE_UNIT "CertificateInventory"

#include "Daviro/CertificateInventory.h"

#include <new>

#include "certificates/CertFilters.h"
#include "certificates/CertQueries.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"

namespace daviro {
namespace {

// Goes only between entries, never before the first or after the last. Fields are not escaped, so
// a subject holding ';' or this separator is copied as it is.
constexpr LPCWSTR kSeparator = u"||";

// Appends one validity bound, picked by queryId, converted from UTC to local time and formatted by
// GetTimeString; the test expects year-month-day hours:minutes:seconds. The trace label names the
// start query for QUERYID_FROMDATE and the end query for any other id. Nothing is appended when
// any step fails.
HRESULT AppendDate(LPCWSTR operation, PCCERT_CONTEXT cert, DWORD queryId, std::u16string& out) {
  DWORD length = 0;
  CertQueryValue value;
  if (HRESULT hr = QueryCertContextInfo(length, value, cert, queryId); FAILED(hr)) {
    VENK_TRACE_FAILURE(operation,
                       queryId == QUERYID_FROMDATE ? u"QueryCertContextInfo(FromDate)"
                                                   : u"QueryCertContextInfo(ToDate)",
                       u"FAILED(hResult)", hr);
    return hr;
  }
  SYSTEMTIME time = std::get<SYSTEMTIME>(value);
  if (HRESULT hr = ConvertUTCtimetoLocalTime(time); FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, u"ConvertUTCtimetoLocalTime", u"FAILED(hResult)", hr);
    return hr;
  }
  std::u16string text;
  if (HRESULT hr = GetTimeString(text, &time); FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, u"GetTimeString", u"FAILED(hResult)", hr);
    return hr;
  }
  out += text;
  return VENK_OK;
}

// Subject, serial, validity, each followed by ";".
HRESULT CommonFields(LPCWSTR operation, PCCERT_CONTEXT cert, std::u16string& out) {
  DWORD length = 0;
  CertQueryValue value;
  // The subject comes back as text. The same variant is reused for every query in this function.
  if (HRESULT hr = QueryCertContextInfo(length, value, cert, QUERYID_SUBJECT_FULL); FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, u"QueryCertContextInfo(Subject)", u"FAILED(hResult)", hr);
    return hr;
  }
  out += std::get<std::u16string>(value);
  out += u';';
  if (HRESULT hr = QueryCertContextInfo(length, value, cert, QUERYID_SERIALNUMBER); FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, u"QueryCertContextInfo(SerialNumber)", u"FAILED(hResult)", hr);
    return hr;
  }
  // The serial comes back as raw bytes and is turned into text. The test expects the DER content
  // octets in lowercase hex, so serial octets 0A 1B give 0a1b.
  const std::vector<uint8_t>& serial = std::get<std::vector<uint8_t>>(value);
  std::u16string serialText;
  if (HRESULT hr =
          ConvertBinaryDataToString(serialText, static_cast<DWORD>(serial.size()), serial.data());
      FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, u"ConvertBinaryDataToString", u"FAILED(hResult)", hr);
    return hr;
  }
  out += serialText;
  out += u';';
  if (HRESULT hr = AppendDate(operation, cert, QUERYID_FROMDATE, out); FAILED(hr)) return hr;
  out += u';';
  if (HRESULT hr = AppendDate(operation, cert, QUERYID_TODATE, out); FAILED(hr)) return hr;
  out += u';';
  return VENK_OK;
}

}  // namespace

// Entry for a store certificate. The key-provider property must name a provider. A missing
// property, or an empty name, yields CRYPT_E_NOT_FOUND, which the list turns into skipping the
// certificate rather than failing. entry is assigned only after every field has succeeded, and a
// bad_alloc from any append becomes E_OUTOFMEMORY.
HRESULT GetCertificateInfo(PCCERT_CONTEXT cert, std::u16string& entry) {
  static constexpr LPCWSTR kOperation = u"GetCertificateInfo";
  TraceHelper scope(kOperation);
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  try {
    std::u16string text;
    if (HRESULT hr = CommonFields(kOperation, cert, text); FAILED(hr)) return hr;
    std::vector<uint8_t> record;
    DWORD size = 0;
    if (HRESULT hr = GetCertificateContextProperty(size, cert, record); FAILED(hr)) {
      VENK_TRACE_FAILURE(kOperation, u"GetCertificateContextProperty", u"FAILED(hResult)", hr);
      return hr;
    }
    const CRYPT_KEY_PROV_INFO* info = KeyProvInfoOf(record);
    // Null and empty names are treated alike and reported as CRYPT_E_NOT_FOUND, so the list leaves
    // this certificate out.
    if (info->pwszProvName == nullptr || *info->pwszProvName == 0) {
      VENK_TRACE_FAILURE(kOperation, u"Check provider name", u"NULL == pwszProvName",
                         CRYPT_E_NOT_FOUND);
      return CRYPT_E_NOT_FOUND;
    }
    text += info->pwszProvName;
    entry = std::move(text);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOperation, u"New Memory", u"append", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  return VENK_OK;
}

// Entry for a key-container record. It has the same common fields, followed directly by the
// record's own CSP name, with no key-provider lookup; only a null record or a null certificate in
// it is refused.
HRESULT GetUnregisteredCertificateInfo(const UNREGISTERED_CERT_CONTEXT* record,
                                       std::u16string& entry) {
  static constexpr LPCWSTR kOperation = u"GetUnregisteredCertificateInfo";
  TraceHelper scope(kOperation);
  if (record == nullptr || record->pCertContext == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == pUnregisteredCertContext",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  try {
    std::u16string text;
    if (HRESULT hr = CommonFields(kOperation, record->pCertContext, text); FAILED(hr)) return hr;
    text += record->wszCSPName;
    entry = std::move(text);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOperation, u"New Memory", u"append", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  return VENK_OK;
}

// Lists the store's certificates in enumeration order. CertEnumCertificatesInStore frees the
// context it is given, so the loop holds one context at a time. Only an early return has to free
// the current one itself; when the walk ends, cert is null. On success text is replaced, so an
// empty store yields an empty string.
HRESULT GetAllRSACertificatesInfoinStore(HCERTSTORE store, std::u16string& text) {
  static constexpr LPCWSTR kOperation = u"GetAllRSACertificatesInfoinStore";
  TraceHelper scope(kOperation);
  if (store == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == hCertStore", E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::u16string all;
  PCCERT_CONTEXT cert = nullptr;
  try {
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
      // SM2 certificates are listed through their containers only.
      if (CheckCertSignatureAlg(kSm2SignaturePrefix, cert) == VENK_OK) continue;
      std::u16string entry;
      HRESULT hr = GetCertificateInfo(cert, entry);
      if (hr == CRYPT_E_NOT_FOUND) continue;  // no private key in a CSP
      if (FAILED(hr)) {
        VENK_TRACE_FAILURE(kOperation, u"GetCertificateInfo", u"FAILED(hResult)", hr);
        CertFreeCertificateContext(cert);
        return hr;
      }
      // Skipped certificates add nothing, and the separator comes before every entry but the
      // first, so no separator is ever doubled or left hanging.
      if (!all.empty()) all += kSeparator;
      all += entry;
    }
  } catch (const std::bad_alloc&) {
    CertFreeCertificateContext(cert);
    VENK_TRACE_FAILURE(kOperation, u"New Memory", u"append", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  text = std::move(all);
  return VENK_OK;
}

// The same joining over container records, in list order. An empty list is refused with
// E_INVALIDARG rather than giving an empty string. A list whose records are all skipped still
// succeeds, with empty text. Records are only borrowed through get().
HRESULT GetAllCertificatesInfoUnregisteredCertSet(const UnregisteredCertList& records,
                                                  std::u16string& text) {
  static constexpr LPCWSTR kOperation = u"GetAllCertificatesInfoUnregisteredCertSet";
  TraceHelper scope(kOperation);
  if (records.empty()) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"0 == size()", E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::u16string all;
  try {
    for (const UniqueUnregisteredCert& record : records) {
      std::u16string entry;
      HRESULT hr = GetUnregisteredCertificateInfo(record.get(), entry);
      if (hr == CRYPT_E_NOT_FOUND) continue;
      if (FAILED(hr)) {
        VENK_TRACE_FAILURE(kOperation, u"GetUnregisteredCertificateInfo", u"FAILED(hResult)", hr);
        return hr;
      }
      if (!all.empty()) all += kSeparator;
      all += entry;
    }
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOperation, u"New Memory", u"append", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  text = std::move(all);
  return VENK_OK;
}

}  // namespace daviro
