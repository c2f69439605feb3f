// Certificate selection and the fields of the selected certificate.
#define VENK_TRACE_UNIT "CryptoAgent"

#include <strings.h>

#include <cstring>

#include "Orvana/CryptoAgent.h"
#include "certificates/CertFilters.h"
#include "certificates/CertQueries.h"
#include "certificates/ContainerCerts.h"
#include "dialog/DialogModule.h"
#include "foundation/Misc.h"
#include "foundation/Trace.h"
#include "platform/advapi.h"
#include "platform/kernel.h"

namespace orvana {

namespace {

const HRESULT kNoCertificate = VenkCode(0x1001);
const HRESULT kQueryNotSupported = VenkCode(0x1003);
const HRESULT kCertificateNotReady = VenkCode(0x2001);
const HRESULT kInvalidKeyAlgorithm = VenkCode(0x2401);
// Only this result makes SelectCertificate retry the dialog with an owner window.
const HRESULT kCannotCreateWindow = HRESULT_FROM_WIN32(1406);  // 0x8007057E

// Null and "" are treated alike for every optional filter and for the info type.
bool IsEmpty(LPCWSTR text) { return !text || !*text; }

// The lengths are compared first, so memcmp never reads past the shorter encoding.
bool SameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded &&
         std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// Case-insensitive, so "subjectdn" and "SUBJECTCN" match their rows.
bool TypeIs(const std::string& type, const char* name) {
  return strcasecmp(type.c_str(), name) == 0;
}

// Local time of a UTC validity bound, as "%Y-%m-%d %H:%M:%S".
HRESULT LocalTimeText(PCCERT_CONTEXT cert, bool notAfter, std::u16string& text) {
  SYSTEMTIME time{};
  DWORD length = 0;
  HRESULT hr = notAfter ? GetCertToDate(cert, time, length) : GetCertFromDate(cert, time, length);
  if (FAILED(hr)) return hr;
  // For example, a bound of 16:00:00 UTC under a UTC+8 zone becomes 00:00:00 of the next day.
  if (FAILED(hr = ConvertUTCtimetoLocalTime(time))) return hr;
  return GetTimeString(text, &time);
}

}  // namespace

HRESULT CCryptoAgent::SelectCertificate(LPCWSTR SubjectDNFilter, LPCWSTR IssuerDNFilter,
                                        LPCWSTR SNFilter, LPCWSTR CSPNameList,
                                        VARIANT_BOOL& bSelected) {
  const char16_t* op = u"CCryptoAgent::SelectCertificate";
  TraceHelper scope(op);
  // The old selection is dropped before anything else, so a failed call never leaves an earlier
  // certificate selected.
  bSelected = VARIANT_FALSE;
  m_pSignCertContext.reset();
  m_pUnregisteredSignCertContext.reset();
  m_bSM2SignCert = FALSE;

  // Every list below is released on the way out, whatever the outcome.
  auto run = [&]() -> HRESULT {
    CERT_FILTER_CONDITION filter;
    filter.pwszSubjectFilter = SubjectDNFilter;
    filter.pwszIssuerFilter = IssuerDNFilter;
    filter.dwKeyUsage = 0x80;  // digital signature
    filter.dwPrivateKeyRequired = 1;
    std::vector<uint8_t> serial;
    if (!IsEmpty(SNFilter)) {
      DWORD count = 0;
      // Converts the hex text to bytes, with count as the filter's byte length. Text that is not
      // hexadecimal fails the whole call before any store is read.
      HRESULT hr = ConvertStringToBinaryData(count, SNFilter, serial);
      if (FAILED(hr)) {
        VENK_TRACE_FAILURE(op, u"ConvertStringToBinaryData", u"FAILED(hResult)", hr);
        return hr;
      }
      filter.pbSerialNumber = serial.data();
      filter.cbSerialNumber = count;
    }

    SyncTokenCertificatesBeforeReading(op);
    // The store is searched for RSA certificates only. The same filter is reused for the container
    // search with its prefix switched to SM2.
    filter.pszSignatureAlgPrefix = kRsaSignaturePrefix;
    CertList candidates;
    HRESULT hr = FilterCertificatesfromLocalStore(&filter, candidates);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(op, u"FilterCertificatesfromLocalStore", u"FAILED(hResult)", hr);
      return hr;
    }
    TraceStep(op, u"FilterCertificatesfromLocalStore");

    UnregisteredCertList containerCerts;
    if (!IsEmpty(CSPNameList)) {
      filter.pszSignatureAlgPrefix = kSm2SignaturePrefix;
      hr = FilterUnregisteredCertificatesfromCSP(CSPNameList, &filter, containerCerts);
      if (FAILED(hr)) {
        VENK_TRACE_FAILURE(op, u"FilterUnregisteredCertificatesfromCSP", u"FAILED(hResult)", hr);
        return hr;
      }
      // Each container context is duplicated into candidates, so both lists release their own
      // reference. The records stay in containerCerts to be matched after the dialog.
      for (const UniqueUnregisteredCert& record : containerCerts)
        candidates.emplace_back(CertDuplicateCertificateContext(record->pCertContext));
      TraceStep(op, u"FilterUnregisteredCertificatesfromCSP");
    }
    if (candidates.empty()) {
      VENK_TRACE_FAILURE(op, u"Check candidates", u"0 == nCertCount", kNoCertificate);
      return kNoCertificate;
    }

    // Borrowed pointers; candidates keeps them alive for the dialog.
    std::vector<PCCERT_CONTEXT> choice;
    for (const UniqueCertContext& cert : candidates) choice.push_back(cert.get());
    CUSTOM_SELECT_CERT_PARAMS params;
    params.hInstance = OwnModule();
    params.fForceDialog = FALSE;
    params.hWndOwner = nullptr;  // the foreground window: none of ours yet
    PCCERT_CONTEXT chosenRaw = nullptr;
    hr = CustomCryptUIDlgSelectCertificate(&params, &chosenRaw, choice);
    // If the dialog cannot create its window without an owner, it is tried once more, owned by the
    // active window. Any other result is kept as it is.
    if (hr == kCannotCreateWindow) {
      params.hWndOwner = GetActiveWindow();
      hr = CustomCryptUIDlgSelectCertificate(&params, &chosenRaw, choice);
    }
    // Wrapped before the result is checked, so a context handed back together with a failure is
    // still released.
    UniqueCertContext chosen(chosenRaw);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(op, u"CustomCryptUIDlgSelectCertificate", u"FAILED(hResult)", hr);
      return hr;
    }
    if (!chosen) {
      VENK_TRACE_FAILURE(op, u"CustomCryptUIDlgSelectCertificate", u"NULL == pCertContext",
                         E_INVALIDARG);
      return E_INVALIDARG;
    }

    BOOL sm2 = FALSE;
    // CheckCertSignatureAlg returns 0 on a match. SM2 is tried first, and a certificate matching
    // neither prefix is refused.
    if (CheckCertSignatureAlg(kSm2SignaturePrefix, chosen.get()) == 0) {
      sm2 = TRUE;
    } else if (CheckCertSignatureAlg(kRsaSignaturePrefix, chosen.get()) != 0) {
      VENK_TRACE_FAILURE(op, u"CheckCertSignatureAlg", u"Neither RSA nor SM2",
                         kInvalidKeyAlgorithm);
      return kInvalidKeyAlgorithm;
    }
    m_bSM2SignCert = sm2;
    // An SM2 choice is looked up among the container records by identical DER, and a match stores
    // a duplicate of the record. Without a match the plain context is kept, so a successful call
    // sets exactly one of the two members.
    if (sm2) {
      for (const UniqueUnregisteredCert& record : containerCerts) {
        if (!SameEncoding(record->pCertContext, chosen.get())) continue;
        hr = CertDuplicateUnregisteredCertContext(record.get(), m_pUnregisteredSignCertContext);
        if (FAILED(hr)) {
          VENK_TRACE_FAILURE(op, u"CertDuplicateUnregisteredCertContext", u"FAILED(hResult)", hr);
          return hr;
        }
        break;
      }
      if (!m_pUnregisteredSignCertContext) m_pSignCertContext = std::move(chosen);
    } else {
      m_pSignCertContext = std::move(chosen);
    }
    bSelected = VARIANT_TRUE;
    return VENK_OK;
  };

  // run's result becomes the last error. On failure both members and bSelected are reset, so no
  // partial selection survives.
  m_hrLastError = run();
  if (FAILED(m_hrLastError)) {
    m_pSignCertContext.reset();
    m_pUnregisteredSignCertContext.reset();
    bSelected = VARIANT_FALSE;
  }
  return m_hrLastError;
}

HRESULT CCryptoAgent::GetSignCertInfo(LPCWSTR bstrInfoType, std::u16string& text) {
  const char16_t* op = u"CCryptoAgent::GetSignCertInfo";
  TraceHelper scope(op);
  text.clear();
  auto run = [&]() -> HRESULT {
    if (IsEmpty(bstrInfoType)) {
      VENK_TRACE_FAILURE(op, u"Check parameter", u"NULL == bstrInfoType", E_INVALIDARG);
      return E_INVALIDARG;
    }
    // Compared as UTF-8 once converted; a type that does not convert matches
    // no row.
    std::string type;
    int32_t typeLength = 0;
    if (FAILED(UTF16ToUTF8(bstrInfoType, type, typeLength))) type.clear();
    // The container record's certificate takes precedence over the plain context.
    PCCERT_CONTEXT cert = m_pUnregisteredSignCertContext
                              ? m_pUnregisteredSignCertContext->pCertContext
                              : m_pSignCertContext.get();
    if (!cert) {
      VENK_TRACE_FAILURE(op, u"Check selection", u"NULL == pCertContext", kCertificateNotReady);
      return kCertificateNotReady;
    }
    DWORD length = 0;
    if (TypeIs(type, "SubjectDN") || TypeIs(type, "IssuerDN")) {
      CertQueryValue value;
      DWORD id = TypeIs(type, "SubjectDN") ? QUERYID_SUBJECT_FULL : QUERYID_ISSUER_FULL;
      // These two ids make QueryCertContextInfo return the full name as UTF-16 text in the
      // variant.
      HRESULT hr = QueryCertContextInfo(length, value, cert, id);
      if (FAILED(hr)) return hr;
      text = std::get<std::u16string>(value);
      return VENK_OK;
    }
    if (TypeIs(type, "SubjectCN")) {
      HRESULT hr = GetCertCN(cert, text, length);
      if (FAILED(hr)) return hr;
      // An empty CN is reported as its own error rather than as success with no text.
      if (text.empty()) return kQueryNotSupported;
      return VENK_OK;
    }
    if (TypeIs(type, "SerialNumber")) {
      std::vector<uint8_t> serial;
      HRESULT hr = GetCertSerialNumber(cert, serial, length);
      if (FAILED(hr)) return hr;
      // The serial's bytes become hex text; for serial 0A 1B 2C the result is "0a1b2c".
      return ConvertBinaryDataToString(text, static_cast<DWORD>(serial.size()), serial.data(), 1);
    }
    if (TypeIs(type, "CertType")) {
      if (CheckCertSignatureAlg(kSm2SignaturePrefix, cert) == 0)
        text = u"SM2";
      else if (CheckCertSignatureAlg(kRsaSignaturePrefix, cert) == 0)
        text = u"RSA";
      else
        return kInvalidKeyAlgorithm;
      return VENK_OK;
    }
    if (TypeIs(type, "CSPName")) {
      // A container selection already knows its provider name, so no key handle is needed.
      if (m_pUnregisteredSignCertContext) {
        text = m_pUnregisteredSignCertContext->wszCSPName;
        return VENK_OK;
      }
      HCRYPTPROV_OR_NCRYPT_KEY_HANDLE raw = 0;
      DWORD keySpec = 0;
      BOOL callerFree = FALSE;
      // For a store certificate, the provider is found through the certificate's private key.
      if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &raw, &keySpec, &callerFree)) {
        HRESULT hr = ResultFromCode(static_cast<int32_t>(GetLastError()));
        VENK_TRACE_FAILURE(op, u"CryptAcquireCertificatePrivateKey", u"FALSE == bResult", hr);
        return hr;
      }
      // The handle is released at scope end only when callerFree says the caller owns it.
      UniqueHCryptProv prov(callerFree ? static_cast<HCRYPTPROV>(raw) : 0);
      std::string name;
      HRESULT hr = GetProviderInfo(length, static_cast<HCRYPTPROV>(raw), PP_NAME, name);
      if (FAILED(hr)) return hr;
      int32_t units = 0;
      return UTF8ToUTF16(name.c_str(), text, units);
    }
    if (TypeIs(type, "CertTimeFrom") || TypeIs(type, "CertTimeTo"))
      return LocalTimeText(cert, TypeIs(type, "CertTimeTo"), text);
    // The certificate's whole DER, base64 on one line.
    if (TypeIs(type, "CertContent")) {
      std::string base64;
      DWORD chars = 0;
      HRESULT hr = Base64EncodeEx(BASE64_NO_LINE_BREAKS, base64, cert->pbCertEncoded,
                                  cert->cbCertEncoded, chars);
      if (FAILED(hr)) return hr;
      int32_t units = 0;
      return UTF8ToUTF16(base64.c_str(), text, units);
    }
    // Types that match no row end here, including one whose conversion failed.
    VENK_TRACE_FAILURE(op, u"Check info type", u"Unknown bstrInfoType", E_INVALIDARG);
    return E_INVALIDARG;
  };
  m_hrLastError = run();
  // text is cleared on entry and again on failure, so a failed query never leaves partial output.
  if (FAILED(m_hrLastError)) text.clear();
  return m_hrLastError;
}

}  // namespace orvana
