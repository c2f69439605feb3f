// The enrollment kit's agent: one per host process or plug-in object. It keeps
// the session's choices (CSP, key length, key algorithm), the container in use
// and the last result code between calls.
#pragma once

#include <string>

#include "foundation/ResultCodes.h"
#include "platform/types.h"

namespace daviro {

struct CCryptoAgentTestAccess;

// Destroyed through its concrete type only, so it is final. The operations
// are virtual in this order; text results are replaced only as each says.
class CCryptoAgent final {
 public:
  CCryptoAgent();
  ~CCryptoAgent();
  CCryptoAgent(const CCryptoAgent&) = delete;
  CCryptoAgent& operator=(const CCryptoAgent&) = delete;

  virtual HRESULT VENK_GetCSPInfo(std::u16string& cspList);
  virtual HRESULT VENK_SetCSPInfo(LONG nKeyLength, LPCWSTR bstrCSPName, VARIANT_BOOL& bSuccess);
  virtual HRESULT VENK_SetKeyAlgorithm(LPCWSTR bstrKeyAlgorithm, VARIANT_BOOL& bSuccess);
  virtual HRESULT VENK_ImportEncryptCert(LPCWSTR bstrEncryptedPrivateKey,
                                         LPCWSTR bstrEncryptPublicCert, LPCWSTR bstrContainerName,
                                         LONG nEncryptCertPrivateKeyFlags, VARIANT_BOOL& bSuccess);
  virtual HRESULT VENK_GetContainer(std::u16string& containerName);
  virtual HRESULT VENK_ImportSignCert(LONG nCertType, LPCWSTR bstrSignCert,
                                      LPCWSTR bstrContainerName, VARIANT_BOOL& bSuccess);
  // The request is set on every call: the Base64 text, or empty on failure.
  virtual HRESULT VENK_PKCS10CertRequisition(LPCWSTR bstrSubjectDN, LONG lCertType,
                                             LONG nSignPrivateKeyGenerateFlags,
                                             std::u16string& request);
  virtual HRESULT VENK_GetAllCertInfo(LPCWSTR bstrCSPName, std::u16string& certList);
  virtual HRESULT VENK_PKCS10CertRequisitionwithMD5(LPCWSTR bstrSubjectDN, LONG lCertType,
                                                    LONG nSignPrivateKeyGenerateFlags,
                                                    std::u16string& request);
  // The version text comes from the front ends: `version` is left untouched.
  virtual HRESULT VENK_GetVersion(std::u16string& version);
  virtual HRESULT GetLastErrorDesc(std::u16string& description);

 private:
  friend struct CCryptoAgentTestAccess;

  // The deliverable this agent is linked into, whose string tables describe
  // the system's own codes.
  static HMODULE OwnModule();
  HRESULT Requisition(LPCWSTR operation, LPCWSTR subjectDN, LONG certType, LONG generateFlags,
                      BOOL bRSA, ALG_ID hashAlg, std::u16string& request);

  HRESULT m_hrLastError = VENK_OK;
  std::u16string m_wstrKeyAlgorithm;
  std::u16string m_wstrCSPName;
  LONG m_nKeyLength = 0;
  std::u16string m_wstrContainerName;
};

// Tests read the session state directly.
struct CCryptoAgentTestAccess {
  static HRESULT LastError(const CCryptoAgent& a) { return a.m_hrLastError; }
  static const std::u16string& KeyAlgorithm(const CCryptoAgent& a) { return a.m_wstrKeyAlgorithm; }
  static const std::u16string& CSPName(const CCryptoAgent& a) { return a.m_wstrCSPName; }
  static LONG KeyLength(const CCryptoAgent& a) { return a.m_nKeyLength; }
};

}  // namespace daviro
