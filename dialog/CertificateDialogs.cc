#include "dialog/CertificateDialogs.h"

#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"

#define VENK_TRACE_UNIT "CertificateDialogs"

INT_PTR RunSelectCertificateDialog(const SELECT_CERT_INIT* pInit, PCCERT_CONTEXT* ppCertContext,
                                   HRESULT* phrErrorCode) {
  TraceHelperA trace("RunSelectCertificateDialog");
  CSelectCertificateDlg dlg;
  const INT_PTR result = dlg.DoModal(pInit ? pInit->hWndOwner : nullptr, pInit);
  *ppCertContext = dlg.GetSelectedCertificate();
  *phrErrorCode = dlg.GetErrorCode();
  if (result == -1 && *phrErrorCode == S_OK) *phrErrorCode = ERROR_TLW_WITH_WSCHILD;
  return result;
}

PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(const CUSTOM_SELECT_CERT_PARAMS* pParams,
                                                          HCERTSTORE hCertStore) {
  TraceHelperA trace("CustomCryptUIDlgSelectCertificateFromStore");
  if (!pParams || !hCertStore) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SELECT_CERT_INIT init;
  init.hInstance = pParams->hInstance;
  init.hStore = hCertStore;
  init.hWndOwner = pParams->hWndOwner ? pParams->hWndOwner : GetActiveWindow();
  PCCERT_CONTEXT chosen = nullptr;
  HRESULT error = S_OK;
  RunSelectCertificateDialog(&init, &chosen, &error);
  if (!chosen) {
    SetLastError(static_cast<DWORD>(error != S_OK ? error : E_INVALIDARG));
    VENK_TRACE_FAILURE(u"CustomCryptUIDlgSelectCertificateFromStore", u"RunSelectCertificateDialog",
                       u"no certificate chosen", error);
  }
  return chosen;
}

HRESULT CustomCryptUIDlgSelectCertificate(const CUSTOM_SELECT_CERT_PARAMS* pParams,
                                          PCCERT_CONTEXT* ppCertContext,
                                          const std::vector<PCCERT_CONTEXT>& candidates) {
  TraceHelperA trace("CustomCryptUIDlgSelectCertificate");
  if (!pParams || !ppCertContext) return E_INVALIDARG;
  *ppCertContext = nullptr;
  if (candidates.size() == 1 && !pParams->fForceDialog) {
    *ppCertContext = CertDuplicateCertificateContext(candidates.front());
    return S_OK;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return ResultFromCode(static_cast<int32_t>(GetLastError()));
  HRESULT hr = S_OK;
  for (PCCERT_CONTEXT c : candidates) {
    // One entry for a certificate found twice (store and key container).
    if (!CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      hr = ResultFromCode(static_cast<int32_t>(GetLastError()));
      VENK_TRACE_FAILURE(u"CustomCryptUIDlgSelectCertificate", u"CertAddCertificateContextToStore",
                         u"candidate not added", hr);
      break;
    }
  }
  if (SUCCEEDED(hr)) {
    PCCERT_CONTEXT chosen = CustomCryptUIDlgSelectCertificateFromStore(pParams, store);
    if (chosen)
      *ppCertContext = chosen;
    else
      hr = ResultFromCode(static_cast<int32_t>(GetLastError()));
  }
  CertCloseStore(store, 0);
  return hr;
}
