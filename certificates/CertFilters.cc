/*
 * Chooses certificates that meet a CERT_FILTER_CONDITION: subject and issuer substrings, key-usage
 * bits, subject key ID and serial prefixes, validity at a given time, a signature-algorithm OID
 * prefix, a provider name and, on request, a reachable private key.
 * FilterCertificatesfromLocalStore reads duplicates of the current user's read-only MY store, and
 * FilterCertificates then parses the '#'-separated text alternatives once and puts every candidate
 * through the tests, keeping duplicates of those that pass. Each field test passes when its field
 * of the condition is unset (null, zero or no alternatives), and a null condition counts as
 * all-zero. Text matches ignore case through ContainsNoCase's simple folding.
 * CheckCertificateFields gives the same field tests without the provider and key checks.
 */
#include "certificates/CertFilters.h"

#include <cstring>
#include <new>

#include "certificates/CertQueries.h"
#include "certificates/CertShared.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/kernel.h"
#include "platform/token.h"

#define VENK_TRACE_UNIT "Misc"

namespace {

// Simple case folding: the capitals of ASCII, Latin-1, Greek and Cyrillic map
// to their small letters; everything else is itself.
char16_t FoldCase(char16_t c) {
  // ASCII capitals map 'A'–'Z' to 'a'–'z' by adding 0x20.
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
  // Every other code point below U+00C0 stays as it is.
  if (c < 0xC0) return c;
  // Capitals of Latin-1 (skipping U+00D7), Greek (skipping U+03A2) and Cyrillic А–Я sit 0x20 below
  // their small letters.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return static_cast<char16_t>(c + 0x20);
  // The Cyrillic capitals U+0400–U+040F sit 0x50 below their small letters, e.g. U+0401 Ё becomes
  // U+0451 ё.
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  return c;
}

// An OR over the alternatives: the first one found anywhere in the text passes; E_FAIL only if
// none is found.
HRESULT MatchAlternatives(const char16_t* op, const std::u16string& text,
                          const std::vector<std::u16string>& filters) {
  for (const std::u16string& alternative : filters)
    if (ContainsNoCase(text, alternative)) return VENK_OK;
  VENK_TRACE_FAILURE(op, u"StrStrIW", u"No filter matches", E_FAIL);
  return E_FAIL;
}

// Every test of the record but the CSP-name and private-key tests.
HRESULT RunFieldTests(PCCERT_CONTEXT cert, const CERT_FILTER_CONDITION& filter,
                      const std::vector<std::u16string>& subjects,
                      const std::vector<std::u16string>& issuers) {
  // Each test returns on any non-zero code, so the result is the code of the first test that
  // fails, in this fixed order.
  if (HRESULT hr = CheckCertSubjectName(cert, CERT_NAME_FORM_X500, subjects)) return hr;
  if (HRESULT hr = CheckCertIssuer(cert, issuers)) return hr;
  if (HRESULT hr = CheckCertKeyUsage(filter.dwKeyUsage, cert)) return hr;
  if (HRESULT hr = CheckCertSubjectKeyID(filter.pbSubjectKeyID, filter.cbSubjectKeyID, cert))
    return hr;
  if (HRESULT hr = CheckCertSerialNumber(cert, filter.pbSerialNumber, filter.cbSerialNumber))
    return hr;
  if (HRESULT hr = CheckCertTimeValidity(filter.pReferenceTime, cert)) return hr;
  return CheckCertSignatureAlg(filter.pszSignatureAlgPrefix, cert);
}

// Acquires the key only to learn that it can be reached. With flags 0 the handle is a CryptoAPI
// provider, which is why CryptReleaseContext frees it when the caller owns it.
HRESULT CheckPrivateKey(PCCERT_CONTEXT cert) {
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE raw = 0;
  DWORD spec = 0;
  BOOL callerFree = FALSE;
  if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &raw, &spec, &callerFree)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(u"FilterCertificates", u"CryptAcquireCertificatePrivateKey",
                       u"FALSE == bResult", hr);
    return hr;
  }
  if (callerFree) CryptReleaseContext(raw, 0);
  return VENK_OK;
}

}  // namespace

// A plain scan that tries each start position and compares the folded characters. An empty needle
// matches any text, e.g. "bench" is found in "CN=Bench CA" at start 3.
bool ContainsNoCase(std::u16string_view haystack, std::u16string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    size_t i = 0;
    while (i < needle.size() && FoldCase(haystack[start + i]) == FoldCase(needle[i])) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

// Appends to out without clearing it. A null filter adds nothing, while an empty string adds one
// empty piece, which then matches any text. "a##b" gives "a", "" and "b", and each piece is cut to
// kMaxFilterChars.
void ParseFilters(const char16_t* filter, std::vector<std::u16string>& out) {
  TraceHelper scope(u"ParseFilters");
  if (filter == nullptr) return;
  std::u16string_view rest(filter);
  while (true) {
    const size_t cut = rest.find(u'#');
    std::u16string_view piece = rest.substr(0, cut);
    out.emplace_back(piece.substr(0, kMaxFilterChars));
    if (cut == std::u16string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
}

HRESULT CheckCertSubjectName(PCCERT_CONTEXT cert, DWORD nameForm,
                             const std::vector<std::u16string>& filters) {
  TraceHelper scope(u"CheckCertSubjectName");
  // No alternatives means no subject test, so the name is not even read.
  if (filters.empty()) return VENK_OK;
  std::u16string subject;
  DWORD length = 0;
  if (HRESULT hr = GetCertSubject(cert, subject, length, nameForm); FAILED(hr)) {
    VENK_TRACE_FAILURE(u"CheckCertSubjectName", u"GetCertSubject", u"FAILED(hResult)", hr);
    return hr;
  }
  return MatchAlternatives(u"CheckCertSubjectName", subject, filters);
}

HRESULT CheckCertIssuer(PCCERT_CONTEXT cert, const std::vector<std::u16string>& filters) {
  TraceHelper scope(u"CheckCertIssuer");
  if (filters.empty()) return VENK_OK;
  std::u16string issuer;
  DWORD length = 0;
  if (HRESULT hr = GetCertIssuer(cert, issuer, length); FAILED(hr)) {
    VENK_TRACE_FAILURE(u"CheckCertIssuer", u"GetCertIssuer", u"FAILED(hResult)", hr);
    return hr;
  }
  return MatchAlternatives(u"CheckCertIssuer", issuer, filters);
}

HRESULT CheckCertKeyUsage(DWORD mask, PCCERT_CONTEXT cert) {
  TraceHelper scope(u"CheckCertKeyUsage");
  if (mask == 0) return VENK_OK;
  DWORD usage = 0, length = 0;
  if (HRESULT hr = GetCertKeyUsage(cert, usage, length); FAILED(hr)) {
    VENK_TRACE_FAILURE(u"CheckCertKeyUsage", u"GetCertKeyUsage", u"FAILED(hResult)", hr);
    return hr;
  }
  // One shared bit is enough: a mask of 0x80|0x20 passes a usage of 0x20.
  if ((usage & mask) == 0) {
    VENK_TRACE_FAILURE(u"CheckCertKeyUsage", u"Compare key usage", u"0 == (dwUsage & dwMask)",
                       VENK_E_CERT_USAGE);
    return VENK_E_CERT_USAGE;
  }
  return VENK_OK;
}

HRESULT CheckCertSubjectKeyID(const BYTE* id, DWORD idLength, PCCERT_CONTEXT cert) {
  TraceHelper scope(u"CheckCertSubjectKeyID");
  if (id == nullptr) return VENK_OK;
  std::vector<uint8_t> own;
  DWORD length = 0;
  if (HRESULT hr = GetCertSubjectKeyID(cert, &own, length); FAILED(hr)) {
    VENK_TRACE_FAILURE(u"CheckCertSubjectKeyID", u"GetCertSubjectKeyID", u"FAILED(hResult)", hr);
    return hr;
  }
  // A given identifier shorter than the certificate's cannot be its prefix.
  if (idLength < own.size() || std::memcmp(own.data(), id, own.size()) != 0) {
    VENK_TRACE_FAILURE(u"CheckCertSubjectKeyID", u"memcmp", u"Subject key ID differs", E_FAIL);
    return E_FAIL;
  }
  return VENK_OK;
}

HRESULT CheckCertSerialNumber(PCCERT_CONTEXT cert, const BYTE* serial, DWORD serialLength) {
  TraceHelper scope(u"CheckCertSerialNumber");
  if (serial == nullptr) return VENK_OK;
  std::vector<uint8_t> own;
  DWORD length = 0;
  if (HRESULT hr = GetCertSerialNumber(cert, own, length); FAILED(hr)) {
    VENK_TRACE_FAILURE(u"CheckCertSerialNumber", u"GetCertSerialNumber", u"FAILED(hResult)", hr);
    return hr;
  }
  // The loop runs over the certificate's bytes, and missing given bytes count as 0: own {7B,00}
  // against given {7B} of length 1 passes, and extra given bytes are ignored.
  for (size_t i = 0; i < own.size(); ++i) {
    const BYTE given = i < serialLength ? serial[i] : 0;
    if (own[i] != given) {
      VENK_TRACE_FAILURE(u"CheckCertSerialNumber", u"Compare serial", u"Serial number differs",
                         E_FAIL);
      return E_FAIL;
    }
  }
  return VENK_OK;
}

HRESULT CheckCertTimeValidity(const FILETIME* time, PCCERT_CONTEXT cert) {
  TraceHelper scope(u"CheckCertTimeValidity");
  if (time == nullptr) return VENK_OK;
  // CertVerifyTimeValidity returns 0 only when the time lies within NotBefore..NotAfter; a null
  // certificate also fails.
  if (cert == nullptr || CertVerifyTimeValidity(time, cert->pCertInfo) != 0) {
    VENK_TRACE_FAILURE(u"CheckCertTimeValidity", u"CertVerifyTimeValidity", u"0 != lResult",
                       E_FAIL);
    return E_FAIL;
  }
  return VENK_OK;
}

HRESULT CheckCertSignatureAlg(const char* prefix, PCCERT_CONTEXT cert) {
  TraceHelper scope(u"CheckCertSignatureAlg");
  if (prefix == nullptr) return VENK_OK;
  const char* oid = cert ? cert->pCertInfo->SignatureAlgorithm.pszObjId : nullptr;
  if (oid == nullptr || std::strncmp(oid, prefix, std::strlen(prefix)) != 0) {
    VENK_TRACE_FAILURE(u"CheckCertSignatureAlg", u"strncmp", u"Algorithm prefix differs", E_FAIL);
    return E_FAIL;
  }
  return VENK_OK;
}

HRESULT CheckCSPName(PCCERT_CONTEXT cert, const std::vector<std::u16string>& names) {
  TraceHelper scope(u"CheckCSPName");
  if (names.empty()) return VENK_OK;
  std::vector<uint8_t> record;
  DWORD size = 0;
  // A certificate without the key-provider property fails here with that read's code whenever
  // names are given.
  if (HRESULT hr = GetCertificateContextProperty(size, cert, record); FAILED(hr)) {
    VENK_TRACE_FAILURE(u"CheckCSPName", u"GetCertificateContextProperty", u"FAILED(hResult)", hr);
    return hr;
  }
  const CRYPT_KEY_PROV_INFO* info = KeyProvInfoOf(record);
  // A null provider name counts as empty text, which only an empty name in the list can match.
  const std::u16string_view provider = info->pwszProvName ? info->pwszProvName : u"";
  for (const std::u16string& name : names)
    if (ContainsNoCase(provider, name)) return VENK_OK;
  VENK_TRACE_FAILURE(u"CheckCSPName", u"StrStrIW", u"No CSP name matches", E_FAIL);
  return E_FAIL;
}

HRESULT ExtractCertificatesFromStore(HCERTSTORE store, CertList& out) {
  TraceHelper scope(u"ExtractCertificatesFromStore");
  if (store == nullptr) {
    VENK_TRACE_FAILURE(u"ExtractCertificatesFromStore", u"Check parameter", u"NULL == hStore",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  try {
    // Each pass hands the previous context back to the enumeration, which releases it, so the list
    // keeps duplicates that hold their own reference.
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store, cert)) {
      out.emplace_back(CertDuplicateCertificateContext(cert));
    }
  } catch (const std::bad_alloc&) {
    // out is cleared as a whole on allocation failure, entries it held before the call included.
    out.clear();
    VENK_TRACE_FAILURE(u"ExtractCertificatesFromStore", u"New Memory", u"push_back", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  TraceStep(u"ExtractCertificatesFromStore", u"CertEnumCertificatesInStore");
  return VENK_OK;
}

HRESULT ExtractCertificatesFromLocalStore(CertList& out) {
  TraceHelper scope(u"ExtractCertificatesFromLocalStore");
  // Read-only current-user MY store; this function only reads from it.
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0,
                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
  if (store == nullptr) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(u"ExtractCertificatesFromLocalStore", u"CertOpenStore",
                       u"NULL == hCertStore", hr);
    return hr;
  }
  HRESULT hr = ExtractCertificatesFromStore(store, out);
  // Closing without a force flag leaves the duplicated contexts in out usable.
  CertCloseStore(store, 0);
  if (FAILED(hr))
    VENK_TRACE_FAILURE(u"ExtractCertificatesFromLocalStore", u"ExtractCertificatesFromStore",
                       u"FAILED(hResult)", hr);
  return hr;
}

HRESULT FilterCertificates(const CERT_FILTER_CONDITION* filter, CertList& out,
                           const CertList& candidates) {
  TraceHelper scope(u"FilterCertificates");
  // A null condition becomes an all-zero one, so the field tests treat every field as unset.
  const CERT_FILTER_CONDITION none{};
  const CERT_FILTER_CONDITION& f = filter ? *filter : none;
  std::vector<std::u16string> subjects, issuers, csps;
  try {
    ParseFilters(f.pwszSubjectFilter, subjects);
    ParseFilters(f.pwszIssuerFilter, issuers);
    // The provider list is split by SplitStrings, not by ParseFilters' '#' rule.
    SplitStrings(f.pwszCSPNameList, csps);
    for (const UniqueCertContext& candidate : candidates) {
      PCCERT_CONTEXT cert = candidate.get();
      // Any non-zero code is a mismatch.
      if (RunFieldTests(cert, f, subjects, issuers) != VENK_OK ||
          CheckCSPName(cert, csps) != VENK_OK ||
          (f.dwPrivateKeyRequired == 1 && CheckPrivateKey(cert) != VENK_OK)) {
        TraceStep(u"FilterCertificates", u"Certificate skipped");
        continue;
      }
      // Duplicated so that out keeps its own reference, independent of the candidates list.
      out.emplace_back(CertDuplicateCertificateContext(cert));
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    VENK_TRACE_FAILURE(u"FilterCertificates", u"New Memory", u"push_back", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  return VENK_OK;
}

HRESULT FilterCertificatesfromLocalStore(const CERT_FILTER_CONDITION* filter, CertList& out) {
  TraceHelper scope(u"FilterCertificatesfromLocalStore");
  CertList all;
  HRESULT hr = ExtractCertificatesFromLocalStore(all);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(u"FilterCertificatesfromLocalStore", u"ExtractCertificatesFromLocalStore",
                       u"FAILED(hResult)", hr);
    // out is cleared on either failure, so a caller never sees a partial result.
    out.clear();
    return hr;
  }
  hr = FilterCertificates(filter, out, all);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(u"FilterCertificatesfromLocalStore", u"FilterCertificates",
                       u"FAILED(hResult)", hr);
    out.clear();
  }
  return hr;
}

// A failed sync is only traced; the caller goes on reading the store as it stands.
void SyncTokenCertificatesBeforeReading(LPCWSTR operation) {
  // The personal store offers the tokens present now: their certificates
  // come in, those of tokens that are gone leave.
  if (DWORD err = SyncTokenCertificates(nullptr, nullptr))
    VENK_TRACE_FAILURE(operation, u"SyncTokenCertificates", u"0 != dwError",
                       ResultFromCode(static_cast<int32_t>(err)));
}

// Shared with the container walk, which applies the same field tests.
HRESULT CheckCertificateFields(PCCERT_CONTEXT cert, const CERT_FILTER_CONDITION* filter) {
  // Parses the alternatives on each call, and unlike FilterCertificates it catches no
  // std::bad_alloc from parsing.
  const CERT_FILTER_CONDITION none{};
  const CERT_FILTER_CONDITION& f = filter ? *filter : none;
  std::vector<std::u16string> subjects, issuers;
  ParseFilters(f.pwszSubjectFilter, subjects);
  ParseFilters(f.pwszIssuerFilter, issuers);
  return RunFieldTests(cert, f, subjects, issuers);
}
