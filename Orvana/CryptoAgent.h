// The signing kit's agent: one per host process or plug-in object. It keeps
// the certificate the user selected and signs with it.
#pragma once

#include <string>
#include <string_view>

#include "certificates/ContainerCerts.h"
#include "foundation/ResultCodes.h"
#include "platform/handles.h"
#include "platform/types.h"

namespace orvana {

using ::VARIANT_BOOL;
using ::VARIANT_FALSE;
using ::VARIANT_TRUE;

struct CCryptoAgentTestAccess;

// Destroyed through its concrete type only, so it is final.
class CCryptoAgent final {
 public:
  CCryptoAgent();
  ~CCryptoAgent();
  CCryptoAgent(const CCryptoAgent&) = delete;
  CCryptoAgent& operator=(const CCryptoAgent&) = delete;

  // Selection and certificate fields (CryptoAgentSelect.cc).
  virtual HRESULT SelectCertificate(LPCWSTR SubjectDNFilter, LPCWSTR IssuerDNFilter,
                                    LPCWSTR SNFilter, LPCWSTR CSPNameList, VARIANT_BOOL& bSelected);
  virtual HRESULT GetSignCertInfo(LPCWSTR bstrInfoType, std::u16string& text);

  // Signing with the selection (CryptoAgentSign.cc, CryptoAgentSM2.cc). The
  // result is one line of Base64; it is empty whenever the call fails.
  virtual HRESULT SignMsgPKCS7(LPCWSTR bstrSourceData, LPCWSTR bstrHashAlg, VARIANT_BOOL bWithSrc,
                               std::u16string& result);
  // The same signature for a front end that holds the message as UTF-8 (the
  // text up to its terminator): ill-formed sequences count as U+FFFD, as the
  // UTF-16 entry would see them, and the result is the same Base64 line.
  HRESULT SignMsgPKCS7(const char* sourceData, const char* hashAlg, VARIANT_BOOL bWithSrc,
                       std::string& result);
  virtual HRESULT SignHashMsgPKCS7Detached(LPCWSTR bstrSourceHashData, LPCWSTR bstrHashAlg,
                                           std::u16string& result);

  // A front end whose messages are bounded sets the longest result it can
  // deliver (0: no bound); an attached signature that cannot fit fails with
  // 0xA0072024 before anything is hashed or signed.
  void SetResultLimit(size_t maxChars) { m_cchResultLimit = maxChars; }

  virtual HRESULT GetKeyID(LPCWSTR bstrKeyType, std::u16string& keyId);
  // The version text comes from the front ends: `version` is left untouched.
  virtual HRESULT GetVersion(std::u16string& version);
  virtual HRESULT GetLastErrorDesc(std::u16string& description);

 private:
  friend struct CCryptoAgentTestAccess;

  // The deliverable this agent is linked into: its string tables describe the
  // system's own codes, and it owns the selection dialog.
  static HMODULE OwnModule();

  // A hash algorithm argument: whether it was empty, and what it names (0:
  // nothing known).
  struct HashAlgorithmName {
    bool empty;
    ALG_ID id;
  };
  // Both message entries end here, with the message as well-formed UTF-8.
  HRESULT SignMessage(LPCWSTR operation, std::string_view source, const HashAlgorithmName& hashAlg,
                      bool withSource, std::string& result) const;

  HRESULT m_hrLastError = VENK_OK;
  size_t m_cchResultLimit = 0;
  // The selection: the store certificate (RSA) or the container record (SM2).
  BOOL m_bSM2SignCert = FALSE;
  UniqueCertContext m_pSignCertContext;
  UniqueUnregisteredCert m_pUnregisteredSignCertContext;
};

}  // namespace orvana
