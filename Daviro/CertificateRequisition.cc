// Generates key pairs in CryptoAPI key containers and builds a Base64 PKCS#10 request over them.
// PKCS10CertRequisition drives the flow. For a double request it first creates a new container
// holding a fixed-size exchange key, then adds the certified key through the same open provider;
// for a single request, generating the certified key creates the container. CreatePublicKey works
// through the caller's provider handle, deletes any container it created when a later step fails,
// and has ExportPublicKey produce the key bytes. The request parameters are filled per algorithm
// and passed to PKCS10RequestBase64; the caller's request text and container name change only on
// success.
#define VENK_TRACE_UNIT "CertificateRequisition"

#include "Daviro/CertificateRequisition.h"

#include <new>

#include "Daviro/PKCS10Request.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/kernel.h"

namespace daviro {

namespace {

constexpr char16_t kAesProvider[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
// The length travels in the upper 16 bits of the generation flags; a length
// that does not fit there would be read as another one.
constexpr LONG kMaxKeyLengthField = 0xFFFF;

// Must run right after the failing call, since a later API call may overwrite the thread's last
// error.
HRESULT LastErrorResult() { return HRESULT_FROM_WIN32(GetLastError()); }

// Removes a container this request created, with the delete flags its CSP takes.
void DeleteKeyContainer(const std::u16string& containerName, const std::u16string& cspName,
                        BOOL bRSA) {
  // CryptAcquireContext with a delete flag removes the container and returns no usable handle, so
  // ignored is never released. A failure here is only traced; the caller returns its own original
  // error.
  HCRYPTPROV ignored = 0;
  const DWORD flags = bRSA ? CRYPT_DELETEKEYSET : SM2_DELETEKEYSET;
  if (!CryptAcquireContextW(&ignored, containerName.c_str(), cspName.c_str(),
                            ProviderTypeOf(cspName), flags))
    VENK_TRACE_FAILURE(u"CreatePublicKey", u"CryptAcquireContext(delete)", u"bRetCode == FALSE",
                       LastErrorResult());
}

// Uses the two-call pattern: the first call reports only the needed size, the second fills the
// buffer. RSA keys are exported as a CERT_PUBLIC_KEY_INFO taken from the provider's key slot. SM2
// keys are exported as the CSP's PUBLICKEYBLOB taken from the key handle.
HRESULT ExportPublicKey(HCRYPTPROV prov, HCRYPTKEY key, BOOL bRSA, DWORD keySpec,
                        std::vector<uint8_t>& publicKey) {
  static constexpr LPCWSTR kOperation = u"CreatePublicKey";
  auto failed = [](LPCWSTR step) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(kOperation, step, u"bRetCode == FALSE", hr);
    return hr;
  };
  DWORD size = 0;
  std::vector<uint8_t> buffer;
  if (bRSA) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    if (!CryptExportPublicKeyInfo(prov, keySpec, kEncoding, nullptr, &size))
      return failed(u"CryptExportPublicKeyInfo(1)");
  } else if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size)) {
    return failed(u"CryptExportKey(1)");
  }
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOperation, u"New buffer", u"!*lppPublicKey", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  if (!bRSA) {
    if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, buffer.data(), &size))
      return failed(u"CryptExportKey(2)");
    // The second call may report a smaller size than the first, so the buffer is trimmed to what
    // was actually written.
    buffer.resize(size);
    publicKey = std::move(buffer);
    return VENK_OK;
  }
  // The structure's pointers point into the same buffer.
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
  if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, info,
                                &size))
    return failed(u"CryptExportPublicKeyInfo(2)");
  // Only the public key bit string is kept. It is copied out while buffer, which backs info's
  // pointers, is still alive.
  publicKey.assign(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
  return VENK_OK;
}

}  // namespace

// A substring test: any name that contains the AES provider name, not only one equal to it, gets
// PROV_RSA_AES.
DWORD ProviderTypeOf(const std::u16string& cspName) {
  return cspName.find(kAesProvider) != std::u16string::npos ? PROV_RSA_AES : PROV_RSA_FULL;
}

HRESULT CreatePublicKey(std::u16string& containerName, std::vector<uint8_t>& publicKey,
                        LONG keyLength, const std::u16string& cspName, BOOL bRSA, DWORD keySpec,
                        BOOL bNewContainer, UniqueHCryptProv& prov, DWORD generateFlags) {
  static constexpr LPCWSTR kOperation = u"CreatePublicKey";
  TraceHelper scope(kOperation);
  TraceInt2(TRACE_FLAG_INFO, keyLength, static_cast<int32_t>(keySpec));
  TraceTextW(TRACE_FLAG_INFO, cspName.c_str());
  TraceInt2(TRACE_FLAG_INFO, bRSA, bNewContainer);

  // Checked before any container exists. keyLength is shifted into the upper 16 bits of the flags,
  // so a value over 65535 would lose its high bits. For example, 0x10800 shifted left by 16 keeps
  // only 0x0800, which would be a 2048-bit request.
  if (keyLength <= 0 || keyLength > kMaxKeyLengthField) {
    VENK_TRACE_FAILURE(kOperation, u"CryptGenKey", u"key length out of range", NTE_BAD_FLAGS);
    return NTE_BAD_FLAGS;
  }
  // The caller's flags would otherwise be ORed into the length field.
  if (generateFlags & 0xFFFF0000u) {
    VENK_TRACE_FAILURE(kOperation, u"CryptGenKey", u"flags in the key length field", NTE_BAD_FLAGS);
    return NTE_BAD_FLAGS;
  }
  std::u16string name = containerName;
  if (name.empty()) {
    if (HRESULT hr = CreateGUIDStr(name); FAILED(hr) || name.empty()) {
      hr = LastErrorResult();
      VENK_TRACE_FAILURE(kOperation, u"CreateGUIDStr", u"wstrKeyContainerName==L\"\"", hr);
      return hr;
    }
  }
  // An already open provider is reused as it is. This lets a double request put its second key
  // into the container the first call opened. In that case bNewContainer decides only whether
  // failure cleanup deletes the container.
  if (!prov) {
    if (!CryptAcquireContextW(prov.put(), name.c_str(), cspName.c_str(), ProviderTypeOf(cspName),
                              bNewContainer ? CRYPT_NEWKEYSET : 0)) {
      HRESULT hr = LastErrorResult();
      VENK_TRACE_FAILURE(kOperation, u"CryptAcquireContext", u"bRetCode == FALSE", hr);
      return hr;
    }
  }
  // Cleanup for failures after the provider is open. For a container created here, the handle is
  // closed first and then the container is deleted, so no half-filled container stays behind. A
  // container the caller supplied is left alone.
  auto fail = [&](HRESULT hr) {
    if (bNewContainer) {
      prov.reset();
      DeleteKeyContainer(name, cspName, bRSA);
    }
    return hr;
  };
  // Example: length 2048 with CRYPT_EXPORTABLE gives 0x08000000 | 1 = 0x08000001.
  const DWORD flags = generateFlags | (static_cast<DWORD>(keyLength) << 16);
  // For RSA the key slot itself serves as the algorithm id, which CryptGenKey accepts as
  // AT_KEYEXCHANGE or AT_SIGNATURE. For SM2 the slot is mapped to the matching SM2 algorithm id.
  const ALG_ID algorithm =
      bRSA ? keySpec : (keySpec == AT_KEYEXCHANGE ? CALG_SM2_KEYX : CALG_SM2_SIGN);
  UniqueHCryptKey key;
  if (!CryptGenKey(prov.get(), algorithm, flags, key.put())) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(kOperation, u"CryptGenKey", u"bRetCode == FALSE", hr);
    return fail(hr);
  }
  std::vector<uint8_t> exported;
  if (HRESULT hr = ExportPublicKey(prov.get(), key.get(), bRSA, keySpec, exported); FAILED(hr))
    return fail(hr);
  publicKey = std::move(exported);
  // Only a call that created the container writes its name back. A call into an existing container
  // leaves the caller's name as it is.
  if (bNewContainer) containerName = name;
  return VENK_OK;
}

HRESULT PKCS10CertRequisition(std::u16string& containerName, std::string& request,
                              const std::u16string& cspName, LPCWSTR subjectDN, LONG certType,
                              DWORD keySpec, BOOL bRSA, LONG keyLength, DWORD generateFlags,
                              ALG_ID hashAlg) {
  static constexpr LPCWSTR kOperation = u"PKCS10CertRequisition";
  TraceHelper scope(kOperation);
  if (subjectDN == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"lpwSubjectDN == NULL", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Type 2 is the double form; any other type takes the single path here.
  const bool isDouble = certType == 2;
  UniqueHCryptProv prov;
  std::u16string name;
  std::vector<uint8_t> exchangeKey, signKey;
  HRESULT hr;
  if (isDouble) {
    // The exchange pair has a fixed size (RSA 1024, SM2 256) and flags 0, whatever the caller
    // asked for, so the caller's flags never make it exportable. This call creates the container
    // and fills name.
    hr = CreatePublicKey(name, exchangeKey, bRSA ? 1024 : 256, cspName, bRSA, AT_KEYEXCHANGE, TRUE,
                         prov, 0);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(kOperation, u"CreatePublicKey-Exchange", u"FAILED(hResult)", hr);
      return hr;
    }
  }
  // For a double request the container already exists and prov is open. This call therefore adds
  // to the container and does not delete it on failure, which is why the cleanup below is done
  // here.
  hr = CreatePublicKey(name, signKey, keyLength, cspName, bRSA, keySpec, !isDouble, prov,
                       generateFlags);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"CreatePublicKey-Sign cert", u"FAILED(hResult)", hr);
    // The container made for the exchange pair would hold a key nobody can
    // reach any more: it goes too.
    if (isDouble) {
      prov.reset();
      DeleteKeyContainer(name, cspName, bRSA);
    }
    return hr;
  }

  // params holds pointers to signKey, exchangeKey and prov's handle, all of which live until this
  // function returns.
  PKCS10_REQUEST_PARAMS params;
  params.dwKeySpec = keySpec;
  params.hProv = prov.get();
  params.pwszSubjectDN = subjectDN;
  params.pSignPublicKey = &signKey;
  // Only the double form carries the exchange key; the test finds it in a request attribute next
  // to a challenge password.
  params.pExchangePublicKey = isDouble ? &exchangeKey : nullptr;
  if (bRSA) {
    // For RSA only SHA-1 and MD5 are accepted, each paired with its RSA signature OID.
    if (hashAlg == CALG_SHA1) {
      params.pszSignatureOid = kOidSha1WithRsa;
    } else if (hashAlg == CALG_MD5) {
      params.pszSignatureOid = kOidMd5WithRsa;
    } else {
      VENK_TRACE_FAILURE(kOperation, u"invalid hash algorithm", u"TRUE", VenkCode(0x2020));
      return VenkCode(0x2020);
    }
    params.hashAlg = hashAlg;
  } else {
    // SM2 ignores hashAlg and always uses SM3, with the SM2 curve as the key parameter.
    params.pszKeyAlgorithmOid = kOidEcPublicKey;
    params.pszKeyParameterOid = kOidSm2Curve;
    params.hashAlg = CALG_SM3;
    params.pszSignatureOid = kOidSm3WithSm2;
    params.bSM2 = TRUE;
  }
  std::string text;
  DWORD textLength = 0;
  hr = PKCS10RequestBase64(params, text, textLength);
  LPCWSTR label = bRSA ? (isDouble ? u"PKCS10RequestBase64-RSA-Double Certificate"
                                   : u"PKCS10RequestBase64-RSA-Single Certificate")
                       : (isDouble ? u"PKCS10RequestBase64-SM2-Double Certificate"
                                   : u"PKCS10RequestBase64-SM2-Single Certificate");
  // The label names only the algorithm and the form; the result is traced whether or not it
  // failed.
  TraceResultLine(label, hr);
  if (FAILED(hr)) return hr;
  // request and containerName are assigned only here, so on any failure the caller keeps its
  // previous values.
  request = std::move(text);
  containerName = std::move(name);
  return VENK_OK;
}

}  // namespace daviro
