/*
 * Finds certificates that live only in CSP key containers, stored as a key's KP_CERTIFICATE
 * parameter, and collects them as owned records. FilterUnregisteredCertificatesfromCSP takes a
 * "||" list of CSP names, or asks GetAllCSPName for every installed one. It passes each CSP to
 * FilterUnregisteredCertificatesfromSpecifiedCSP, which enumerates the containers and tries both
 * key specs of each through CollectContainerKey. GetUnregisteredCertfromContainer reads and
 * decodes the certificate and rejects it when the platform can already reach its private key.
 * CertCreateUnregisteredCertContext builds the record, and UniqueUnregisteredCert frees it through
 * CertFreeUnregisteredCertContext.
 */
#include "certificates/ContainerCerts.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "certificates/CertShared.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/advapi.h"
#include "platform/handles.h"
#include "platform/kernel.h"

#define VENK_TRACE_UNIT "Misc"

namespace {

// Non-empty and short enough for a record's name field.
bool FitsRecord(const char16_t* name) {
  if (name == nullptr || name[0] == u'\0') return false;
  // The limit is strictly below kUnregisteredNameChars so the terminator still fits. A 259-unit
  // name passes and a 260-unit name fails.
  return std::u16string_view(name).size() < kUnregisteredNameChars;
}

// A name field up to its terminator, or the whole field when it has none.
std::u16string FieldText(const char16_t (&field)[kUnregisteredNameChars]) {
  std::u16string_view all(field, kUnregisteredNameChars);
  // find returns npos when the field has no terminator, so substr keeps all 260 units. The create
  // call then rejects the name, because 260 is not below the limit.
  return std::u16string(all.substr(0, all.find(u'\0')));
}

bool NonEmpty(const char16_t* name) { return name != nullptr && name[0] != u'\0'; }

// The personal store's context of the same certificate, or null. A freshly
// decoded certificate has no properties, so its registration (the store's
// key-provider record) can only be found there.
UniqueCertContext FindInPersonalStore(PCCERT_CONTEXT cert) {
  // If the store cannot be read, the result is null and the caller tests the bare decoded
  // certificate instead.
  CertList all;
  if (FAILED(ExtractCertificatesFromLocalStore(all))) return nullptr;
  for (UniqueCertContext& candidate : all) {
    // The sizes are compared first so that std::equal never reads past the candidate's encoding.
    // Candidates that do not match are freed when `all` goes out of scope.
    if (candidate->cbCertEncoded == cert->cbCertEncoded &&
        std::equal(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded,
                   candidate->pbCertEncoded))
      return std::move(candidate);
  }
  return nullptr;
}

// Reads and filters the certificate of one key of one container; a record is
// appended only when it passes.
void CollectContainerKey(const char16_t* csp, const char16_t* container, DWORD keySpec,
                         const CERT_FILTER_CONDITION* filter, UnregisteredCertList& out) {
  UniqueUnregisteredCert record;
  HRESULT hr = GetUnregisteredCertfromContainer(csp, container, keySpec, record);
  // A failure here is traced and swallowed, so one empty key slot or one registered certificate
  // does not stop the container walk.
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(u"FilterUnregisteredCertificatesfromSpecifiedCSP",
                       u"GetUnregisteredCertfromContainer", u"FAILED(hResult)", hr);
    return;
  }
  if (CheckUnregisteredCertficate(record->pCertContext, filter) != VENK_OK) {
    TraceStep(u"FilterUnregisteredCertificatesfromSpecifiedCSP", u"Certificate skipped");
    return;
  }
  // push_back may throw bad_alloc, which FilterUnregisteredCertificatesfromSpecifiedCSP catches.
  // Until the move succeeds, `record` still owns the record and frees it.
  out.push_back(std::move(record));
}

}  // namespace

void CertFreeUnregisteredCertContext(UNREGISTERED_CERT_CONTEXT* record) {
  TraceHelper scope(u"CertFreeUnregisteredCertContext");
  if (record == nullptr) return;
  // This releases the single reference that CertCreateUnregisteredCertContext took with
  // CertDuplicateCertificateContext.
  CertFreeCertificateContext(record->pCertContext);
  delete record;
}

HRESULT CertCreateUnregisteredCertContext(const char16_t* containerName, const char16_t* cspName,
                                          PCCERT_CONTEXT cert, DWORD keySpec,
                                          UniqueUnregisteredCert& out) {
  TraceHelper scope(u"CertCreateUnregisteredCertContext");
  // Validation happens before allocation, so on any failure `out` keeps whatever it held.
  if (cert == nullptr || !FitsRecord(cspName) || !FitsRecord(containerName)) {
    VENK_TRACE_FAILURE(u"CertCreateUnregisteredCertContext", u"Check parameter",
                       u"Missing certificate or name", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // The {} zeroes both name arrays. Because each copy below writes at most 259 units, the units
  // after every name stay zero and act as its terminator.
  auto* record = new (std::nothrow) UNREGISTERED_CERT_CONTEXT{};
  if (record == nullptr) {
    VENK_TRACE_FAILURE(u"CertCreateUnregisteredCertContext", u"New Memory",
                       u"NULL == pUnregisteredCertContext", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  std::u16string_view(cspName).copy(record->wszCSPName, kUnregisteredNameChars - 1);
  std::u16string_view(containerName).copy(record->wszContainerName, kUnregisteredNameChars - 1);
  record->dwKeySpec = keySpec;
  // The record holds its own reference, so the caller may free `cert` right away.
  record->pCertContext = CertDuplicateCertificateContext(cert);
  // reset frees any record that `out` held before.
  out.reset(record);
  return VENK_OK;
}

HRESULT CertDuplicateUnregisteredCertContext(const UNREGISTERED_CERT_CONTEXT* record,
                                             UniqueUnregisteredCert& out) {
  TraceHelper scope(u"CertDuplicateUnregisteredCertContext");
  if (record == nullptr) {
    VENK_TRACE_FAILURE(u"CertDuplicateUnregisteredCertContext", u"Check parameter",
                       u"NULL == pUnregisteredCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // The create call validates the names; a field may lack its terminator.
  const std::u16string csp = FieldText(record->wszCSPName);
  const std::u16string container = FieldText(record->wszContainerName);
  // The create call takes the container name first and the CSP name second, the reverse of this
  // record's field order.
  HRESULT hr = CertCreateUnregisteredCertContext(container.c_str(), csp.c_str(),
                                                 record->pCertContext, record->dwKeySpec, out);
  if (FAILED(hr))
    VENK_TRACE_FAILURE(u"CertDuplicateUnregisteredCertContext",
                       u"CertCreateUnregisteredCertContext", u"FAILED(hResult)", hr);
  return hr;
}

void RemoveAllUnregisteredCertificates(UnregisteredCertList& list) {
  TraceHelper scope(u"RemoveAllUnregisteredCertificates");
  // Destroying each unique_ptr frees each record through UnregisteredCertFreer.
  list.clear();
}

HRESULT GetUnregisteredCertfromContainer(const char16_t* cspName, const char16_t* containerName,
                                         DWORD keySpec, UniqueUnregisteredCert& out) {
  TraceHelper scope(u"GetUnregisteredCertfromContainer");
  constexpr const char16_t* kOp = u"GetUnregisteredCertfromContainer";
  if (!NonEmpty(cspName) || !NonEmpty(containerName)) {
    VENK_TRACE_FAILURE(kOp, u"Check parameter", u"Empty CSP or container name", E_INVALIDARG);
    return E_INVALIDARG;
  }
  UniqueHCryptProv prov;
  // Flags 0 opens an existing container without creating one. An unknown CSP or a missing
  // container fails here with the platform's error code.
  if (!CryptAcquireContextW(prov.put(), containerName, cspName, PROV_RSA_FULL, 0)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOp, u"CryptAcquireContextW", u"FALSE == bResult", hr);
    return hr;
  }
  UniqueHCryptKey key;
  // A container with no key of this spec fails here, for example a key-exchange request on a
  // signature-only container.
  if (!CryptGetUserKey(prov.get(), keySpec, key.put()) || !key) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOp, u"CryptGetUserKey", u"FALSE == bResult", hr);
    return hr;
  }
  DWORD size = 0;
  // This is a size query with a null buffer. A zero size counts as failure even when the call
  // reports success.
  if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0) || size == 0) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOp, u"CryptGetKeyParam(size)", u"0 == dwCertSize", hr);
    return hr;
  }
  std::vector<BYTE> encoded;
  try {
    // The buffer gets one zeroed byte more than the reported size.
    encoded.assign(size + 1, 0);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOp, u"New Memory", u"NULL == pbCertData", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  // The second call overwrites `size` with the real length, and only that many bytes are decoded.
  if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, encoded.data(), &size, 0) || size == 0) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOp, u"CryptGetKeyParam", u"0 == dwCertSize", hr);
    return hr;
  }
  UniqueCertContext cert(CertCreateCertificateContext(kCertEncoding, encoded.data(), size));
  if (!cert) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOp, u"CertCreateCertificateContext", u"NULL == pCertContext", hr);
    return hr;
  }
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE other = 0;
  DWORD otherSpec = 0;
  BOOL callerFree = FALSE;
  UniqueCertContext registered = FindInPersonalStore(cert.get());
  // The store copy is preferred because it carries the key-provider record. If the private key can
  // be acquired from either one, the certificate counts as registered. A store copy whose record
  // names a missing container fails to acquire, so that certificate stays unregistered.
  if (CryptAcquireCertificatePrivateKey(registered ? registered.get() : cert.get(), 0, nullptr,
                                        &other, &otherSpec, &callerFree)) {
    // The handle is released only when the platform says the caller owns it.
    if (callerFree) CryptReleaseContext(other, 0);
    VENK_TRACE_FAILURE(kOp, u"CryptAcquireCertificatePrivateKey", u"Registered certificate",
                       VENK_E_CERT_REGISTERED);
    return VENK_E_CERT_REGISTERED;
  }
  // `out` is written only after every check has passed.
  HRESULT hr = CertCreateUnregisteredCertContext(containerName, cspName, cert.get(), keySpec, out);
  if (FAILED(hr))
    VENK_TRACE_FAILURE(kOp, u"CertCreateUnregisteredCertContext", u"FAILED(hResult)", hr);
  return hr;
}

HRESULT CheckUnregisteredCertficate(PCCERT_CONTEXT cert, const CERT_FILTER_CONDITION* filter) {
  TraceHelper scope(u"CheckUnregisteredCertficate");
  // Any non-OK result from the field checks becomes E_FAIL.
  if (CheckCertificateFields(cert, filter) != VENK_OK) return E_FAIL;
  return VENK_OK;
}

HRESULT FilterUnregisteredCertificatesfromSpecifiedCSP(const char16_t* cspName,
                                                       const CERT_FILTER_CONDITION* filter,
                                                       UnregisteredCertList& out) {
  TraceHelper scope(u"FilterUnregisteredCertificatesfromSpecifiedCSP");
  constexpr const char16_t* kOp = u"FilterUnregisteredCertificatesfromSpecifiedCSP";
  if (!NonEmpty(cspName)) {
    VENK_TRACE_FAILURE(kOp, u"Check parameter", u"Empty CSP name", E_INVALIDARG);
    return E_INVALIDARG;
  }
  UniqueHCryptProv prov;
  // CRYPT_VERIFYCONTEXT with a null container opens the provider without a keyset, which is enough
  // to enumerate containers.
  if (!CryptAcquireContextW(prov.put(), nullptr, cspName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOp, u"CryptAcquireContextW", u"FALSE == bResult", hr);
    return hr;
  }
  DWORD longest = 0;
  // With a null buffer and CRYPT_FIRST, the call reports the longest container name length in
  // `longest`. The loop below starts again from CRYPT_FIRST.
  if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST)) {
    // A CSP without containers says so here.
    if (GetLastError() == ERROR_NO_MORE_ITEMS) return VENK_OK;
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOp, u"CryptGetProvParam(PP_ENUMCONTAINERS)", u"FALSE == bResult", hr);
    return hr;
  }
  std::vector<char> name;
  try {
    // Widening to size_t keeps longest + 1 from wrapping when longest is the largest DWORD.
    name.assign(size_t{longest} + 1, '\0');
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOp, u"New Memory", u"NULL == pszContainerName", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  // Any failed call ends the walk, whether it is the end of the list or an error partway through,
  // and the function still returns VENK_OK.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    // Zeroing the buffer and resetting `length` on every pass keeps the tail of a longer earlier
    // name out of a shorter one. The call overwrites `length` each time.
    std::fill(name.begin(), name.end(), '\0');
    DWORD length = longest + 1;
    if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()),
                           &length, flags))
      break;
    name.back() = '\0';  // the last byte always terminates the name
    std::u16string wide;
    int32_t units = 0;
    // A name that cannot be converted aborts this CSP. Records appended before it stay in `out`.
    if (HRESULT hr = UTF8ToUTF16(name.data(), wide, units); FAILED(hr)) {
      VENK_TRACE_FAILURE(kOp, u"UTF8ToUTF16", u"FAILED(hResult)", hr);
      return hr;
    }
    try {
      // Key exchange is tried before signature, so within one container its record comes first.
      // Each key is tested on its own.
      CollectContainerKey(cspName, wide.c_str(), AT_KEYEXCHANGE, filter, out);
      CollectContainerKey(cspName, wide.c_str(), AT_SIGNATURE, filter, out);
    } catch (const std::bad_alloc&) {
      VENK_TRACE_FAILURE(kOp, u"New Memory", u"push_back", E_OUTOFMEMORY);
      return E_OUTOFMEMORY;
    }
  }
  TraceStep(kOp, u"CryptGetProvParam(PP_ENUMCONTAINERS) done");
  return VENK_OK;
}

HRESULT FilterUnregisteredCertificatesfromCSP(const char16_t* cspNameList,
                                              const CERT_FILTER_CONDITION* filter,
                                              UnregisteredCertList& out) {
  TraceHelper scope(u"FilterUnregisteredCertificatesfromCSP");
  constexpr const char16_t* kOp = u"FilterUnregisteredCertificatesfromCSP";
  std::u16string all;
  if (cspNameList == nullptr) {
    if (HRESULT hr = GetAllCSPName(all); FAILED(hr)) {
      VENK_TRACE_FAILURE(kOp, u"GetAllCSPName", u"FAILED(hResult)", hr);
      // `out` is cleared on failure, including any records the caller had put there before.
      RemoveAllUnregisteredCertificates(out);
      return hr;
    }
    cspNameList = all.c_str();
  }
  try {
    std::vector<std::u16string> names;
    SplitStrings(cspNameList, names);
    for (const std::u16string& name : names) {
      // The platform's own CSPs register their certificates in stores.
      if (name.find(u"Microsoft") != std::u16string::npos) {
        TraceStep(kOp, u"Skip Microsoft CSP");
        continue;
      }
      // A failing CSP is traced and passed over, so "P9||P2" still yields P2's records and the
      // call returns VENK_OK.
      if (HRESULT hr = FilterUnregisteredCertificatesfromSpecifiedCSP(name.c_str(), filter, out);
          FAILED(hr))
        VENK_TRACE_FAILURE(kOp, u"FilterUnregisteredCertificatesfromSpecifiedCSP",
                           u"FAILED(hResult)", hr);
    }
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOp, u"New Memory", u"push_back", E_OUTOFMEMORY);
    // On allocation failure every record is dropped, including records from CSPs that had already
    // been searched.
    RemoveAllUnregisteredCertificates(out);
    return E_OUTOFMEMORY;
  }
  return VENK_OK;
}

HRESULT GetAllCSPName(std::u16string& out) {
  TraceHelper scope(u"GetAllCSPName");
  std::u16string names;
  try {
    for (DWORD index = 0;; ++index) {
      DWORD type = 0, size = 0;
      // An index whose size query fails for any reason other than the end of the list is traced
      // and skipped.
      if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size)) {
        if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
        VENK_TRACE_FAILURE(u"GetAllCSPName", u"CryptEnumProvidersW(size)", u"FALSE == bResult",
                           LastResult());
        continue;
      }
      // The size is in bytes. For example, 20 bytes gives 10 units plus one spare zero unit.
      std::u16string name(size / sizeof(char16_t) + 1, u'\0');
      if (!CryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &size)) {
        HRESULT hr = LastResult();
        VENK_TRACE_FAILURE(u"GetAllCSPName", u"CryptEnumProvidersW", u"FALSE == bResult", hr);
        // A failure of the second call aborts the whole listing, and `out` is left unchanged.
        return hr;
      }
      // Trims the string to the length of the actual name, removing the terminator and any spare
      // units.
      name.resize(std::char_traits<char16_t>::length(name.c_str()));
      // The separator goes only between names, so with no providers the result is an empty string.
      if (!names.empty()) names += u"||";
      names += name;
    }
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"GetAllCSPName", u"New Memory", u"NULL == pwszCSPNames", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  // `out` is replaced, not appended to, and only on success.
  out = std::move(names);
  return VENK_OK;
}
