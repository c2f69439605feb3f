// Implements the enrollment agent's operations: each checks and trims its text arguments, then
// either stores a session choice (CSP name, key length, key algorithm) or hands the stored choices
// to the certificate helpers for import, request generation or inventory. VENK_SetCSPInfo and
// VENK_SetKeyAlgorithm must run before the import and request calls, which read m_wstrCSPName,
// m_nKeyLength and m_wstrKeyAlgorithm as they stand, empty or zero if never set. A successful
// request and every encryption import write m_wstrContainerName, which VENK_GetContainer returns.
// Every operation but VENK_GetVersion and GetLastErrorDesc stores its result in m_hrLastError,
// which GetLastErrorDesc turns into text.
#define VENK_TRACE_UNIT "CryptoAgent"

#include "Daviro/CryptoAgent.h"

#include "Daviro/CertificateInventory.h"
#include "Daviro/CertificateRequisition.h"
#include "Daviro/ImportEncryptCert.h"
#include "certificates/CertFilters.h"
#include "certificates/CertShared.h"
#include "certificates/ContainerCerts.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/advapi.h"
#include "platform/handles.h"
#include "platform/kernel.h"

namespace daviro {

namespace {

// The tests see these as 0xA0072400 and 0xA0072401, described as an unsupported key length and an
// invalid key algorithm.
constexpr HRESULT kKeyLengthNotSupported = VenkCode(0x2400);
constexpr HRESULT kInvalidKeyAlgorithm = VenkCode(0x2401);

// Spaces (U+0020 only) off both ends.
std::u16string Trimmed(std::u16string_view text) {
  // Only U+0020 is removed, so tabs survive: u"  \tVendor  " gives first 2 and last 7, hence
  // substr(2, 6) = "\tVendor". Empty input or spaces alone give an empty string.
  const size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return {};
  const size_t last = text.find_last_not_of(u' ');
  return std::u16string(text.substr(first, last - first + 1));
}

// upper must already be upper-case ASCII: only a to z in text are folded, by subtracting 32, so
// "rsa" matches "RSA". A length mismatch returns false at once, so "RSA2048" never matches "RSA".
bool EqualsNoCase(std::u16string_view text, std::u16string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i] >= u'a' && text[i] <= u'z' ? char16_t(text[i] - 32) : text[i];
    if (c != upper[i]) return false;
  }
  return true;
}

// Null and zero-length both count as empty; text of spaces alone does not, so a caller that cares
// must trim and test again.
bool Empty(LPCWSTR text) { return text == nullptr || *text == 0; }

}  // namespace

// Looks the module up by the address of a function-local static, which lies inside the image that
// holds this code.
HMODULE CCryptoAgent::OwnModule() {
  static const int anchor = 0;
  return GetModuleHandleFromAddress(&anchor);
}

CCryptoAgent::CCryptoAgent() { TraceHelper scope(u"CCryptoAgent::CCryptoAgent"); }

CCryptoAgent::~CCryptoAgent() { TraceHelper scope(u"CCryptoAgent::~CCryptoAgent"); }

// cspList is replaced only on success; on failure the caller's text stays and only m_hrLastError
// records the code.
HRESULT CCryptoAgent::VENK_GetCSPInfo(std::u16string& cspList) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::VENK_GetCSPInfo";
  TraceHelper scope(kOperation);
  std::u16string names;
  HRESULT hr = GetAllCSPName(names);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"GetAllCSPName.", u"FAILED(hResult)", hr);
  } else {
    TraceStep(kOperation, u"GetAllCSPName.");
    TraceTextW(TRACE_FLAG_INFO, names.c_str());
    cspList = std::move(names);
  }
  m_hrLastError = hr;
  return hr;
}

HRESULT CCryptoAgent::VENK_SetCSPInfo(LONG nKeyLength, LPCWSTR bstrCSPName,
                                      VARIANT_BOOL& bSuccess) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::VENK_SetCSPInfo";
  TraceHelper scope(kOperation);
  TraceInt(TRACE_FLAG_INFO, nKeyLength);
  // Each refusal traces the step, records hr as the last error and returns it, leaving bSuccess,
  // the stored name and the key length as they were.
  auto fail = [&](LPCWSTR step, LPCWSTR reason, HRESULT hr) {
    VENK_TRACE_FAILURE(kOperation, step, reason, hr);
    m_hrLastError = hr;
    return hr;
  };
  if (Empty(bstrCSPName))
    return fail(u"Invalid parameter.", u"bstrCSPName == NULL || wcslen(bstrCSPName) == 0",
                E_INVALIDARG);
  TraceTextW(TRACE_FLAG_INFO, bstrCSPName);
  std::u16string name = Trimmed(bstrCSPName);
  // Tested after trimming, so a name of spaces alone is refused with E_INVALIDARG just like null
  // or empty.
  if (name.empty())
    return fail(u"CSP name cannot be NULL.", u"wstrCSPName.size() == 0", E_INVALIDARG);
  // Only the system's own providers are held to the lengths they can make.
  if (name.find(u"Microsoft") != std::u16string::npos) {
    // The match is case-sensitive, so "microsoft base" skips these checks and takes 3072. A name
    // with "Base" allows 512 or 1024; any other "Microsoft" name also allows 2048 and 4096, so 0
    // and 3072 fail. A vendor CSP accepts any length, even negative.
    if (name.find(u"Base") != std::u16string::npos) {
      if (nKeyLength != 512 && nKeyLength != 1024)
        return fail(u"key length doesnot support(base).", u"1", kKeyLengthNotSupported);
    } else if (nKeyLength != 512 && nKeyLength != 1024 && nKeyLength != 2048 &&
               nKeyLength != 4096) {
      return fail(u"key length doesnot support(non-base).", u"1", kKeyLengthNotSupported);
    }
  }
  // Only the first "&amp;" is decoded, after trimming: "A &amp; B &amp; C" becomes "A & B &amp;
  // C".
  if (size_t at = name.find(u"&amp;"); at != std::u16string::npos) name.replace(at, 5, u"&");
  // Name and length are committed together, only after every check has passed.
  m_nKeyLength = nKeyLength;
  m_wstrCSPName = std::move(name);
  bSuccess = VARIANT_TRUE;
  TraceStep(kOperation, u"Set CSP information.");
  m_hrLastError = VENK_OK;
  return VENK_OK;
}

HRESULT CCryptoAgent::VENK_SetKeyAlgorithm(LPCWSTR bstrKeyAlgorithm, VARIANT_BOOL& bSuccess) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::VENK_SetKeyAlgorithm";
  TraceHelper scope(kOperation);
  if (Empty(bstrKeyAlgorithm)) {
    VENK_TRACE_FAILURE(kOperation, u"Invalid parameter.",
                       u"bstrKeyAlgorithm == NULL || wcslen(bstrKeyAlgorithm) == 0", E_INVALIDARG);
    return m_hrLastError = E_INVALIDARG;
  }
  TraceTextW(TRACE_FLAG_INFO, bstrKeyAlgorithm);
  // The trimmed text is stored with its original case: "  SM2  " stores "SM2", "rsa" stores "rsa".
  // Spaces alone pass Empty but trim to nothing and fail with kInvalidKeyAlgorithm, not
  // E_INVALIDARG; a leading tab is not trimmed, so "\tRSA" is refused.
  std::u16string algorithm = Trimmed(bstrKeyAlgorithm);
  if (!EqualsNoCase(algorithm, u"RSA") && !EqualsNoCase(algorithm, u"SM2")) {
    VENK_TRACE_FAILURE(kOperation, u"key algorithm does not support.", u"1", kInvalidKeyAlgorithm);
    return m_hrLastError = kInvalidKeyAlgorithm;
  }
  m_wstrKeyAlgorithm = std::move(algorithm);
  bSuccess = VARIANT_TRUE;
  TraceStep(kOperation, u"Set key algorithm.");
  return m_hrLastError = VENK_OK;
}

HRESULT CCryptoAgent::VENK_ImportEncryptCert(LPCWSTR bstrEncryptedPrivateKey,
                                             LPCWSTR bstrEncryptPublicCert,
                                             LPCWSTR bstrContainerName,
                                             LONG nEncryptCertPrivateKeyFlags,
                                             VARIANT_BOOL& bSuccess) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::VENK_ImportEncryptCert";
  TraceHelper scope(kOperation);
  // The envelope holds ciphertexts only; its text may be logged.
  if (bstrEncryptedPrivateKey) TraceTextW(TRACE_FLAG_INFO, bstrEncryptedPrivateKey);
  if (bstrEncryptPublicCert) TraceTextW(TRACE_FLAG_INFO, bstrEncryptPublicCert);
  if (bstrContainerName) TraceTextW(TRACE_FLAG_INFO, bstrContainerName);
  TraceInt(TRACE_FLAG_INFO, nEncryptCertPrivateKeyFlags);
  // All three are tested before trimming, so text of spaces alone gets past this check and reaches
  // the import.
  if (Empty(bstrEncryptedPrivateKey) || Empty(bstrEncryptPublicCert) || Empty(bstrContainerName)) {
    VENK_TRACE_FAILURE(kOperation, u"Invalid parameter.",
                       u"bstrEncryptedPrivateKey == NULL || bstrP7Cert == NULL || "
                       u"bstrContainerName == NULL || 0 == wcslen(bstrEncryptedPrivateKey) || "
                       u"0 == wcslen(bstrP7Cert) || 0 == wcslen(bstrContainerName)",
                       E_INVALIDARG);
    return m_hrLastError = E_INVALIDARG;
  }
  // The envelope keeps its leading spaces: its first field may be padded with
  // them, and taking them away would move every field after it.
  std::u16string envelope = bstrEncryptedPrivateKey;
  // Only trailing spaces go. For spaces alone find_last_not_of returns npos, and npos + 1 wraps to
  // 0, so everything is erased; "  AB  " becomes "  AB".
  envelope.erase(envelope.find_last_not_of(u' ') + 1);
  const std::u16string cert = Trimmed(bstrEncryptPublicCert);
  // Stored before the import runs, so VENK_GetContainer returns this name even when
  // ImportEncryptCertEx fails.
  m_wstrContainerName = Trimmed(bstrContainerName);
  // The CSP, key algorithm and key length come from the earlier Set calls, empty or zero if those
  // were never made.
  HRESULT hr =
      ImportEncryptCertEx(m_wstrCSPName, m_wstrContainerName, m_wstrKeyAlgorithm, envelope, cert,
                          m_nKeyLength, static_cast<DWORD>(nEncryptCertPrivateKeyFlags));
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ImportEncryptCertEx", u"FAILED(hResult)", hr);
  } else {
    bSuccess = VARIANT_TRUE;
    hr = VENK_OK;
  }
  return m_hrLastError = hr;
}

HRESULT CCryptoAgent::VENK_ImportSignCert(LONG nCertType, LPCWSTR bstrSignCert,
                                          LPCWSTR bstrContainerName, VARIANT_BOOL& bSuccess) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::VENK_ImportSignCert";
  TraceHelper scope(kOperation);
  TraceInt(TRACE_FLAG_INFO, nCertType);
  if (bstrSignCert) TraceTextW(TRACE_FLAG_INFO, bstrSignCert);
  if (bstrContainerName) TraceTextW(TRACE_FLAG_INFO, bstrContainerName);
  if (Empty(bstrSignCert)) {
    VENK_TRACE_FAILURE(kOperation, u"bstrSignCert Invalid parameter.",
                       u"bstrSignCert == NULL || 0 == wcslen(bstrSignCert)", E_INVALIDARG);
    return m_hrLastError = E_INVALIDARG;
  }
  if (Empty(bstrContainerName)) {
    VENK_TRACE_FAILURE(kOperation, u"bstrContainerName Invalid parameter.",
                       u"bstrContainerName == NULL || 0 == wcslen(bstrContainerName)",
                       E_INVALIDARG);
    return m_hrLastError = E_INVALIDARG;
  }
  std::u16string cert = Trimmed(bstrSignCert);
  // Unlike the encryption import, this container name is used for this call only and does not
  // replace m_wstrContainerName.
  const std::u16string container = Trimmed(bstrContainerName);
  // Type 1 selects the key-exchange key; every other value, 2, 0 or negative, selects the
  // signature key.
  const DWORD keySpec = nCertType == 1 ? AT_KEYEXCHANGE : AT_SIGNATURE;
  HRESULT hr = ImportSignCert(m_wstrKeyAlgorithm, cert, keySpec, m_wstrCSPName, container);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ImportSignCert", u"FAILED(hResult)", hr);
  } else {
    bSuccess = VARIANT_TRUE;
    hr = VENK_OK;
  }
  return m_hrLastError = hr;
}

HRESULT CCryptoAgent::VENK_GetAllCertInfo(LPCWSTR bstrCSPName, std::u16string& certList) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::VENK_GetAllCertInfo";
  TraceHelper scope(kOperation);
  auto fail = [&](LPCWSTR step, HRESULT hr) {
    VENK_TRACE_FAILURE(kOperation, step, u"FAILED(hResult)", hr);
    return m_hrLastError = hr;
  };
  // As the signing kit's selection does: the inventory shows the tokens
  // present now.
  SyncTokenCertificatesBeforeReading(kOperation);
  UniqueCertStore store(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"My"));
  if (!store) return fail(u"CertOpenStore", LastResult());
  std::u16string inventory;
  if (HRESULT hr = GetAllRSACertificatesInfoinStore(store.get(), inventory); FAILED(hr))
    return fail(u"GetAllRSACertificatesInfoinStore", hr);
  // Without a CSP name the list is the store's RSA inventory alone; with one, the SM2 certificates
  // found in those CSPs' containers are appended.
  if (!Empty(bstrCSPName)) {
    TraceTextW(TRACE_FLAG_INFO, bstrCSPName);
    // Every SM2 certificate of the listed CSPs' containers.
    CERT_FILTER_CONDITION filter;
    filter.pszSignatureAlgPrefix = kSm2SignaturePrefix;
    UnregisteredCertList records;
    if (HRESULT hr = FilterUnregisteredCertificatesfromCSP(bstrCSPName, &filter, records);
        FAILED(hr))
      return fail(u"FilterUnregisteredCertificatesfromCSP", hr);
    if (!records.empty()) {
      std::u16string containers;
      if (HRESULT hr = GetAllCertificatesInfoUnregisteredCertSet(records, containers); FAILED(hr))
        return fail(u"GetAllCertificatesInfoUnregisteredCertSet", hr);
      // "||" is inserted only when both parts are non-empty, so no separator is added next to an
      // empty part.
      if (!inventory.empty() && !containers.empty()) inventory += u"||";
      inventory += containers;
    }
  }
  TraceTextW(TRACE_FLAG_INFO, inventory.c_str());
  // certList is replaced only here; every failure above returns first and leaves it untouched.
  certList = std::move(inventory);
  return m_hrLastError = VENK_OK;
}

HRESULT CCryptoAgent::VENK_GetContainer(std::u16string& containerName) {
  TraceHelper scope(u"CCryptoAgent::VENK_GetContainer");
  TraceTextW(TRACE_FLAG_INFO, m_wstrContainerName.c_str());
  // Empty until an encryption import or a successful request sets it; the call also resets the
  // last error to VENK_OK.
  containerName = m_wstrContainerName;
  return m_hrLastError = VENK_OK;
}

// Shared tail of both request operations. certType reaches PKCS10CertRequisition twice, once as
// LONG and once as DWORD.
HRESULT CCryptoAgent::Requisition(LPCWSTR operation, LPCWSTR subjectDN, LONG certType,
                                  LONG generateFlags, BOOL bRSA, ALG_ID hashAlg,
                                  std::u16string& request) {
  std::u16string container;
  std::string text;
  HRESULT hr = PKCS10CertRequisition(container, text, m_wstrCSPName, subjectDN, certType,
                                     static_cast<DWORD>(certType), bRSA, m_nKeyLength,
                                     static_cast<DWORD>(generateFlags), hashAlg);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, u"PKCS10CertRequisition FAILED", u"FAILED(hResult)", hr);
    // On failure the request is emptied and m_wstrContainerName keeps its previous value.
    request.clear();
  } else {
    TraceStep(operation, u"PKCS10CertRequisition");
    TraceTextW(TRACE_FLAG_INFO, container.c_str());
    m_wstrContainerName = std::move(container);
    // Base64 is ASCII: each character is one wide unit.
    request.assign(text.begin(), text.end());
    hr = VENK_OK;
  }
  return m_hrLastError = hr;
}

HRESULT CCryptoAgent::VENK_PKCS10CertRequisition(LPCWSTR bstrSubjectDN, LONG lCertType,
                                                 LONG nSignPrivateKeyGenerateFlags,
                                                 std::u16string& request) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::VENK_PKCS10CertRequisition";
  TraceHelper scope(kOperation);
  // Cleared first, so every early refusal below also leaves the request empty.
  request.clear();
  auto fail = [&](LPCWSTR step, LPCWSTR reason, HRESULT hr) {
    VENK_TRACE_FAILURE(kOperation, step, reason, hr);
    return m_hrLastError = hr;
  };
  if (Empty(bstrSubjectDN))
    return fail(u"Check Parameters(SubjectDN)",
                u"bstrSubjectDN == NULL || 0 == wcslen(bstrSubjectDN)", E_INVALIDARG);
  TraceTextW(TRACE_FLAG_INFO, bstrSubjectDN);
  TraceInt2(TRACE_FLAG_INFO, lCertType, nSignPrivateKeyGenerateFlags);
  // Checks run in this order: subject DN, then cert type (1 or 2 only), then the stored algorithm,
  // so a null DN is reported as E_INVALIDARG even when no algorithm was ever set.
  if (lCertType != 1 && lCertType != 2)
    return fail(u"Check Parameters(lCertType)", u"(1 != lCertType && 2 != lCertType)",
                E_INVALIDARG);
  BOOL bRSA;
  // Compared without case because the algorithm is stored as the caller typed it, e.g. "rsa"; if
  // never set it is empty and refused.
  if (EqualsNoCase(m_wstrKeyAlgorithm, u"RSA"))
    bRSA = TRUE;
  else if (EqualsNoCase(m_wstrKeyAlgorithm, u"SM2"))
    bRSA = FALSE;
  else
    return fail(u"Invalid key algorithm.", u"true", kInvalidKeyAlgorithm);
  return Requisition(kOperation, bstrSubjectDN, lCertType, nSignPrivateKeyGenerateFlags, bRSA,
                     CALG_SHA1, request);
}

HRESULT CCryptoAgent::VENK_PKCS10CertRequisitionwithMD5(LPCWSTR bstrSubjectDN, LONG lCertType,
                                                        LONG nSignPrivateKeyGenerateFlags,
                                                        std::u16string& request) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::VENK_PKCS10CertRequisitionwithMD5";
  TraceHelper scope(kOperation);
  request.clear();
  auto fail = [&](LPCWSTR step, LPCWSTR reason, HRESULT hr) {
    VENK_TRACE_FAILURE(kOperation, step, reason, hr);
    return m_hrLastError = hr;
  };
  // MD5 exists for RSA only; this check comes before the arguments'.
  if (!EqualsNoCase(m_wstrKeyAlgorithm, u"RSA"))
    return fail(u"Invalid key algorithm.", u"true", kInvalidKeyAlgorithm);
  if (Empty(bstrSubjectDN))
    return fail(u"Invalid parameter.", u"bstrSubjectDN == NULL || 0 == wcslen(bstrSubjectDN)",
                E_INVALIDARG);
  TraceTextW(TRACE_FLAG_INFO, bstrSubjectDN);
  TraceInt2(TRACE_FLAG_INFO, lCertType, nSignPrivateKeyGenerateFlags);
  if (lCertType != 1 && lCertType != 2)
    return fail(u"lCertType Invalid parameter.", u"TRUE", E_INVALIDARG);
  // bRSA is always TRUE here, since the check above admits RSA only.
  return Requisition(kOperation, bstrSubjectDN, lCertType, nSignPrivateKeyGenerateFlags, TRUE,
                     CALG_MD5, request);
}

// Touches neither the argument nor m_hrLastError, so a later GetLastErrorDesc still describes the
// operation before it.
HRESULT CCryptoAgent::VENK_GetVersion(std::u16string&) {
  TraceHelper scope(u"CCryptoAgent::VENK_GetVersion");
  return VENK_OK;
}

HRESULT CCryptoAgent::GetLastErrorDesc(std::u16string& description) {
  TraceHelper scope(u"CCryptoAgent::GetLastErrorDesc");
  // m_hrLastError is only read here, so repeated calls give the same description.
  description = GetErrorDescription(m_hrLastError, OwnModule());
  return VENK_OK;
}

}  // namespace daviro
